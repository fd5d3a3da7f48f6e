#include "daemon/serve/http.hpp"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <tuple>
#include <vector>

#include <boost/asio.hpp>
#include <fmt/format.h>

#include "base/lane.hpp"
#include "base/runtime.hpp"
#include "base/text.hpp"
#include "platform/connlimit.hpp"
#include "tunnel/io.hpp"

namespace tarn::daemon {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr size_t kHeadPiece = 1024;
constexpr size_t kHeadLimit = 16384;
// Large pieces: each is one system call, and the socket takes what fits of it. A piece the size
// of a grown send buffer (a few MiB on loopback) moves a large file in a handful of calls; smaller
// ones cost a call and a turn of the lane's loop for each, which a busy server pays per megabyte.
constexpr size_t kFilePiece = 2 * 1024 * 1024;
// A visitor that stops reading the answer for this long is dropped (one that sends no complete head
// within the listeners' head time-out is too): otherwise each such connection would hold a task and
// a descriptor for as long as it likes.
constexpr auto kStallTimeout = std::chrono::seconds(60);

constexpr std::string_view kSecurityHeaders = "Referrer-Policy: no-referrer\r\nX-Content-Type-Options: nosniff\r\n";

StaticAnswer text_answer(std::string status, std::string body) {
    StaticAnswer a;
    a.status = std::move(status);
    a.body = std::move(body);
    return a;
}

StaticAnswer not_found() { return text_answer("404 Not Found", "not found"); }

// The answer to a request line read as its words (see static_answer).
StaticAnswer answer_for_words(const StaticMount& mount, const std::vector<std::string>& words);

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string percent_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
            out += char(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

std::string first_line(std::string_view head) {
    size_t end = head.find('\n');
    std::string_view line = head.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    return utf8_lossy(line);
}

// The words of a request line, split at runs of blanks.
std::vector<std::string> words_of(std::string line) {
    std::replace(line.begin(), line.end(), '\t', ' ');
    std::vector<std::string> out;
    for (std::string& w : split(line, ' '))
        if (!w.empty()) out.push_back(std::move(w));
    return out;
}

// Equal texts, compared in time that depends on their lengths only: how far a guessed link token
// matches must not show in how long the refusal takes.
bool same_secret(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

std::optional<std::string> real_path(const std::string& path, int* err) {
    char buf[PATH_MAX];
    if (::realpath(path.c_str(), buf) == nullptr) {
        *err = errno;
        return std::nullopt;
    }
    return std::string(buf);
}

// Opens `rel` (a canonical path relative to the open directory `root`) one component at a time,
// following no link anywhere: what was checked is what is opened. Non-blocking, so a FIFO planted
// in the tree cannot stall the open; the caller accepts regular files only.
plat::UniqueFd open_beneath(int root, std::string_view rel) {
    plat::UniqueFd dir(::dup(root));
    if (!dir) return {};
    size_t start = 0;
    while (true) {
        size_t slash = rel.find('/', start);
        std::string part(rel.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
        const bool last = slash == std::string_view::npos;
        if (part.empty() || part == "." || part == "..") return {};
        int flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | (last ? O_NONBLOCK : O_DIRECTORY);
        int fd = ::openat(dir.get(), part.c_str(), flags);
        if (fd < 0) return {};
        if (last) return plat::UniqueFd(fd);
        dir = plat::UniqueFd(fd);
        start = slash + 1;
    }
}

// Opens `rel` beneath `dir` only when no component is a link (nor `..`, nor an absolute path);
// otherwise, or where the kernel cannot tell, nothing. Non-blocking, as open_beneath.
plat::UniqueFd open_linkless(int dir, const char* rel) {
    open_how how{};
    how.flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    const long fd = ::syscall(SYS_openat2, dir, rel, &how, sizeof how);
    return plat::UniqueFd(fd < 0 ? -1 : int(fd));
}

// The mount's directory, open, while `stat` of its path names the file that was opened; reopened
// when it names another one; nothing when the path does not lead to a directory.
std::shared_ptr<const StaticRoot> current_root(const StaticMount& mount) {
    struct stat st {};
    if (!mount.root || ::stat(mount.directory.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return nullptr;
    {
        std::lock_guard lock(mount.root->mu);
        const auto& cur = mount.root->current;
        if (cur && cur->dev == uint64_t(st.st_dev) && cur->ino == uint64_t(st.st_ino)) return cur;
    }
    auto fresh = std::make_shared<StaticRoot>();
    fresh->fd = plat::UniqueFd(::open(mount.directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat opened {};
    if (!fresh->fd || ::fstat(fresh->fd.get(), &opened) != 0) return nullptr;
    fresh->dev = uint64_t(opened.st_dev);
    fresh->ino = uint64_t(opened.st_ino);
    std::lock_guard lock(mount.root->mu);
    mount.root->current = fresh;
    return fresh;
}

// The answer for a path that holds no link, from the open directory: the file, or a directory's
// index.html. Nothing when the quick way cannot decide (a link on the way, anything missing or
// odd), and the full resolution answers instead.
std::optional<StaticAnswer> linkless_answer(const StaticMount& mount, const std::vector<std::string>& segments) {
    auto root = current_root(mount);
    if (!root) return std::nullopt;
    std::string rel;
    for (const auto& s : segments) {
        if (!rel.empty()) rel += '/';
        rel += s;
    }
    plat::UniqueFd fd = open_linkless(root->fd.get(), rel.empty() ? "." : rel.c_str());
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0) return std::nullopt;
    std::string_view name = segments.empty() ? std::string_view() : std::string_view(segments.back());
    if (S_ISDIR(st.st_mode)) {
        fd = open_linkless(fd.get(), "index.html");
        if (!fd || ::fstat(fd.get(), &st) != 0) return std::nullopt;
        name = "index.html";
    }
    if (!S_ISREG(st.st_mode) || name.empty() || name == ".") return std::nullopt;
    // Of the flags F_SETFL sets, open_linkless set only O_NONBLOCK: clearing them all clears it.
    ::fcntl(fd.get(), F_SETFL, 0);
    StaticAnswer a;
    a.file = std::move(fd);
    a.size = uint64_t(st.st_size);
    a.content_type = static_content_type(name);
    return a;
}

// One connection's watchdog: closes the socket when the deadline passes without progress. Its
// timer runs only from the first time the connection waits for its visitor: a request answered
// without waiting sets no timer at all.
class Watchdog : public std::enable_shared_from_this<Watchdog> {
public:
    Watchdog(asio::any_io_executor ex, std::shared_ptr<tcp::socket> sock) : timer_(ex), sock_(std::move(sock)) {}
    void arm(std::chrono::steady_clock::duration d) { deadline_ = std::chrono::steady_clock::now() + d; }
    // Called before every wait on the visitor.
    void start() {
        if (!armed_) {
            armed_ = true;
            wait();
        }
    }
    void stop() {
        stopped_ = true;
        timer_.cancel();
    }

private:
    void wait() {
        timer_.expires_at(deadline_);
        timer_.async_wait([self = shared_from_this()](boost::system::error_code) {
            if (self->stopped_) return;
            if (std::chrono::steady_clock::now() >= self->deadline_) {
                boost::system::error_code ec;
                self->sock_->close(ec);
                return;
            }
            self->wait();
        });
    }
    asio::steady_timer timer_;
    std::shared_ptr<tcp::socket> sock_;
    std::chrono::steady_clock::time_point deadline_;
    bool armed_ = false;
    bool stopped_ = false;
};

asio::awaitable<bool> write_all(tcp::socket& sock, std::string_view bytes) {
    auto [ec, n] = co_await asio::async_write(sock, asio::buffer(bytes.data(), bytes.size()), as_tuple);
    co_return !ec;
}

// Streams the file with sendfile in pieces; each piece that moves postpones the stall deadline,
// and lets the other connections of this thread have their turn before the next.
asio::awaitable<void> send_file(tcp::socket& sock, int fd, uint64_t size, Watchdog& dog) {
    const auto ex = co_await asio::this_coro::executor;
    off_t off = 0;
    while (uint64_t(off) < size) {
        const size_t want = std::min<uint64_t>(kFilePiece, size - uint64_t(off));
        ssize_t n = ::sendfile(sock.native_handle(), fd, &off, want);
        if (n > 0) {
            dog.arm(kStallTimeout);
            if (uint64_t(off) >= size) break;
            // A whole piece: the socket may take more at once, after the other connections' turn.
            // Part of one: the socket's buffer is full, and the next call would only say so.
            if (size_t(n) == want) {
                co_await asio::post(ex, asio::use_awaitable);
                continue;
            }
        } else if (n == 0) {
            co_return;  // the file shrank: the answer ends short and the visitor sees it
        } else if (errno == EINTR) {
            continue;
        } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
            co_return;
        }
        dog.start();
        auto [ec] = co_await sock.async_wait(tcp::socket::wait_write, as_tuple);
        if (ec) co_return;
    }
}

asio::awaitable<void> static_connection(std::shared_ptr<tcp::socket> sock, std::shared_ptr<const StaticMount> mount) {
    auto dog = std::make_shared<Watchdog>(co_await asio::this_coro::executor, sock);
    struct Stop {
        std::shared_ptr<Watchdog> d;
        ~Stop() { d->stop(); }
    } stop{dog};
    dog->arm(plat::listener_head_timeout());
    // Non-blocking for the reads and sendfile below (a read that would wait says so instead of
    // waiting on this thread); set before the first read, which then need not set it again.
    boost::system::error_code nbec;
    sock->non_blocking(true, nbec);
    if (nbec) co_return;

    std::string head;
    std::array<char, kHeadPiece> piece;
    while (true) {
        // Most visitors have sent their head by the time they are accepted: it is read at once.
        boost::system::error_code ec;
        size_t n = sock->read_some(asio::buffer(piece), ec);
        if (ec == asio::error::would_block) {
            dog->start();
            std::tie(ec, n) = co_await sock->async_read_some(asio::buffer(piece), as_tuple);
        }
        if (ec == asio::error::eof || (!ec && n == 0)) break;
        if (ec) co_return;
        head.append(piece.data(), n);
        if (head.find("\r\n\r\n") != std::string::npos || head.size() > kHeadLimit) break;
    }
    dog->arm(kStallTimeout);

    if (auto refusal = request_gate_check(mount->gate, head)) {
        dog->start();
        (void)co_await write_all(*sock, *refusal);
        co_return;
    }
    // Answered here: a look-up and an open of a local file cost less than the hand-over to the
    // blocking pool and back (a FIFO cannot stall the open, see open_beneath).
    const std::vector<std::string> words = words_of(first_line(head));
    StaticAnswer answer = answer_for_words(*mount, words);
    const bool head_only = !words.empty() && words[0] == "HEAD";
    std::string wire = static_answer_head(answer);
    if (!answer.is_file() && !head_only) wire += answer.body;
    const bool file_follows = answer.is_file() && !head_only && answer.size > 0;
    // The head goes out held back for the file's first bytes, so that a small file leaves in one
    // segment with it.
    std::string_view rest = wire;
    if (file_follows) {
        const ssize_t n = ::send(sock->native_handle(), wire.data(), wire.size(), MSG_MORE | MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) rest.remove_prefix(size_t(n));
    }
    if (!rest.empty()) {
        dog->start();
        if (!co_await write_all(*sock, rest)) co_return;
    }
    if (file_follows) co_await send_file(*sock, answer.file.get(), answer.size, *dog);
    boost::system::error_code ec;
    sock->shutdown(tcp::socket::shutdown_send, ec);
}

asio::awaitable<void> static_accept_loop(std::shared_ptr<tunnel::Task> self, std::shared_ptr<tcp::acceptor> listener,
                                         std::shared_ptr<const StaticMount> mount) {
    // Named, not a temporary of the co_await expression: this compiler mishandles those.
    std::function<void(std::shared_ptr<tcp::socket>)> serve = [mount](std::shared_ptr<tcp::socket> sock) {
        asio::co_spawn(sock->get_executor(), static_connection(sock, mount), asio::detached);
    };
    ListenerBounds bounds;
    bounds.busy_answer = mount_busy_answer();
    // A file answer is a few system calls and then sendfile: every lane accepts and answers on its
    // own, as many at once as there are lanes, and no step of a request waits for another thread.
    if (auto spread = LaneListener::spread(listener)) {
        self->set_closer([spread] { spread->close(); });
        co_await spread->accept_each(std::move(serve), std::move(bounds));
        co_return;
    }
    self->set_closer([listener] {
        boost::system::error_code ec;
        listener->close(ec);
    });
    bounds.on_lanes = false;
    co_await loopback_accept_each(listener, std::move(serve), std::move(bounds));
}

}  // namespace

std::string static_content_type(std::string_view path) {
    size_t slash = path.rfind('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    size_t dot = name.rfind('.');
    if (dot == std::string_view::npos) return "application/octet-stream";
    const std::string ext = to_lower_ascii(name.substr(dot + 1));
    static const std::pair<std::string_view, std::string_view> kTypes[] = {
        {"html", "text/html; charset=utf-8"},  {"htm", "text/html; charset=utf-8"},
        {"css", "text/css; charset=utf-8"},    {"js", "text/javascript; charset=utf-8"},
        {"mjs", "text/javascript; charset=utf-8"}, {"json", "application/json"},
        {"svg", "image/svg+xml"},              {"png", "image/png"},
        {"jpg", "image/jpeg"},                 {"jpeg", "image/jpeg"},
        {"gif", "image/gif"},                  {"webp", "image/webp"},
        {"ico", "image/x-icon"},               {"wasm", "application/wasm"},
        {"txt", "text/plain; charset=utf-8"},  {"md", "text/plain; charset=utf-8"},
        {"pdf", "application/pdf"},
    };
    for (const auto& [e, type] : kTypes)
        if (ext == e) return std::string(type);
    return "application/octet-stream";
}

std::optional<std::string> request_gate_check(const tunnel::GateConfig& gate, std::string_view head) {
    // A mount open to everyone lets every head pass: its headers are not worth reading.
    const auto kind = tunnel::parse_mount_access(gate.access, gate.owner).kind;
    if (kind == tunnel::MountAccess::link || kind == tunnel::MountAccess::public_) return std::nullopt;
    const std::string text = utf8_lossy(head);
    tunnel::TunnelHeaders headers;
    std::string_view rest = text;
    bool first = true;
    while (!rest.empty()) {
        size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        if (first) {
            first = false;
            continue;
        }
        if (trim(line).empty()) break;
        size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        headers.emplace_back(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
    }
    auto refusal = tunnel::gate_check(gate, headers);
    if (!refusal) return std::nullopt;
    return fmt::format("HTTP/1.0 {}\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\n"
                       "Cache-Control: no-store\r\n{}Connection: close\r\n\r\n{}",
                       refusal->status_line, refusal->body.size(), kSecurityHeaders, refusal->body);
}

StaticAnswer static_answer(const StaticMount& mount, std::string_view head) {
    return answer_for_words(mount, words_of(first_line(head)));
}

namespace {

StaticAnswer answer_for_words(const StaticMount& mount, const std::vector<std::string>& words) {
    const std::string method = words.empty() ? "" : words[0];
    std::string target = words.size() > 1 ? words[1] : "/";
    if (method != "GET" && method != "HEAD") return text_answer("405 Method Not Allowed", "method not allowed");
    target = target.substr(0, target.find('?'));
    const std::string decoded = utf8_lossy(percent_decode(target));
    std::vector<std::string> segments;
    for (size_t i = 0; i <= decoded.size();) {
        size_t j = decoded.find('/', i);
        if (j == std::string::npos) j = decoded.size();
        if (j > i) segments.push_back(decoded.substr(i, j - i));
        i = j + 1;
    }
    if (mount.link_token) {
        if (segments.empty() || !same_secret(segments.front(), *mount.link_token)) return not_found();
        segments.erase(segments.begin());
    }
    for (const auto& s : segments)
        if (s == ".." || s.find('\0') != std::string::npos) return text_answer("403 Forbidden", "forbidden");

    if (auto quick = linkless_answer(mount, segments)) return std::move(*quick);

    std::string joined = mount.directory;
    for (const auto& s : segments) joined += "/" + s;
    struct stat st {};
    if (::lstat(joined.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) joined += "/index.html";

    int err = 0;
    auto root = real_path(mount.directory, &err);
    if (!root)
        return text_answer(
            "503 Service Unavailable",
            fmt::format("this mount's directory is not present on the machine serving it:\n  {}\n({})\n\nThe URL is "
                        "routed and the mount is still configured \u2014 this is not a revoke, not an expiry, and not "
                        "a missing file. Nothing here is asleep, so refreshing will not help until the directory is "
                        "back.\n\nIt heals by itself: restore or re-mount that path (an external disk, a synced "
                        "folder, an unbuilt `dist/`) and this same URL serves again with nothing to re-run.\n",
                        mount.directory, std::strerror(err)));
    auto canon = real_path(joined, &err);
    if (!canon) return not_found();
    const std::string prefix = *root == "/" ? "/" : *root + "/";
    if (!canon->starts_with(prefix) || canon->size() == prefix.size()) return not_found();

    plat::UniqueFd rootfd(::open(root->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!rootfd) return not_found();
    plat::UniqueFd fd = open_beneath(rootfd.get(), std::string_view(*canon).substr(prefix.size()));
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return not_found();
    // The descriptor was opened non-blocking (for FIFOs); reads of a regular file ignore it, but
    // sendfile from it must not see EAGAIN.
    ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
    StaticAnswer a;
    a.file = std::move(fd);
    a.size = uint64_t(st.st_size);
    a.content_type = static_content_type(*canon);
    return a;
}

}  // namespace

std::string static_answer_head(const StaticAnswer& a) {
    if (a.is_file())
        return fmt::format("HTTP/1.0 200 OK\r\nContent-Type: {}\r\nContent-Length: {}\r\n{}Connection: close\r\n\r\n",
                           a.content_type, a.size, kSecurityHeaders);
    return fmt::format("HTTP/1.0 {}\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\n{}"
                       "Connection: close\r\n\r\n",
                       a.status, a.body.size(), kSecurityHeaders);
}

Result<std::shared_ptr<tcp::acceptor>> loopback_listener(uint16_t port) {
    auto acc = std::make_shared<tcp::acceptor>(runtime().io());
    boost::system::error_code ec;
    const tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), port);
    acc->open(ep.protocol(), ec);
    if (!ec) acc->set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acc->bind(ep, ec);
    if (!ec) acc->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return failf("bind 127.0.0.1:{}: {}", port, ec.message());
    return acc;
}

std::string mount_busy_answer() {
    constexpr std::string_view body = "this server has too many open connections; try again shortly\n";
    return fmt::format("HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
                       "Content-Length: {}\r\nRetry-After: 1\r\nConnection: close\r\n\r\n{}",
                       body.size(), body);
}

namespace {

// What every accept loop of one listener shares: its connection slots and whether accepting fails
// at the moment, each looked at and changed under the lock by one loop at a time.
struct AcceptShared {
    AcceptShared(std::function<void(std::shared_ptr<tcp::socket>)> serve, ListenerBounds bounds, std::string where)
        : serve(std::move(serve)), bounds(std::move(bounds)), where(std::move(where)),
          slots(plat::listener_connection_cap(), this->bounds.weight) {}
    std::function<void(std::shared_ptr<tcp::socket>)> serve;
    const ListenerBounds bounds;
    const std::string where;
    std::mutex mu;
    plat::ConnectionSlots slots;  // under mu
    bool failing = false;         // under mu
};

std::string listener_where(const tcp::acceptor& listener) {
    boost::system::error_code ec;
    const auto local = listener.local_endpoint(ec);
    return fmt::format("127.0.0.1:{}", ec ? 0 : local.port());
}

// An accept error, logged once for a run of them; the caller pauses before it accepts again.
void accept_failed(AcceptShared& s, const boost::system::error_code& ec) {
    std::lock_guard lock(s.mu);
    if (!std::exchange(s.failing, true))
        log_line(fmt::format("{} {} cannot accept a connection ({}); pausing and trying again", s.bounds.log_prefix,
                             s.where, ec.message()));
}

// Hands an accepted connection to `serve` holding its slot, or answers it busy and closes it.
void accept_admit(AcceptShared& s, std::shared_ptr<tcp::socket> sock) {
    plat::ConnectionSlots::Taken taken;
    {
        std::lock_guard lock(s.mu);
        if (std::exchange(s.failing, false))
            log_line(fmt::format("{} {} accepts connections again", s.bounds.log_prefix, s.where));
        taken = s.slots.take();
        if (!taken.hold && taken.full_began)
            log_line(fmt::format("{} {} refuses new connections with 503 until some close ({} open here, at "
                                 "most {} a listener, or the daemon's descriptors are spent)",
                                 s.bounds.log_prefix, s.where, s.slots.open(), s.slots.cap()));
        if (taken.hold && taken.refused_while_full > 0)
            log_line(fmt::format("{} {} has room again after refusing {} connection(s)", s.bounds.log_prefix, s.where,
                                 taken.refused_while_full));
    }
    if (!taken.hold) {
        plat::connection_refuse(sock->native_handle(), s.bounds.busy_answer);
        boost::system::error_code ignored;
        sock->close(ignored);
        return;
    }
    // The slot is free again only once the socket is closed and every task is done with it.
    std::shared_ptr<tcp::socket> held(sock.get(), [sock, hold = std::move(taken.hold)](tcp::socket*) mutable {
        sock.reset();
        hold.reset();
    });
    s.serve(std::move(held));
}

// Accepts on `listener` until it closes, each connection on a fresh strand of `next_io()`.
asio::awaitable<void> accept_loop(std::shared_ptr<tcp::acceptor> listener, std::shared_ptr<AcceptShared> s,
                                  std::function<asio::io_context&()> next_io) {
    while (listener->is_open()) {
        auto sock = std::make_shared<tcp::socket>(asio::make_strand(next_io()));
        auto [ec] = co_await listener->async_accept(*sock, as_tuple);
        if (ec == asio::error::operation_aborted || !listener->is_open()) break;
        if (ec) {
            accept_failed(*s, ec);
            // Out of descriptors, most likely: pause instead of spinning on the error.
            asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
            co_await pause.async_wait(as_tuple);
            continue;
        }
        accept_admit(*s, std::move(sock));
    }
}

}  // namespace

asio::awaitable<void> loopback_accept_each(std::shared_ptr<tcp::acceptor> listener,
                                          std::function<void(std::shared_ptr<tcp::socket>)> serve,
                                          ListenerBounds bounds) {
    const bool on_lanes = bounds.on_lanes;
    auto shared = std::make_shared<AcceptShared>(std::move(serve), std::move(bounds), listener_where(*listener));
    // Connections are dealt out over the lanes: a request's steps (read, answer, write) then run
    // one after another on one thread instead of waking an idle worker for each.
    static std::atomic<size_t> next_lane{0};
    std::function<asio::io_context&()> next_io = [on_lanes]() -> asio::io_context& {
        return on_lanes && lanes_running() ? lane_io(next_lane.fetch_add(1)) : runtime().io();
    };
    co_await accept_loop(std::move(listener), std::move(shared), std::move(next_io));
}

namespace {

bool set_reuse_port(int fd) {
    const int one = 1;
    return ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) == 0;
}

// A listening socket on the address `fd` listens on, in the group `fd` leads; -1 when the
// kernel refuses one.
int grouped_listener(int fd) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return -1;
    plat::UniqueFd s(::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int one = 1;
    if (!s || ::setsockopt(s.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 || !set_reuse_port(s.get()) ||
        ::bind(s.get(), reinterpret_cast<const sockaddr*>(&addr), len) != 0 || ::listen(s.get(), SOMAXCONN) != 0)
        return -1;
    return s.release();
}

}  // namespace

std::shared_ptr<LaneListener> LaneListener::spread(std::shared_ptr<tcp::acceptor> listener) {
    if (!lanes_running()) return nullptr;
    const std::string where = listener_where(*listener);
    boost::system::error_code ec;
    // Released, not shared: a descriptor the runtime's reactor still watched would wake it for
    // every connection that a lane accepts.
    const int fd = listener->release(ec);
    if (ec || fd < 0) return nullptr;
    auto out = std::shared_ptr<LaneListener>(new LaneListener());
    out->where_ = where;
    // Each lane gets a listening socket of its own on the port, in one group the kernel deals the
    // connections over: a connection wakes only the lane it is dealt to. Copies of one descriptor
    // would wake every lane for every connection, all but one to find nothing to accept. The
    // group is made only now, with the port already this listener's, so a program that asks for
    // the port without joining such a group is still refused it. A lane whose socket cannot be
    // made takes a copy of the descriptor instead.
    const bool grouped = set_reuse_port(fd);
    for (size_t i = 0; i < lane_count(); ++i) {
        int copy = i == 0 ? fd : grouped ? grouped_listener(fd) : -1;
        if (copy < 0 && i > 0) copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (copy < 0) break;
        auto acc = std::make_shared<tcp::acceptor>(lane_io(i));
        acc->assign(tcp::v4(), copy, ec);
        if (ec && i == 0) {
            // Not even one lane takes it: the listener keeps its descriptor and serves as before.
            listener->assign(tcp::v4(), fd, ec);
            return nullptr;
        }
        if (ec) {
            ::close(copy);
            break;
        }
        out->acceptors_.push_back(std::move(acc));
        out->ios_.push_back(&lane_io(i));
    }
    return out;
}

LaneListener::~LaneListener() { close(); }

void LaneListener::close() {
    // Each copy is closed on its own lane, where its loop runs; the port is free once all are.
    for (auto& acc : acceptors_)
        asio::post(acc->get_executor(), [acc] {
            boost::system::error_code ignored;
            acc->close(ignored);
        });
}

asio::awaitable<void> LaneListener::accept_each(std::function<void(std::shared_ptr<tcp::socket>)> serve,
                                               ListenerBounds bounds) {
    auto shared = std::make_shared<AcceptShared>(std::move(serve), std::move(bounds), where_);
    auto self = shared_from_this();
    auto closed = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                       std::chrono::steady_clock::time_point::max());
    auto open_loops = std::make_shared<std::atomic<size_t>>(acceptors_.size());
    const asio::any_io_executor ex = co_await asio::this_coro::executor;
    for (size_t i = 0; i < acceptors_.size(); ++i) {
        asio::io_context* io = ios_[i];
        std::function<asio::io_context&()> here = [io]() -> asio::io_context& { return *io; };
        // The last loop to end wakes this task, on its own executor.
        auto ended = [open_loops, closed, ex](std::exception_ptr) {
            if (open_loops->fetch_sub(1) == 1) asio::post(ex, [closed] { closed->cancel(); });
        };
        asio::co_spawn(*io, accept_loop(acceptors_[i], shared, std::move(here)), std::move(ended));
    }
    (void)co_await closed->async_wait(as_tuple);
}

std::shared_ptr<tunnel::Task> static_server_spawn(std::shared_ptr<tcp::acceptor> listener, StaticMount mount) {
    auto shared = std::make_shared<const StaticMount>(std::move(mount));
    // Not a coroutine itself: the loop's frame keeps copies of what it needs, not the lambda's.
    return tunnel::Task::spawn(
        [listener, shared](std::shared_ptr<tunnel::Task> self) { return static_accept_loop(self, listener, shared); });
}

}  // namespace tarn::daemon
