// The reverse tunnel beside `ssh -R` on the same loads. nginx serves fixed bodies on loopback and
// wrk plays the visitors; every load runs directly against nginx, through tarn's connector (which
// dials a small edge inside this program over wss:// with a throw-away certificate) and through
// `ssh -R` to a private sshd with throw-away keys. Rounds interleave the three paths and the table
// shows the median of the rounds, with tarn's ratios to the direct path and to ssh.
//
// Usage: bench_tunnel [--tarn PATH] [--rounds N] [--seconds S]
// Needs wrk, nginx and sshd: `scripts/setup bench` installs them.
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <deque>
#include <fstream>
#include <sstream>
#include <thread>

#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "tunnel/frame.hpp"

extern char** environ;

namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace fs = std::filesystem;
namespace tf = tarn::tunnel::tf;
using tcp = asio::ip::tcp;
using asio::awaitable;
using tarn::tunnel::TunnelFrame;
using tarn::tunnel::TunnelHeaders;

constexpr auto as_tuple = asio::as_tuple(asio::use_awaitable);
constexpr double MiB = 1024.0 * 1024.0;

// Ends the run; unwinding stops every process already started and removes the scratch folder.
struct Fatal {
    std::string what;
};

[[noreturn]] void die(const std::string& what) { throw Fatal{what}; }

// ---- processes -----------------------------------------------------------------------------

struct Spawned {
    pid_t pid = -1;
};

// Starts argv[0] (looked up on PATH) with the extra environment, its output going to `log`.
Spawned spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env_extra, const fs::path& log) {
    std::vector<char*> cargv;
    for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string_view entry(*e);
        bool replaced = false;
        for (const auto& x : env_extra)
            replaced |= entry.substr(0, entry.find('=') + 1) == std::string_view(x).substr(0, x.find('=') + 1);
        if (!replaced) env.emplace_back(entry);
    }
    for (const auto& e : env_extra) env.push_back(e);
    std::vector<char*> cenv;
    for (auto& e : env) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    pid_t pid;
    int rc = posix_spawnp(&pid, cargv[0], &fa, nullptr, cargv.data(), cenv.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) die(fmt::format("cannot start {}: {}", argv[0], std::strerror(rc)));
    return {pid};
}

bool exited(pid_t pid, int* status = nullptr) {
    int st = 0;
    pid_t r = waitpid(pid, &st, WNOHANG);
    if (r == pid && status) *status = st;
    return r == pid || (r < 0 && errno == ECHILD);
}

