#include "support/testing.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <openssl/ssl.h>

#include "base/encoding.hpp"

extern char** environ;

namespace tarn::test {

namespace fs = std::filesystem;

// create_directory returns false for a name that already exists, so a collision leads to a new
// random name and the object never adopts a directory it did not create.
TempDir::TempDir() {
    std::random_device rd;
    for (int i = 0; i < 100; ++i) {
        auto p = fs::temp_directory_path() / fmt::format("tarn-test-{:08x}", rd());
        std::error_code ec;
        if (fs::create_directory(p, ec)) {
            path_ = p;
            return;
        }
    }
    throw std::runtime_error("cannot create a temporary directory");
}

// The error_code overloads keep filesystem errors from throwing out of the destructor.
TempDir::~TempDir() {
    std::error_code ec;
    // Tests may leave read-only entries behind; make them removable first.
    for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
}

// The old value is saved before the change. An empty string sets the variable to empty, which
// differs from nullopt.
ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* v = std::getenv(name_.c_str())) old_ = v;
    if (value) ::setenv(name_.c_str(), value->c_str(), 1);
    else ::unsetenv(name_.c_str());
}

// A variable that was unset before is unset again, not left empty. Nested objects for one name
// restore correctly because they are destroyed in reverse order.
ScopedEnv::~ScopedEnv() {
    if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
    else ::unsetenv(name_.c_str());
}

// Signal n is bit n-1 of the hexadecimal mask: SIGTERM is 15, so a mask of 4000 shifted right by
// 14 gives 1. stoull skips the blank after the colon.
bool ignores_signal(int64_t pid, int sig) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("SigIgn:")) return (std::stoull(line.substr(7), nullptr, 16) >> (sig - 1)) & 1;
    return false;
}

// A file that cannot be opened reads as an empty string, so check existence separately where the
// difference matters.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The mask drops the file type and keeps the set-id and sticky bits with the permissions. After a
// failed lstat the zeroed struct gives 0.
unsigned mode_of(const fs::path& p) {
    struct stat st{};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

Json J(const char* text) { return *json_parse(text); }

std::vector<std::string> keys_of(const Json& j) {
    std::vector<std::string> out;
    for (auto& [k, v] : j.items()) out.push_back(k);
    return out;
}

// For claims of `{}` the result is "h.e30.s".
std::string token_with(std::string_view claims) { return "h." + base64url_nopad(as_bytes(claims)) + ".s"; }

void write_file(const fs::path& p, std::string_view bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), std::streamsize(bytes.size()));
}

// A failed ASSERT returns from this function only; the calling test is marked failed but goes on.
void plant(const fs::path& path, Planted kind, const fs::path& outside, uint64_t oversized) {
    switch (kind) {
    case Planted::fifo:
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
        return;
    case Planted::link_out:
        fs::create_symlink(outside, path);
        return;
    case Planted::directory:
        fs::create_directory(path);
        return;
    case Planted::oversized: {
        const int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0) << path;
        // ftruncate sets the length without writing data, so the default of 1 GiB costs almost no
        // disk space.
        EXPECT_EQ(::ftruncate(fd, off_t(oversized)), 0) << path;
        ::close(fd);
        return;
    }
    }
}

std::string_view planted_refusal(Planted kind) {
    switch (kind) {
    case Planted::fifo: return "is not a regular file (a FIFO)";
    case Planted::link_out: return "is a symbolic link";
    case Planted::directory: return "is not a regular file (a directory)";
    case Planted::oversized: return "is too large";
    }
    return "";
}