// Ends one process that this program started: TERM, then KILL after two seconds.
void stop(Spawned& p) {
    if (p.pid <= 0) return;
    kill(p.pid, SIGTERM);
    for (int i = 0; i < 200; ++i) {
        if (exited(p.pid)) {
            p.pid = -1;
            return;
        }
        usleep(10'000);
    }
    kill(p.pid, SIGKILL);
    waitpid(p.pid, nullptr, 0);
    p.pid = -1;
}

// Runs a command to its end; its output (standard output and error together).
std::string run(const std::vector<std::string>& argv, const fs::path& scratch, int* status = nullptr) {
    fs::remove(scratch);
    auto p = spawn(argv, {}, scratch);
    int st = 0;
    while (waitpid(p.pid, &st, 0) < 0 && errno == EINTR) {}
    if (status) *status = st;
    std::ifstream in(scratch);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void run_checked(const std::vector<std::string>& argv, const fs::path& scratch) {
    int st = 0;
    auto out = run(argv, scratch, &st);
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) die(fmt::format("{} failed:\n{}", argv[0], out));
}

// User plus system CPU time of a process so far, in milliseconds.
double cpu_ms(pid_t pid) {
    std::ifstream in(fmt::format("/proc/{}/stat", pid));
    std::string s((std::istreambuf_iterator<char>(in)), {});
    auto close = s.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(s.substr(close + 2));
    std::string f;
    unsigned long long utime = 0, stime = 0;
    // After the name: state is field 3; utime and stime are fields 14 and 15.
    for (int i = 3; i <= 15 && fields >> f; ++i) {
        if (i == 14) utime = std::stoull(f);
        if (i == 15) stime = std::stoull(f);
    }
    return double(utime + stime) * 1000.0 / double(sysconf(_SC_CLK_TCK));
}

uint16_t free_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("cannot find a free port");
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

bool port_open(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

void wait_until(const std::string& what, const std::function<bool()>& ready, Spawned* proc = nullptr,
                const fs::path& log = {}) {
    for (int i = 0; i < 1000; ++i) {
        if (ready()) return;
        if (int st = 0; proc && exited(proc->pid, &st)) {
            proc->pid = -1;  // reaped: its number may be another process's by now
            std::ifstream in(log);
            std::stringstream ss;
            ss << in.rdbuf();
            die(fmt::format("{} exited early ({}):\n{}", what,
                            WIFSIGNALED(st) ? fmt::format("signal {}", WTERMSIG(st))
                                            : fmt::format("status {}", WEXITSTATUS(st)),
                            ss.str()));
        }
        usleep(20'000);
    }
    die(what + " did not come up within 20 s");
}

bool on_path(const std::string& name) {
    if (name.find('/') != std::string::npos) return access(name.c_str(), X_OK) == 0;
    std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    path += ":/usr/sbin:/sbin";
    std::istringstream dirs(path);
    std::string d;
    while (std::getline(dirs, d, ':'))
        if (!d.empty() && access((fs::path(d) / name).c_str(), X_OK) == 0) return true;
    return false;
}

// ---- the edge ------------------------------------------------------------------------------
// Accepts the connector's wss:// link and turns each visitor request on its public port into
// one tunnel exchange. Runs on one thread, so its state needs no locks.

using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;
using FrameChan = asio::experimental::channel<void(boost::system::error_code, TunnelFrame)>;
using BytesChan = asio::experimental::channel<void(boost::system::error_code, std::string)>;

struct Link {
    explicit Link(TlsWs ws) : ws(std::move(ws)), out(this->ws.get_executor(), 4096) {}
    TlsWs ws;
    BytesChan out;
    std::unordered_map<uint64_t, std::shared_ptr<FrameChan>> exchanges;
    bool alive = true;
};

class Edge {
public:
    Edge(const fs::path& cert, const fs::path& key)
        : tls_(ssl::context::tls_server), tunnel_acc_(io_, {asio::ip::make_address("127.0.0.1"), 0}),
          public_acc_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
        tls_.use_certificate_chain_file(cert.string());
        tls_.use_private_key_file(key.string(), ssl::context::pem);
        asio::co_spawn(io_, accept_links(), asio::detached);
        asio::co_spawn(io_, accept_visitors(), asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }
    ~Edge() {
        io_.stop();
        thread_.join();
    }
    uint16_t tunnel_port() const { return tunnel_acc_.local_endpoint().port(); }
    uint16_t public_port() const { return public_acc_.local_endpoint().port(); }
    bool connected() const { return hellos_.load() > 0; }

private:
    awaitable<void> accept_links() {
        while (true) {
            auto [ec, sock] = co_await tunnel_acc_.async_accept(as_tuple);
            if (ec) co_return;
            sock.set_option(tcp::no_delay(true));
            asio::co_spawn(io_, serve_link(std::move(sock)), asio::detached);
        }
    }

    awaitable<void> serve_link(tcp::socket sock) {
        TlsWs ws(beast::tcp_stream(std::move(sock)), tls_);
        if (auto [ec] = co_await ws.next_layer().async_handshake(ssl::stream_base::server, as_tuple); ec) co_return;
        ws.read_message_max(64 << 20);
        ws.auto_fragment(false);
        ws.binary(true);
        if (auto [ec] = co_await ws.async_accept(as_tuple); ec) co_return;
        auto link = std::make_shared<Link>(std::move(ws));
        if (link_) link_->alive = false;
        link_ = link;
        asio::co_spawn(io_, write_link(link), asio::detached);
        beast::flat_buffer buf;
        while (true) {
            buf.clear();
            auto [ec, n] = co_await link->ws.async_read(buf, as_tuple);
            if (ec) break;
            auto data = buf.cdata();
            auto f = tarn::tunnel::decode_tunnel_frame(
                std::string_view(static_cast<const char*>(data.data()), data.size()));
            if (!f) continue;
            if (std::holds_alternative<tf::Hello>(f->payload)) {
                ++hellos_;
                continue;
            }
            auto it = link->exchanges.find(f->rid);
            if (it == link->exchanges.end()) continue;
            auto ch = it->second;
            co_await ch->async_send({}, std::move(*f), as_tuple);
        }
        link->alive = false;
        link->out.close();
        for (auto& [rid, ch] : link->exchanges) ch->close();
        if (link_ == link) link_.reset();
    }

    static awaitable<void> write_link(std::shared_ptr<Link> link) {
        while (true) {
            auto [ec, bytes] = co_await link->out.async_receive(as_tuple);
            if (ec) co_return;
            auto [wec, n] = co_await link->ws.async_write(asio::buffer(bytes), as_tuple);
            if (wec) co_return;
        }
    }

    static awaitable<bool> send(Link& link, const TunnelFrame& f) {
        auto bytes = tarn::tunnel::tunnel_frame_encode(f);
        if (!bytes || !link.alive) co_return false;
        auto [ec] = co_await link.out.async_send({}, std::move(*bytes), as_tuple);
        co_return !ec;
    }

    awaitable<void> accept_visitors() {
        while (true) {
            auto [ec, sock] = co_await public_acc_.async_accept(as_tuple);
            if (ec) co_return;
            sock.set_option(tcp::no_delay(true));
            asio::co_spawn(io_, serve_visitor(std::move(sock)), asio::detached);
        }
    }

    // One visitor connection: requests one after the other, each one exchange on the link.
    awaitable<void> serve_visitor(tcp::socket sock) {
        beast::flat_buffer buf;
        while (true) {
            http::request<http::string_body> req;
            if (auto [ec, n] = co_await http::async_read(sock, buf, req, as_tuple); ec) co_return;
            auto link = link_;
            if (!link) co_return;
            const uint64_t rid = next_rid_++;
            auto ch = std::make_shared<FrameChan>(io_, 64);
            link->exchanges[rid] = ch;
            bool ok = co_await exchange(*link, sock, req, rid, *ch);
            link->exchanges.erase(rid);
            if (!ok) co_return;
        }
    }

    awaitable<bool> exchange(Link& link, tcp::socket& sock, http::request<http::string_body>& req, uint64_t rid,
                             FrameChan& ch) {
        TunnelHeaders headers;
        for (const auto& f : req) headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
        const bool has_body = !req.body().empty();
        TunnelFrame head{rid, tf::RequestHead{std::string(req.method_string()), std::string(req.target()),
                                              std::move(headers), has_body}};
        if (!co_await send(link, head)) co_return false;
        if (has_body) {
            TunnelFrame data{rid, tf::RequestData{std::move(req.body())}};
            TunnelFrame end{rid, tf::RequestEnd{}};
            if (!co_await send(link, data) || !co_await send(link, end)) co_return false;
        }
        bool chunked = false, head_sent = false, done = false;
        while (!done) {
            // Whatever has arrived goes out in one write.
            std::vector<std::string> parts;
            uint64_t credit = 0;
            auto take = [&](TunnelFrame f) -> bool {
                if (auto* h = std::get_if<tf::ResponseHead>(&f.payload)) {
                    std::string s = fmt::format("HTTP/1.1 {} {}\r\n", h->status,
                                                std::string(http::obsolete_reason(http::status(h->status))));
                    bool length = false;
                    for (const auto& [n, v] : h->headers) {
                        if (beast::iequals(n, "transfer-encoding") || beast::iequals(n, "connection")) continue;
                        length |= beast::iequals(n, "content-length");
                        s += n + ": " + v + "\r\n";
                    }
                    chunked = h->has_body && !length;
                    if (chunked) s += "transfer-encoding: chunked\r\n";
                    s += "\r\n";
                    parts.push_back(std::move(s));
                    head_sent = true;
                } else if (auto* d = std::get_if<tf::ResponseData>(&f.payload)) {
                    credit += d->data.size();
                    if (chunked) parts.push_back(fmt::format("{:x}\r\n", d->data.size()));
                    parts.push_back(std::move(d->data));
                    if (chunked) parts.push_back("\r\n");
                } else if (std::holds_alternative<tf::ResponseEnd>(f.payload)) {
                    if (chunked) parts.push_back("0\r\n\r\n");
                    done = true;
                } else if (std::holds_alternative<tf::ResponseError>(f.payload)) {
                    return false;
                }
                return true;
            };
            auto [ec, first] = co_await ch.async_receive(as_tuple);
            if (ec || !take(std::move(first))) co_return false;
            bool ok = true;
            while (!done && ok && ch.try_receive([&](boost::system::error_code e, TunnelFrame f) {
                ok = !e && take(std::move(f));
            })) {}
            if (!ok) co_return false;
            std::vector<asio::const_buffer> bufs;
            for (const auto& p : parts) bufs.push_back(asio::buffer(p));
            if (auto [wec, n] = co_await asio::async_write(sock, bufs, as_tuple); wec) co_return false;
            // Credit for an answer that has ended is of no use to the connector: an edge returns it
            // only while more may come (as ssh adjusts its window in batches, not per packet).
            if (credit > 0 && !done && !co_await send(link, TunnelFrame{rid, tf::Window{credit}})) co_return false;
        }
        co_return head_sent;
    }

    asio::io_context io_;
    ssl::context tls_;
    tcp::acceptor tunnel_acc_, public_acc_;
    std::shared_ptr<Link> link_;
    uint64_t next_rid_ = 1;
    std::atomic<int> hellos_{0};
    std::thread thread_;
};

// ---- wrk -----------------------------------------------------------------------------------

struct Figures {
    double rps = 0, p50_ms = 0, p99_ms = 0, requests = 0, cpu_ms = NAN;
    std::string trouble;  // errors wrk reported
};

double to_ms(double v, const std::string& unit) {
    if (unit == "us") return v / 1000;
    if (unit == "ms") return v;
    if (unit == "s") return v * 1000;
    if (unit == "m") return v * 60'000;
    return v;
}

Figures parse_wrk(const std::string& out) {
    Figures f;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream w(line);
        std::string a, b, c;
        w >> a;
        if (a == "50%" || a == "99%") {
            w >> b;
            size_t i = 0;
            while (i < b.size() && (std::isdigit(uint8_t(b[i])) || b[i] == '.')) ++i;
            double v = to_ms(std::stod(b.substr(0, i)), b.substr(i));
            (a == "50%" ? f.p50_ms : f.p99_ms) = v;
        } else if (a == "Requests/sec:") {
            w >> f.rps;
        } else if (line.find(" requests in ") != std::string::npos) {
            f.requests = std::stod(a);
        } else if (a == "Non-2xx" || a == "Socket") {
            f.trouble += line + "\n";
        }
    }
    if (f.requests == 0) f.trouble += out;
    return f;
}

// ---- the benchmark ------------------------------------------------------------------------

struct Load {
    std::string name, path;
    double body_bytes;
    int connections, threads;
};

struct Leg {
    std::string name;
    uint16_t port;
    pid_t client;  // whose CPU time is counted; -1 for none
};

double median(std::vector<double> v) {
    std::erase_if(v, [](double x) { return std::isnan(x); });
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::string user_name() {
    auto* pw = getpwuid(geteuid());
    if (!pw) die("cannot tell who runs this");
    return pw->pw_name;
}

void write_file(const fs::path& p, const std::string& s) {
    std::ofstream out(p, std::ios::binary);
    out << s;
}

std::string pattern(size_t n) {
    std::string s(n, '\0');
    uint32_t x = 2463534242u;
    for (auto& c : s) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = char(x);
    }
    return s;
}

}  // namespace

static int run_bench(int argc, char** argv) {
    std::string tarn = TARN_BINARY;
    int rounds = 3, seconds = 5;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) die("missing value after " + a);
            return argv[++i];
        };
        if (a == "--tarn") tarn = value();
        else if (a == "--rounds") rounds = std::max(1, std::stoi(value()));
        else if (a == "--seconds") seconds = std::max(1, std::stoi(value()));
        else die("usage: bench_tunnel [--tarn PATH] [--rounds N] [--seconds S]");
    }
    for (const char* tool : {"wrk", "nginx", "sshd", "ssh", "ssh-keygen", "openssl"})
        if (!on_path(tool)) die(fmt::format("{} is not installed; run `scripts/setup bench` first", tool));
    if (access(tarn.c_str(), X_OK) != 0) die(tarn + " is not there; build it with `scripts/build release`");
    signal(SIGPIPE, SIG_IGN);

    char tmpl[] = "/tmp/tarn-tunnel-bench.XXXXXX";
    if (!mkdtemp(tmpl)) die("cannot make a temporary directory");
    const fs::path dir = tmpl;
    const fs::path scratch = dir / "out.txt";
    const bool root = geteuid() == 0;
    const std::string user = user_name();
    // Every process started here is stopped, last first, however the run ends.
    struct Cleanup {
        std::deque<Spawned> procs;
        fs::path dir;
        Spawned& keep(Spawned p) { return procs.emplace_back(p); }
        ~Cleanup() {
            for (auto it = procs.rbegin(); it != procs.rend(); ++it) stop(*it);
            std::error_code ec;
            fs::remove_all(dir, ec);
        }
    } cleanup{{}, dir};

    // The local server.
    fs::create_directories(dir / "www");
    fs::create_directories(dir / "nginx");
    write_file(dir / "www" / "1k", pattern(1024));
    write_file(dir / "www" / "5m", pattern(5 << 20));
    const uint16_t nginx_port = free_port();
    write_file(dir / "nginx" / "nginx.conf",
               fmt::format("{}worker_processes 2;\npid {}/nginx.pid;\nerror_log {}/error.log;\n"
                           "events {{ worker_connections 1024; }}\n"
                           "http {{\n  access_log off;\n  keepalive_requests 100000000;\n"
                           "  client_body_temp_path {}/body;\n  proxy_temp_path {}/proxy;\n"
                           "  default_type application/octet-stream;\n"
                           "  server {{ listen 127.0.0.1:{}; root {}; }}\n}}\n",
                           root ? fmt::format("user {};\n", user) : "", (dir / "nginx").string(),
                           (dir / "nginx").string(), (dir / "nginx").string(), (dir / "nginx").string(), nginx_port,
                           (dir / "www").string()));
    Spawned& nginx = cleanup.keep(spawn({"nginx", "-p", (dir / "nginx").string(), "-c", (dir / "nginx" / "nginx.conf").string(),
                           "-e", (dir / "nginx" / "error.log").string(), "-g", "daemon off;"},
                          {}, dir / "nginx.log"));
    wait_until("nginx", [&] { return port_open(nginx_port); }, &nginx, dir / "nginx.log");

    // tarn through the edge, over TLS with a certificate trusted for this run only.
    run_checked({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                 "-keyout", (dir / "key.pem").string(), "-out", (dir / "cert.pem").string(), "-days", "2", "-subj",
                 "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"},
                scratch);
    Edge edge(dir / "cert.pem", dir / "key.pem");
    fs::create_directories(dir / "home");
    Spawned& tarnp = cleanup.keep(spawn({tarn, fmt::format("wss://127.0.0.1:{}/t/bench", edge.tunnel_port()),
                           fmt::format("127.0.0.1:{}", nginx_port)},
                          {"SSL_CERT_FILE=" + (dir / "cert.pem").string(), "TARN_HOME=" + (dir / "home").string()},
                          dir / "tarn.log"));
    wait_until("tarn's connector", [&] { return edge.connected(); }, &tarnp, dir / "tarn.log");

    // ssh -R to a private sshd.
    fs::create_directories(dir / "ssh");
    run_checked({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", (dir / "ssh" / "host").string()}, scratch);
    run_checked({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", (dir / "ssh" / "user").string()}, scratch);
    fs::copy_file(dir / "ssh" / "user.pub", dir / "ssh" / "authorized_keys");
    const uint16_t sshd_port = free_port(), forward_port = free_port();
    write_file(dir / "ssh" / "sshd_config",
               fmt::format("ListenAddress 127.0.0.1\nPort {}\nHostKey {}\nAuthorizedKeysFile {}\nPidFile none\n"
                           "StrictModes no\nUsePAM no\nPasswordAuthentication no\nKbdInteractiveAuthentication no\n"
                           "PermitRootLogin prohibit-password\nAllowTcpForwarding yes\nLogLevel ERROR\n",
                           sshd_port, (dir / "ssh" / "host").string(), (dir / "ssh" / "authorized_keys").string()));
    // sshd insists on its privilege separation directory when it runs as root.
    if (root && !fs::exists("/run/sshd")) {
        fs::create_directories("/run/sshd");
        chmod("/run/sshd", 0755);
    }
    Spawned& sshd = cleanup.keep(spawn({on_path("/usr/sbin/sshd") ? "/usr/sbin/sshd" : "sshd", "-D", "-e", "-f",
                          (dir / "ssh" / "sshd_config").string()},
                         {}, dir / "sshd.log"));
    wait_until("sshd", [&] { return port_open(sshd_port); }, &sshd, dir / "sshd.log");
    Spawned& sshp = cleanup.keep(spawn({"ssh", "-N", "-F", "/dev/null", "-i", (dir / "ssh" / "user").string(), "-p",
                          std::to_string(sshd_port), "-o", "StrictHostKeyChecking=no", "-o",
                          "UserKnownHostsFile=/dev/null", "-o", "BatchMode=yes", "-o", "ExitOnForwardFailure=yes",
                          "-o", "LogLevel=ERROR", "-R",
                          fmt::format("127.0.0.1:{}:127.0.0.1:{}", forward_port, nginx_port),
                          fmt::format("{}@127.0.0.1", user)},
                         {}, dir / "ssh.log"));
    wait_until("ssh -R", [&] { return port_open(forward_port); }, &sshp, dir / "ssh.log");

    const std::vector<Load> loads = {{"1 KiB c1", "/1k", 1024, 1, 1},
                                     {"1 KiB c32", "/1k", 1024, 32, 2},
                                     {"5 MiB c1", "/5m", 5 * MiB, 1, 1},
                                     {"5 MiB c8", "/5m", 5 * MiB, 8, 2}};
    const std::vector<Leg> legs = {{"direct", nginx_port, -1},
                                   {"tarn", edge.public_port(), tarnp.pid},
                                   {"ssh -R", uint16_t(forward_port), sshp.pid}};
    // results[load][leg] holds one Figures per round.
    std::vector<std::vector<std::vector<Figures>>> results(loads.size(), std::vector<std::vector<Figures>>(legs.size()));
    for (int r = 0; r < rounds; ++r) {
        for (size_t l = 0; l < loads.size(); ++l) {
            for (size_t g = 0; g < legs.size(); ++g) {
                const auto& load = loads[l];
                const auto& leg = legs[g];
                double cpu0 = leg.client > 0 ? cpu_ms(leg.client) : 0;
                auto out = run({"wrk", "--latency", "-t", std::to_string(load.threads), "-c",
                                std::to_string(load.connections), "-d", fmt::format("{}s", seconds), "--timeout",
                                "30s", fmt::format("http://127.0.0.1:{}{}", leg.port, load.path)},
                               scratch);
                auto f = parse_wrk(out);
                if (leg.client > 0) f.cpu_ms = cpu_ms(leg.client) - cpu0;
                std::fprintf(stderr, "round %d/%d  %-10s %-7s %10.1f req/s  p50 %8.3f ms\n", r + 1, rounds,
                             load.name.c_str(), leg.name.c_str(), f.rps, f.p50_ms);
                if (!f.trouble.empty()) std::fprintf(stderr, "  wrk reported:\n%s", f.trouble.c_str());
                results[l][g].push_back(f);
            }
        }
    }

    std::printf("\nMedian of %d interleaved round(s), %d s per run. CPU is the tunnel client's own "
                "(tarn's connector, the ssh client) from /proc.\n\n",
                rounds, seconds);
    std::printf("%-10s %-12s %10s %9s %9s %9s %12s %11s\n", "load", "path", "req/s", "MiB/s", "p50 ms", "p99 ms",
                "cpu ms/req", "cpu ms/MiB");
    for (size_t l = 0; l < loads.size(); ++l) {
        struct Row { double rps, mibs, p50, p99, cpu_req, cpu_mib; };
        std::vector<Row> rows;
        for (size_t g = 0; g < legs.size(); ++g) {
            std::vector<double> rps, p50, p99, cpu_req, cpu_mib;
            for (const auto& f : results[l][g]) {
                rps.push_back(f.rps);
                p50.push_back(f.p50_ms);
                p99.push_back(f.p99_ms);
                cpu_req.push_back(f.requests > 0 ? f.cpu_ms / f.requests : NAN);
                cpu_mib.push_back(f.requests > 0 ? f.cpu_ms / (f.requests * loads[l].body_bytes / MiB) : NAN);
            }
            Row row{median(rps), median(rps) * loads[l].body_bytes / MiB, median(p50), median(p99), median(cpu_req),
                    median(cpu_mib)};
            rows.push_back(row);
            auto cell = [](double v, const char* f) { return std::isnan(v) ? std::string("-") : fmt::format(fmt::runtime(f), v); };
            std::printf("%-10s %-12s %10.1f %9.1f %9.3f %9.3f %12s %11s\n", g == 0 ? loads[l].name.c_str() : "",
                        legs[g].name.c_str(), row.rps, row.mibs, row.p50, row.p99, cell(row.cpu_req, "{:.4f}").c_str(),
                        cell(row.cpu_mib, "{:.3f}").c_str());
        }
        const Row &d = rows[0], &t = rows[1], &s = rows[2];
        auto ratio = [](double a, double b) { return b > 0 && !std::isnan(a) && !std::isnan(b) ? fmt::format("x{:.2f}", a / b) : std::string("-"); };
        std::printf("%-10s %-12s %10s %9s %9s %9s %12s %11s\n", "", "tarn/direct", ratio(t.rps, d.rps).c_str(),
                    ratio(t.mibs, d.mibs).c_str(), ratio(t.p50, d.p50).c_str(), ratio(t.p99, d.p99).c_str(), "-", "-");
        std::printf("%-10s %-12s %10s %9s %9s %9s %12s %11s\n", "", "tarn/ssh", ratio(t.rps, s.rps).c_str(),
                    ratio(t.mibs, s.mibs).c_str(), ratio(t.p50, s.p50).c_str(), ratio(t.p99, s.p99).c_str(),
                    ratio(t.cpu_req, s.cpu_req).c_str(), ratio(t.cpu_mib, s.cpu_mib).c_str());
    }
    return 0;
}

int main(int argc, char** argv) {
    try {
        return run_bench(argc, argv);
    } catch (const Fatal& f) {
        std::fprintf(stderr, "bench_tunnel: %s\n", f.what.c_str());
        return 1;
    }
}