FifoRelease::FifoRelease(fs::path fifo) : fifo_(std::move(fifo)) {
    // Opened without blocking, the writing end is there only while some reader is: each time one
    // waits in its open, this lets it go on to an empty read.
    writer_ = std::thread([this] {
        while (!stop_.load()) {
            // With O_NONBLOCK this open fails at once when no reader has the FIFO open, so the
            // thread never blocks here and sees stop_ within about a millisecond.
            const int fd = ::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) ::close(fd);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
}

// The thread uses fifo_ and stop_, so it must be joined before the members go; destroying a
// joinable std::thread would also end the program.
FifoRelease::~FifoRelease() {
    stop_ = true;
    writer_.join();
}

namespace {

// Reads until every copy of the write end is closed, so the caller must close its own copy first.
std::string drain(int fd) {
    std::string out;
    std::array<char, 4096> buf;
    for (;;) {
        ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n > 0) out.append(buf.data(), size_t(n));
        else if (n < 0 && errno == EINTR) continue;
        else break;
    }
    return out;
}

// The map leaves one entry per name, so an override replaces the inherited value instead of
// standing beside it. Splitting at the first '=' keeps later ones in the value: A=b=c becomes A
// with "b=c".
std::vector<std::string> merged_env(const std::map<std::string, std::optional<std::string>>& overrides) {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string kv(*e);
        auto eq = kv.find('=');
        if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (auto& [k, v] : overrides) {
        if (v) env[k] = *v;
        else env.erase(k);
    }
    std::vector<std::string> out;
    for (auto& [k, v] : env) out.push_back(k + "=" + v);
    return out;
}

// The pointers lead into the strings of `v`, which must outlive the result and stay unchanged. The
// closing null is what exec needs to find the end.
std::vector<char*> cstrs(std::vector<std::string>& v) {
    std::vector<char*> out;
    for (auto& s : v) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

}  // namespace

// argv[0] must be a path, since execve does not search PATH. The exit code is 126 when the child
// cannot enter `cwd`, 127 when the program cannot be started, and -1 when a signal ended it.
ProcessResult run_process(const std::vector<std::string>& argv_in,
                          const std::map<std::string, std::optional<std::string>>& env_overrides,
                          const fs::path& cwd) {
    // These copies and arrays are made before the fork because the test process has other threads:
    // one of them could hold the heap lock at that moment, and an allocation in the child would
    // then hang.
    std::vector<std::string> argv = argv_in;
    std::vector<std::string> envs = merged_env(env_overrides);
    auto cargv = cstrs(argv);
    auto cenv = cstrs(envs);
    int outp[2], errp[2];
    // Close-on-exec keeps the pipe ends out of other programs started meanwhile, which would delay
    // the end of file. dup2 clears the flag on the copies at 1 and 2.
    if (::pipe2(outp, O_CLOEXEC) != 0 || ::pipe2(errp, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(outp[1], 1);
        ::dup2(errp[1], 2);
        int devnull = ::open("/dev/null", O_RDONLY);
        ::dup2(devnull, 0);
        if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) _exit(126);
        ::execve(cargv[0], cargv.data(), cenv.data());
        _exit(127);
    }
    ::close(outp[1]);
    ::close(errp[1]);
    ProcessResult r;
    // Read stderr on a thread so a chatty child cannot fill one pipe while we block on the other.
    std::thread t([&] { r.err = drain(errp[0]); });
    r.out = drain(outp[0]);
    t.join();
    ::close(outp[0]);
    ::close(errp[0]);
    // Reaping comes after draining: a child blocked on a full pipe would never exit.
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

Standin::Standin(std::vector<std::string> args, std::string script) {
    for (auto& a : args)
        if (a == "--tls") tls_ = true;
    std::vector<std::string> argv{"/usr/bin/python3", source_dir() + "/tests/standins/" + script};
    argv.insert(argv.end(), args.begin(), args.end());
    auto cargv = cstrs(argv);
    int inp[2], outp[2];
    if (::pipe2(inp, O_CLOEXEC) != 0 || ::pipe2(outp, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(inp[0], 0);
        ::dup2(outp[1], 1);
        ::execv(cargv[0], cargv.data());
        _exit(127);
    }
    ::close(inp[0]);
    ::close(outp[1]);
    pid_ = pid;
    stdin_fd_ = inp[1];
    std::string line;
    char c;
    while (::read(outp[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(outp[0]);
    // A child that died early leaves an empty or partial line, which fails here and is quoted in
    // the error.
    auto j = json_parse(line);
    if (!j || !j->contains("port")) throw std::runtime_error("stand-in server did not start: " + line);
    port_ = (*j)["port"].get<int>();
    ready_ = *j;
}

Standin::~Standin() {
    if (stdin_fd_ >= 0) ::close(stdin_fd_);
    if (pid_ > 0) {
        for (int i = 0; i < 100; ++i) {
            int st;
            if (::waitpid(pid_, &st, WNOHANG) == pid_) return;
            ::usleep(20000);
        }
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

std::string Standin::url() const { return fmt::format("{}://127.0.0.1:{}", tls_ ? "https" : "http", port_); }

// Sends one request on a new connection and returns the body alone. The status line is dropped
// with the headers, so an error answer looks like any other to the caller.
std::string Standin::control(const std::string& method, const std::string& path, const std::string& body) {
    asio::io_context io;
    asio::ip::tcp::socket sock(io);
    sock.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port_)});
    std::string req = fmt::format(
        "{} {} HTTP/1.0\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
        method, path, body.size(), body);
    std::string resp;
    if (!tls_) {
        asio::write(sock, asio::buffer(req));
        // The read goes on until the server closes the connection; `ec` takes that end of file,
        // which would otherwise be thrown.
        boost::system::error_code ec;
        asio::read(sock, asio::dynamic_buffer(resp), ec);
    } else {
        // The control surface shares the TLS port; the test authority is not our concern here.
        SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
        SSL* ssl = SSL_new(ctx);
        // OpenSSL borrows the descriptor here; `sock` still owns it and closes it.
        SSL_set_fd(ssl, sock.native_handle());
        if (SSL_connect(ssl) != 1) throw std::runtime_error("stand-in TLS control connect failed");
        SSL_write(ssl, req.data(), int(req.size()));
        char buf[4096];
        int n;
        while ((n = SSL_read(ssl, buf, sizeof buf)) > 0) resp.append(buf, size_t(n));
        SSL_free(ssl);
        SSL_CTX_free(ctx);
    }
    auto at = resp.find("\r\n\r\n");
    if (at == std::string::npos) throw std::runtime_error("stand-in control answer malformed");
    return resp.substr(at + 4);
}

Json Standin::journal() {
    auto j = json_parse(control("GET", "/_standin/journal", ""));
    if (!j) throw std::runtime_error("stand-in journal unreadable");
    return *j;
}

void Standin::reset() { control("POST", "/_standin/reset", "{}"); }

// The switch travels as a one-member object, {"<name>": <value>}.
void Standin::set_switch(const std::string& name, const Json& value) {
    Json j = Json::object();
    j[name] = value;
    control("POST", "/_standin/switch", j.dump());
}

}  // namespace tarn::test
