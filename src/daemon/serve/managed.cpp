#include "daemon/serve/managed.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <deque>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/runtime.hpp"
#include "base/strand.hpp"
#include "base/text.hpp"
#include "daemon/proc/records.hpp"
#include "daemon/serve/http.hpp"
#include "foundation/env/file.hpp"
#include "platform/connlimit.hpp"
#include "platform/proctable.hpp"
#include "platform/tcpports.hpp"
#include "tunnel/io.hpp"

namespace tarn::daemon {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr size_t kManagedHeadPiece = 2048;
constexpr size_t kManagedHeadLimit = 32768;
constexpr size_t kManagedTailLines = 20;
constexpr int kManagedAttempts = 3;

constexpr std::string_view kManagedNotFound =
    "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\nConnection: close\r\n\r\nNot Found";
constexpr std::string_view kManagedBadRequest =
    "HTTP/1.1 400 Bad Request\r\nContent-Length: 11\r\nConnection: close\r\n\r\nBad Request";

std::unexpected<Error> managed_port_taken(uint16_t port) {
    return fail(fmt::format("serve: port {} is already taken by another program \u2014 the managed process cannot "
                             "listen there until it is freed",
                             port));
}

asio::awaitable<void> managed_sleep_for(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(as_tuple);
}

uint64_t managed_saturating_mul(uint64_t a, uint64_t b) { return b != 0 && a > UINT64_MAX / b ? UINT64_MAX : a * b; }
uint64_t managed_saturating_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

std::optional<uint64_t> managed_unsigned_member(const Json& j, const char* first, const char* second) {
    const char* key = j.contains(first) ? first : second;
    if (!j.contains(key) || !j[key].is_number_unsigned()) return std::nullopt;
    return j[key].get<uint64_t>();
}

const Json* managed_member(const Json& j, const char* first, const char* second) {
    if (j.contains(first)) return &j[first];
    if (second && j.contains(second)) return &j[second];
    return nullptr;
}

// The values of the header `name` (ASCII case-insensitive) in a request head.
std::vector<std::string> managed_header_values(std::string_view head, std::string_view name) {
    std::vector<std::string> out;
    const std::string want = to_lower_ascii(name);
    size_t pos = head.find("\r\n");
    while (pos != std::string_view::npos) {
        pos += 2;
        size_t end = head.find("\r\n", pos);
        std::string_view line = head.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
        if (line.empty()) break;
        size_t colon = line.find(':');
        if (colon != std::string_view::npos && to_lower_ascii(trim(line.substr(0, colon))) == want)
            out.emplace_back(trim(line.substr(colon + 1)));
        pos = end;
    }
    return out;
}

bool managed_mentions(const std::vector<std::string>& values, std::string_view word) {
    for (const auto& v : values)
        for (const std::string& part : split(to_lower_ascii(v), ','))
            if (trim(part) == word) return true;
    return false;
}

// How a request's body is framed, decided from its head.
struct ManagedFraming {
    enum Kind { none, sized, chunked, upgrade, invalid } kind = none;
    uint64_t size = 0;
};

// A head whose lines a program could split otherwise than we do: a bare CR or LF, a folded
// (space-led) header line, or a header name with anything but token characters. Such a head
// could carry a second request past the gate.
bool managed_head_well_formed(std::string_view head) {
    for (size_t i = 0; i < head.size(); ++i) {
        if (head[i] == '\n' && (i == 0 || head[i - 1] != '\r')) return false;
        if (head[i] == '\r' && (i + 1 >= head.size() || head[i + 1] != '\n')) return false;
    }
    auto token_char = [](unsigned char c) {
        return std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(char(c)) != std::string_view::npos;
    };
    size_t pos = head.find("\r\n");
    while (pos != std::string_view::npos) {
        pos += 2;
        const size_t end = head.find("\r\n", pos);
        const std::string_view line = head.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
        if (line.empty()) break;
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0) return false;
        for (char c : line.substr(0, colon))
            if (!token_char(static_cast<unsigned char>(c))) return false;
        pos = end;
    }
    return true;
}

ManagedFraming managed_framing_of(std::string_view head) {
    if (!managed_head_well_formed(head)) return {ManagedFraming::invalid, 0};
    const auto te = managed_header_values(head, "transfer-encoding");
    const auto cl = managed_header_values(head, "content-length");
    if (!managed_header_values(head, "upgrade").empty() && managed_mentions(managed_header_values(head, "connection"), "upgrade"))
        return {ManagedFraming::upgrade, 0};
    // Both, or a coding other than chunked last: a proxy and the program could read the body
    // differently, and a request could hide in the gap.
    if (!te.empty()) {
        if (!cl.empty()) return {ManagedFraming::invalid, 0};
        std::string last = to_lower_ascii(trim(te.back()));
        if (size_t comma = last.rfind(','); comma != std::string::npos) last = std::string(trim(last.substr(comma + 1)));
        return last == "chunked" ? ManagedFraming{ManagedFraming::chunked, 0} : ManagedFraming{ManagedFraming::invalid, 0};
    }
    if (cl.empty()) return {ManagedFraming::none, 0};
    std::optional<uint64_t> n;
    for (const auto& v : cl) {
        if (v.empty() || v.size() > 18 || !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return {ManagedFraming::invalid, 0};
        uint64_t x = std::stoull(v);
        if (n && *n != x) return {ManagedFraming::invalid, 0};
        n = x;
    }
    return {ManagedFraming::sized, *n};
}

struct ManagedGate {
    std::optional<std::string> token;
    tunnel::GateConfig gate;
};

// The refusal a head gets before it may reach the program, or nothing.
std::optional<std::string> managed_refusal_of(const ManagedGate& g, std::string_view head,
                                              const std::optional<ManagedRequestLine>& line) {
    if (!line) return std::string(kManagedBadRequest);
    if (!managed_target_allowed(line->target, g.token)) return std::string(kManagedNotFound);
    return request_gate_check(g.gate, head);
}

// Writes all of `bytes` to a non-blocking socket: at once where the socket takes them, which is
// nearly always, and only the rest through the reactor. A write that completes at once then costs
// one system call instead of a completion queued and a poll of the reactor before it runs.
asio::awaitable<boost::system::error_code> managed_send(tcp::socket& sock, std::string_view bytes) {
    boost::system::error_code ec;
    const size_t n = sock.write_some(asio::buffer(bytes.data(), bytes.size()), ec);
    if (!ec && n == bytes.size()) co_return ec;
    if (ec && ec != asio::error::would_block) co_return ec;
    bytes.remove_prefix(ec ? 0 : n);
    auto [wec, wn] = co_await asio::async_write(sock, asio::buffer(bytes.data(), bytes.size()), as_tuple);
    co_return wec;
}

// The head time-out of one connection, kept by one timer for its whole life instead of one per
// request: the timer looks at the deadline when it fires, cancels the read only while a head is
// awaited past it, and otherwise waits again. Touched only on the connection's strand.
struct HeadClock {
    explicit HeadClock(const asio::any_io_executor& ex) : timer(ex) {}
    asio::steady_timer timer;
    asio::cancellation_signal cancel;
    std::chrono::steady_clock::time_point deadline;
    bool reading = false;  // a head read is under way
    bool waiting = false;  // the timer is set
    bool over = false;     // the connection ended

    static void wait(const std::shared_ptr<HeadClock>& c, std::chrono::steady_clock::time_point at) {
        c->waiting = true;
        c->timer.expires_at(at);
        c->timer.async_wait([c](boost::system::error_code ec) {
            c->waiting = false;
            if (ec || c->over) return;
            const auto now = std::chrono::steady_clock::now();
            if (c->reading && now >= c->deadline) {
                c->cancel.emit(asio::cancellation_type::all);
                return;
            }
            // A later head's deadline lies a whole time-out after its read starts, never sooner.
            wait(c, c->reading ? c->deadline : now + plat::listener_head_timeout());
        });
    }
};

// One visitor connection to the program, framed request by request on the visitor's side.
class ManagedProxy {
public:
    ManagedProxy(std::shared_ptr<tcp::socket> visitor, std::shared_ptr<ManagedServer> server, std::shared_ptr<const ManagedGate> g)
        : visitor_(std::move(visitor)), server_(std::move(server)), gated_(std::move(g)) {}
    ~ManagedProxy() {
        if (!clock_) return;
        clock_->over = true;
        clock_->timer.cancel();
    }

    asio::awaitable<void> run();

private:
    // Reads more visitor bytes into buf_; false at the end, an error or the head time-out.
    asio::awaitable<bool> read_more(bool bounded) {
        if (down_done_) co_return false;
        std::array<char, kManagedHeadPiece> piece;
        size_t n = 0;
        boost::system::error_code ec;
        if (bounded) {
            if (!clock_) clock_ = std::make_shared<HeadClock>(co_await asio::this_coro::executor);
            clock_->deadline = head_deadline_;
            clock_->reading = true;
            if (!clock_->waiting) HeadClock::wait(clock_, head_deadline_);
            auto token = asio::bind_cancellation_slot(clock_->cancel.slot(), as_tuple);
            std::tie(ec, n) = co_await visitor_->async_read_some(asio::buffer(piece), token);
            clock_->reading = false;
            clock_->cancel.slot().clear();
        } else {
            std::tie(ec, n) = co_await visitor_->async_read_some(asio::buffer(piece), as_tuple);
        }
        if (ec || n == 0) co_return false;
        buf_.append(piece.data(), n);
        co_return true;
    }

    // Reads until buf_ holds a whole head; its length with the blank line, or nothing.
    asio::awaitable<std::optional<size_t>> read_head() {
        head_deadline_ = std::chrono::steady_clock::now() + plat::listener_head_timeout();
        while (true) {
            if (size_t end = buf_.find("\r\n\r\n"); end != std::string::npos) co_return end + 4;
            if (buf_.size() > kManagedHeadLimit) co_return std::nullopt;
            if (!co_await read_more(true)) co_return std::nullopt;
        }
    }

    asio::awaitable<bool> to_child(std::string_view bytes) {
        auto ec = co_await managed_send(*child_, bytes);
        if (ec) error_ = ec.message();
        co_return !ec;
    }

    // Forwards `n` body bytes: those already read first, then straight from the visitor.
    asio::awaitable<bool> forward_exact(uint64_t n) {
        while (n > 0) {
            if (buf_.empty() && !co_await read_more(false)) co_return false;
            const size_t take = size_t(std::min<uint64_t>(n, buf_.size()));
            if (!co_await to_child(std::string_view(buf_).substr(0, take))) co_return false;
            buf_.erase(0, take);
            n -= take;
        }
        co_return true;
    }

    // One line of the chunk framing (with its CRLF), forwarded; its text without the CRLF.
    asio::awaitable<std::optional<std::string>> forward_line() {
        size_t end;
        while ((end = buf_.find("\r\n")) == std::string::npos) {
            if (buf_.size() > kManagedHeadPiece * 2 || !co_await read_more(false)) co_return std::nullopt;
        }
        std::string line = buf_.substr(0, end);
        // A lone LF or CR would end the line early for a lenient program: the rest would read as
        // a new request that no gate saw.
        if (line.find_first_of("\r\n") != std::string::npos) co_return std::nullopt;
        if (!co_await to_child(std::string_view(buf_).substr(0, end + 2))) co_return std::nullopt;
        buf_.erase(0, end + 2);
        co_return line;
    }

    asio::awaitable<bool> forward_chunked() {
        while (true) {
            auto line = co_await forward_line();
            if (!line) co_return false;
            std::string size_text(trim(line->substr(0, line->find(';'))));
            if (size_text.empty() || size_text.size() > 15 ||
                !std::all_of(size_text.begin(), size_text.end(), [](char c) { return std::isxdigit((unsigned char)c); }))
                co_return false;
            const uint64_t size = std::stoull(size_text, nullptr, 16);
            if (size == 0) break;
            if (!co_await forward_exact(size)) co_return false;
            auto crlf = co_await forward_line();
            if (!crlf || !crlf->empty()) co_return false;
        }
        while (true) {  // trailers, up to the blank line
            auto line = co_await forward_line();
            if (!line) co_return false;
            if (line->empty()) co_return true;
        }
    }

    // Visitor to program: every head gated and rewritten, bodies by their framing.
    asio::awaitable<void> upstream(size_t head_len) {
        bool first = true;
        while (true) {
            if (!first) {
                auto len = co_await read_head();
                if (!len) break;
                head_len = *len;
                const std::string_view head = std::string_view(buf_).substr(0, head_len);
                line_ = managed_request_line(head);
                if (auto r = managed_refusal_of(*gated_, head, line_)) {
                    refusal_ = std::move(*r);
                    break;
                }
                server_->last_activity_ms.store(now_ms());
            }
            first = false;
            const ManagedFraming f = managed_framing_of(std::string_view(buf_).substr(0, head_len));
            if (f.kind == ManagedFraming::invalid) {
                refusal_ = std::string(kManagedBadRequest);
                break;
            }
            std::string head = managed_head_rewrite(*line_, std::string_view(buf_).substr(0, head_len), gated_->token);
            buf_.erase(0, head_len);
            if (f.kind == ManagedFraming::upgrade) {
                upgrade_decided_ = false;
                upgraded_ = false;
                upgrade_seen_.clear();
                upgrade_answer_ = std::make_unique<asio::steady_timer>(co_await asio::this_coro::executor,
                                                                       std::chrono::steady_clock::time_point::max());
            }
            if (!co_await to_child(head)) break;
            if (f.kind == ManagedFraming::upgrade) {
                // Raw bytes only once the program has switched protocols: one that answers
                // otherwise still speaks HTTP, and a later head on this connection would pass
                // ungated. Such a connection takes no further request.
                if (!upgrade_decided_) (void)co_await upgrade_answer_->async_wait(as_tuple);
                if (!upgraded_) break;
                // A WebSocket from here on: bytes both ways, nothing more to frame.
                while (true) {
                    if (!buf_.empty() && !co_await to_child(buf_)) break;
                    buf_.clear();
                    if (!co_await read_more(false)) break;
                }
                break;
            }
            if (f.kind == ManagedFraming::sized && !co_await forward_exact(f.size)) break;
            if (f.kind == ManagedFraming::chunked && !co_await forward_chunked()) break;
        }
        boost::system::error_code ec;
        child_->shutdown(tcp::socket::shutdown_send, ec);
    }

    // Program to visitor: the answers as they are.
    asio::awaitable<void> downstream() {
        std::array<char, 16384> piece;
        while (true) {
            auto [ec, n] = co_await child_->async_read_some(asio::buffer(piece), as_tuple);
            if (ec || n == 0) break;
            if (upgrade_answer_ && !upgrade_decided_) {
                constexpr size_t kStatusLine = 12;  // "HTTP/1.1 101"
                upgrade_seen_.append(piece.data(), std::min(n, kStatusLine - upgrade_seen_.size()));
                if (upgrade_seen_.size() == kStatusLine) {
                    upgraded_ = upgrade_seen_ == "HTTP/1.1 101" || upgrade_seen_ == "HTTP/1.0 101";
                    upgrade_decided_ = true;
                    upgrade_answer_->cancel();
                }
            }
            if (co_await managed_send(*visitor_, std::string_view(piece.data(), n))) break;
        }
        // The program is done with this connection: a visitor waiting to send another head is
        // let go instead of holding the connection open.
        down_done_ = true;
        if (upgrade_answer_ && !upgrade_decided_) {
            upgrade_decided_ = true;
            upgrade_answer_->cancel();
        }
        boost::system::error_code ec;
        visitor_->cancel(ec);
    }

    std::shared_ptr<tcp::socket> visitor_;
    std::shared_ptr<ManagedServer> server_;
    std::shared_ptr<const ManagedGate> gated_;
    std::shared_ptr<tcp::socket> child_;
    std::string buf_;
    // A visitor that sends no complete head by then is dropped, so an idle kept-alive connection
    // cannot hold the program awake (or a descriptor) for ever.
    std::chrono::steady_clock::time_point head_deadline_;
    std::shared_ptr<HeadClock> clock_;
    // The request line of the head at the front of buf_, as the gate read it: the rewrite uses
    // this same reading.
    std::optional<ManagedRequestLine> line_;
    std::optional<std::string> refusal_;
    std::string error_;
    bool down_done_ = false;  // both halves run on the connection's strand
    // An upgrade request waits for the first twelve bytes of its answer.
    std::unique_ptr<asio::steady_timer> upgrade_answer_;
    std::string upgrade_seen_;
    bool upgrade_decided_ = false;
    bool upgraded_ = false;
};

asio::awaitable<void> managed_write_visitor(tcp::socket& sock, std::string_view bytes) {
    (void)co_await asio::async_write(sock, asio::buffer(bytes.data(), bytes.size()), as_tuple);
    boost::system::error_code ec;
    sock.shutdown(tcp::socket::shutdown_send, ec);
}

asio::awaitable<void> ManagedProxy::run() {
    auto len = co_await read_head();
    if (!len) {
        // A head cut short still gets the token check: no partial probe reaches the program.
        if (buf_.empty()) co_return;
        if (auto r = managed_refusal_of(*gated_, buf_, managed_request_line(buf_)))
            co_await managed_write_visitor(*visitor_, *r);
        co_return;
    }
    const std::string_view head = std::string_view(buf_).substr(0, *len);
    line_ = managed_request_line(head);
    if (auto r = managed_refusal_of(*gated_, head, line_)) {
        co_await managed_write_visitor(*visitor_, *r);
        co_return;
    }
    if (managed_framing_of(head).kind == ManagedFraming::invalid) {
        co_await managed_write_visitor(*visitor_, kManagedBadRequest);
        co_return;
    }
    server_->last_activity_ms.store(now_ms());
    server_->in_flight.fetch_add(1);
    struct Done {
        ManagedServer& s;
        ~Done() {
            s.last_activity_ms.store(now_ms());
            s.in_flight.fetch_sub(1);
        }
    } done{*server_};

    if (auto w = co_await server_->wake(); !w) {
        const std::string body = "managed process failed to start: " + w.error().message;
        co_await managed_write_visitor(*visitor_,
                               fmt::format("HTTP/1.1 502 Bad Gateway\r\nContent-Type: text/plain\r\nContent-Length: "
                                           "{}\r\nConnection: close\r\n\r\n{}",
                                           body.size(), body));
        co_return;
    }
    child_ = std::make_shared<tcp::socket>(co_await asio::this_coro::executor);
    const tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), server_->program().port);
    if (auto [ec] = co_await child_->async_connect(ep, as_tuple); ec) {
        std::fprintf(stderr, "[tarnkit:serve] managed proxy error: connect 127.0.0.1:%u: %s\n",
                     unsigned(server_->program().port), ec.message().c_str());
        co_return;
    }
    // Answers are relayed piece by piece as they come: none should wait for a delayed ACK.
    boost::system::error_code nodelay_ec;
    child_->set_option(tcp::no_delay(true), nodelay_ec);
    visitor_->set_option(tcp::no_delay(true), nodelay_ec);
    // Non-blocking, so that managed_send writes at once what fits and never waits on this thread.
    boost::system::error_code nb_ec;
    child_->non_blocking(true, nb_ec);
    if (!nb_ec) visitor_->non_blocking(true, nb_ec);
    if (nb_ec) {
        std::fprintf(stderr, "[tarnkit:serve] managed proxy error: %s\n", nb_ec.message().c_str());
        co_return;
    }
    using namespace asio::experimental::awaitable_operators;
    co_await (upstream(*len) && downstream());
    if (!error_.empty()) std::fprintf(stderr, "[tarnkit:serve] managed proxy error: %s\n", error_.c_str());
    // A head refused after earlier answers goes out after them, in order.
    if (refusal_) co_await managed_write_visitor(*visitor_, *refusal_);
}

asio::awaitable<void> managed_initial_wake(std::shared_ptr<ManagedServer> server) {
    if (auto r = co_await server->wake(); !r)
        std::fprintf(stderr, "[tarnkit:serve] managed mount failed to start: %s\n", r.error().message.c_str());
}

asio::awaitable<void> managed_idle_evictor(std::shared_ptr<ManagedServer> server) {
    auto due = [&server] {
        return managed_idle_due(server->program().idle_timeout_sec, server->last_activity_ms.load(),
                                server->in_flight.load(), server->last_wake_ms.load(), now_ms());
    };
    while (!server->retired()) {
        co_await managed_sleep_for(5s);
        if (server->retired()) break;
        if (!due()) continue;
        if (!server->try_lock_start()) continue;
        struct Unlock {
            ManagedServer& s;
            ~Unlock() { s.unlock_start(); }
        } unlock{*server};
        if (server->running() && due() && !server->retired()) {
            co_await server->stop();
            std::fprintf(stderr,
                         "[tarnkit:serve] evicted idle managed process on port %u \u2014 the URL stays live and the "
                         "next request wakes it\n",
                         unsigned(server->program().port));
        }
    }
}

asio::awaitable<void> managed_accept_loop(std::shared_ptr<tunnel::Task> self, std::shared_ptr<tcp::acceptor> listener,
                                          std::shared_ptr<ManagedServer> server, std::shared_ptr<const ManagedGate> gated) {
    self->set_closer([listener] {
        boost::system::error_code ec;
        listener->close(ec);
    });
    if (!server->program().wake_on_request)
        asio::co_spawn(asio::make_strand(runtime().io()), managed_initial_wake(server), asio::detached);
    if (server->program().idle_timeout_sec > 0)
        asio::co_spawn(asio::make_strand(runtime().io()), managed_idle_evictor(server), asio::detached);
    std::function<void(std::shared_ptr<tcp::socket>)> serve = [server, gated](std::shared_ptr<tcp::socket> sock) {
        auto proxy = std::make_shared<ManagedProxy>(sock, server, gated);
        asio::co_spawn(sock->get_executor(), [proxy]() -> asio::awaitable<void> { co_await proxy->run(); },
                       asio::detached);
    };
    // A proxied connection holds two descriptors: the visitor's and its own to the program.
    ListenerBounds bounds;
    bounds.busy_answer = mount_busy_answer();
    bounds.weight = 2;
    co_await loopback_accept_each(listener, std::move(serve), std::move(bounds));
}

}  // namespace

struct ManagedServer::Tail {
    mutable std::mutex mu;
    std::deque<std::string> lines;  // under mu
    std::atomic<bool> ended{false};
    void add(std::string line) {
        std::lock_guard lock(mu);
        lines.push_back(std::move(line));
        while (lines.size() > kManagedTailLines) lines.pop_front();
    }
    std::vector<std::string> copy() const {
        std::lock_guard lock(mu);
        return {lines.begin(), lines.end()};
    }
};

namespace {

asio::awaitable<void> managed_stderr_tail(asio::posix::stream_descriptor pipe, std::shared_ptr<ManagedServer::Tail> tail) {
    std::string buf;
    while (true) {
        auto [ec, n] = co_await asio::async_read_until(pipe, asio::dynamic_buffer(buf, 65536), '\n', as_tuple);
        if (ec) {
            // The last line may come without its newline.
            if (!buf.empty() && buf.size() < 65536) tail->add(utf8_lossy(buf));
            break;
        }
        std::string line = buf.substr(0, n - 1);
        if (line.ends_with('\r')) line.pop_back();
        tail->add(utf8_lossy(line));
        buf.erase(0, n);
    }
    tail->ended.store(true);
}

}  // namespace

Result<ManagedProgram> managed_program_parse(const Json& p, std::optional<std::string> mount_dir) {
    if (!p.is_object()) return fail("process.command is required");
    ManagedProgram s;
    const Json* cmd = managed_member(p, "command", nullptr);
    if (!cmd) cmd = managed_member(p, "run", "cmd");
    if (cmd && cmd->is_string()) s.command = std::string(trim(cmd->get<std::string>()));
    if (s.command.empty()) return fail("process.command is required");
    const Json* port = managed_member(p, "port", "listen");
    if (!port || !port->is_number_unsigned())
        return fail("process.port is required \u2014 the mount must know where to forward");
    const uint64_t n = port->get<uint64_t>();
    if (n == 0 || n > 65535) return failf("process.port out of range: {}", n);
    s.port = uint16_t(n);
    if (p.contains("env") && p["env"].is_object())
        for (const auto& [k, v] : p["env"].items()) {
            std::string text = v.is_string() ? v.get<std::string>() : json_compact(v);
            if (!v.is_string() && text.size() >= 2 && text.front() == '"' && text.back() == '"')
                text = text.substr(1, text.size() - 2);
            s.env.emplace_back(k, std::move(text));
        }
    if (const Json* w = managed_member(p, "workdir", "working_dir"); w && w->is_string()) s.workdir = w->get<std::string>();
    else s.workdir = std::move(mount_dir);
    if (const Json* w = managed_member(p, "wakeOnRequest", "wake_on_request"); w && w->is_boolean()) s.wake_on_request = w->get<bool>();
    s.idle_timeout_sec = managed_unsigned_member(p, "idleTimeoutSec", "idle_timeout_sec").value_or(0);
    s.ready_timeout_ms = managed_unsigned_member(p, "readyTimeoutMs", "ready_timeout_ms").value_or(30000);
    return s;
}

Json managed_program_to_json(const ManagedProgram& s) {
    Json j = Json::object();
    j["command"] = s.command;
    j["workdir"] = s.workdir ? Json(*s.workdir) : Json(nullptr);
    j["port"] = s.port;
    Json env = Json::object();
    for (const auto& [k, v] : s.env) env[k] = v;
    j["env"] = std::move(env);
    j["wakeOnRequest"] = s.wake_on_request;
    j["idleTimeoutSec"] = s.idle_timeout_sec;
    j["readyTimeoutMs"] = s.ready_timeout_ms;
    return j;
}

asio::awaitable<bool> managed_port_listening(uint16_t port) {
    co_return co_await on_a_strand([](uint16_t port) -> asio::awaitable<bool> {
        tcp::socket sock(co_await asio::this_coro::executor);
        const tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), port);
        auto r = co_await within(std::chrono::steady_clock::now() + 250ms,
                                 [&](auto token) { return sock.async_connect(ep, token); });
        const bool ok = !std::get<0>(r.values) && !r.expired;
        boost::system::error_code ec;
        sock.close(ec);
        co_return ok;
    }(port));
}

// Whether the port can be bound on loopback now: nothing listens there (connections left in
// TIME_WAIT do not count, as for a program that sets SO_REUSEADDR). The probe binds and never
// listens: under load a closed listening probe was seen to stay in the kernel's table for seconds,
// and the next look at the port took it for another program's.
bool managed_port_bindable(uint16_t port) {
    tcp::socket probe(runtime().io());
    boost::system::error_code ec;
    probe.open(tcp::v4(), ec);
    if (!ec) probe.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) probe.bind(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port), ec);
    const bool free = !ec;
    probe.close(ec);
    return free;
}

asio::awaitable<void> wait_port_free(uint16_t port, uint64_t bound_ms) {
    const uint64_t start = now_ms();
    while (true) {
        if (managed_port_bindable(port)) co_return;
        if (now_ms() - start >= bound_ms) co_return;
        co_await managed_sleep_for(100ms);
    }
}

bool managed_idle_due(uint64_t idle_timeout_sec, uint64_t last_activity_ms, uint64_t in_flight, uint64_t last_wake_ms,
                      uint64_t now) {
    if (idle_timeout_sec == 0 || last_activity_ms == 0 || now < last_activity_ms) return false;
    if (now - last_activity_ms < managed_saturating_mul(idle_timeout_sec, 1000)) return false;
    // A connection still open keeps the program until it has run twenty idle periods.
    if (in_flight == 0) return true;
    return last_wake_ms != 0 && now >= last_wake_ms &&
           now - last_wake_ms >= managed_saturating_mul(idle_timeout_sec, 20000);
}

ManagedServer::~ManagedServer() {
    // The last holder went without a stop (the daemon is exiting): the program goes with it.
    if (child_) {
        (void)plat::send_signal(*child_, SIGKILL);
        (void)plat::try_wait(*child_);
        child_record_remove(records_dir_, managed_record_name(child_->pid));
    }
}

asio::awaitable<void> ManagedServer::lock_start() {
    while (!try_lock_start()) co_await managed_sleep_for(20ms);
}

bool ManagedServer::running() {
    std::lock_guard lock(child_mu_);
    if (!child_) return false;
    if (plat::try_wait(*child_)) {
        left_group_ = child_->pid;
        child_.reset();
        own_listeners_.clear();
        return false;
    }
    return true;
}

asio::awaitable<bool> ManagedServer::end_group(int32_t group) {
    bool ran = false;
    bool survived = false;
    // The leader is reaped, but its group id stays reserved while a member lives.
    if (plat::pgroup_alive(group)) {
        ran = true;
        const auto left = co_await run_blocking(
            [group] { return plat::pgroups_stop(std::vector<int32_t>{group}, std::chrono::seconds(2)); });
        survived = !left.empty();
    }
    // A group that survived its kill keeps its record, so the next start tries again.
    if (!survived) child_record_remove(records_dir_, managed_record_name(group));
    co_return ran;
}

asio::awaitable<bool> ManagedServer::serves_port() {
    int32_t group = 0;
    std::set<uint64_t> known;
    {
        std::lock_guard lock(child_mu_);
        if (!child_) co_return false;
        group = child_->pid;  // the child leads its own group
        known = own_listeners_;
    }
    // The listeners found in the group, or nothing when the port is not (only) the group's.
    auto look = [port = program_.port, group, known = std::move(known)]() -> std::optional<std::set<uint64_t>> {
        const auto listeners = plat::loopback_listener_inodes(port);
        if (!listeners || listeners->empty()) return std::nullopt;
        const auto all_in = [&](const std::set<uint64_t>& held) {
            return std::ranges::all_of(*listeners, [&](uint64_t inode) { return held.contains(inode); });
        };
        if (all_in(known)) return known;
        if (!all_in(plat::pgroup_socket_inodes(group))) return std::nullopt;
        return std::set<uint64_t>(listeners->begin(), listeners->end());
    };
    auto found = co_await run_blocking(look);
    if (!found) co_return false;
    std::lock_guard lock(child_mu_);
    // The child was replaced while we looked: what was found belongs to the one before.
    if (!child_ || child_->pid != group) co_return false;
    own_listeners_ = std::move(*found);
    co_return true;
}

asio::awaitable<bool> ManagedServer::end_left_group() {
    std::optional<int32_t> group;
    {
        std::lock_guard lock(child_mu_);
        group.swap(left_group_);
    }
    co_return group && co_await end_group(*group);
}

std::vector<std::string> ManagedServer::stderr_tail() const {
    std::shared_ptr<Tail> t;
    {
        std::lock_guard lock(child_mu_);
        t = tail_;
    }
    return t ? t->copy() : std::vector<std::string>{};
}

asio::awaitable<void> ManagedServer::stop() {
    std::optional<plat::Child> child;
    {
        std::lock_guard lock(child_mu_);
        child.swap(child_);
        own_listeners_.clear();
    }
    bool ran = false;
    if (child) {
        const int32_t group = child->pid;
        // The group goes, not just the shell: no grandchild may keep the port.
        if (!plat::try_wait(*child)) {
            (void)co_await plat::async_kill(*child);
            ran = true;
        }
        std::lock_guard lock(child_mu_);
        left_group_ = group;  // a member that outlived its leader's signal
    }
    if (co_await end_left_group()) ran = true;
    if (ran) co_await wait_port_free(program_.port, 20000);
}

asio::awaitable<void> ManagedServer::retire() {
    retired_.store(true);
    co_await lock_start();
    co_await stop();
    unlock_start();
}

struct ManagedServer::Attempt {
    Result<void> result;
    bool final = false;  // no further attempt can change the outcome
};

asio::awaitable<ManagedServer::Attempt> ManagedServer::attempt() {
    plat::SpawnOptions o;
    o.argv = {"/bin/sh", "-c", program_.command};
    o.in = plat::Stdio::null;
    o.out = plat::Stdio::null;
    o.err = plat::Stdio::pipe;
    o.new_process_group = true;
    if (program_.workdir) o.cwd = *program_.workdir;
    bool has_port = false;
    for (const auto& [k, v] : program_.env) {
        o.env[k] = v;
        has_port = has_port || k == "PORT";
    }
    if (!has_port) o.env["PORT"] = std::to_string(program_.port);
    env_withhold_stored_secrets(o.env);
    co_await end_left_group();
    // Nothing of this mount runs now: whatever answers on the port is another program (one a
    // daemon killed outright left behind, or another user's), and visitors must not reach it as
    // if it were this mount's.
    if (co_await managed_port_listening(program_.port)) co_return Attempt{managed_port_taken(program_.port), true};
    // Nothing runs in the program's group before its record names it: a daemon killed in between
    // would leave a program that no later start knows to end.
    o.start_gated = true;
    auto child = plat::spawn(o);
    if (!child) co_return Attempt{failf("serve: failed to start managed process: {}", child.error().message), true};
    const int32_t pid = child->pid;
    auto record = [dir = records_dir_, pid] { child_record_write(dir, managed_record_name(pid), pid); };
    co_await run_blocking(std::move(record));
    if (auto released = plat::start_release(*child); !released) {
        (void)co_await plat::async_wait(*child);
        child_record_remove(records_dir_, managed_record_name(pid));
        co_return Attempt{failf("serve: failed to start managed process: {}", released.error().message), true};
    }

    auto tail = std::make_shared<Tail>();
    auto ex = asio::make_strand(runtime().io());
    asio::co_spawn(ex, managed_stderr_tail(plat::pipe_stream(ex, std::move(child->err)), tail), asio::detached);
    last_wake_ms.store(now_ms());
    std::optional<plat::Child> old;
    {
        std::lock_guard lock(child_mu_);
        old.swap(child_);
        child_ = std::move(*child);
        own_listeners_.clear();
        tail_ = tail;
    }
    if (old) {
        (void)co_await plat::async_kill(*old, 200ms);
        co_await end_group(old->pid);
    }

    const uint64_t deadline = managed_saturating_add(now_ms(), program_.ready_timeout_ms);
    while (true) {
        // The port counts only while this child is there and holds it: one that died, or has not
        // bound yet, while something else came to answer on its port is not up.
        if (running() && co_await serves_port() && running()) co_return Attempt{};
        if (!running()) {
            // Another program that took the port is why the child could not listen, and no
            // further start can change that while it holds it. Whatever the child's group left
            // behind goes first, so only a stranger still answers.
            co_await end_left_group();
            if (co_await managed_port_listening(program_.port)) co_return Attempt{managed_port_taken(program_.port), true};
            // The reader may still hold the last lines the program wrote as it died.
            for (int i = 0; i < 50 && !tail->ended.load(); ++i) co_await managed_sleep_for(10ms);
            const auto lines = tail->copy();
            std::string suffix = " (no stderr captured \u2014 check the command)";
            if (!lines.empty()) {
                std::string joined;
                for (const auto& l : lines) joined += (joined.empty() ? "" : " | ") + l;
                suffix = " \u2014 its stderr: " + std::string(utf8_prefix(joined, 500));
            }
            co_return Attempt{
                failf("serve: managed process exited before listening on port {}{}", program_.port, suffix)};
        }
        if (now_ms() >= deadline) {
            co_await stop();
            co_return Attempt{failf("serve: managed process did not listen on port {} within {}ms", program_.port,
                                    program_.ready_timeout_ms)};
        }
        co_await managed_sleep_for(100ms);
    }
}

asio::awaitable<Result<void>> ManagedServer::wake() {
    // The quick answer only while nobody holds the start lock. An evictor holds it from the moment
    // it judges the program idle until the program is stopped: a request counted in after that
    // judgement would otherwise reach a program that is being stopped under it. Counted in before
    // it (the caller marks itself in flight first), the request keeps the evictor from judging so.
    if (!starting_.load() && running() && co_await serves_port()) co_return Result<void>{};
    co_await lock_start();
    struct Unlock {
        ManagedServer& s;
        ~Unlock() { s.unlock_start(); }
    } unlock{*this};
    // A mount removed while this wake waited for the lock starts nothing: its port is being freed
    // for whatever replaces it.
    if (retired()) co_return fail("serve: the mount was removed");
    if (running() && co_await serves_port()) co_return Result<void>{};
    const uint64_t overall = managed_saturating_add(now_ms(), program_.ready_timeout_ms);
    for (int n = 1;; ++n) {
        auto [r, final] = co_await attempt();
        if (r || final) co_return r;
        std::string msg = r.error().message;
        if (to_lower_ascii(msg).find("address already in use") != std::string::npos)
            msg = fmt::format(
                "{}\n\nThe port is still held by the connection the previous instance served (TIME_WAIT). Servers "
                "normally set SO_REUSEADDR so they can rebind immediately; this one does not. Either enable address "
                "reuse in the app (Python: `class S(socketserver.TCPServer): allow_reuse_address = True`) or raise "
                "`idle_timeout_sec` so evictions are rarer.",
                msg);
        if (now_ms() >= overall || n >= kManagedAttempts) co_return fail(msg);
        std::fprintf(stderr, "[tarnkit:serve] managed process on port %u exited immediately \u2014 retrying the wake (%d/%d)\n",
                     unsigned(program_.port), n + 1, kManagedAttempts);
        co_await wait_port_free(program_.port, 1500);
    }
}

std::optional<ManagedRequestLine> managed_request_line(std::string_view head) {
    const size_t eol = head.find("\r\n");
    if (eol == std::string_view::npos) return std::nullopt;
    const std::string_view line = head.substr(0, eol);
    const size_t sp1 = line.find(' ');
    if (sp1 == std::string_view::npos) return std::nullopt;
    const size_t sp2 = line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos) return std::nullopt;
    ManagedRequestLine out;
    const std::string_view method = line.substr(0, sp1);
    const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    const std::string_view version = line.substr(sp2 + 1);
    auto token_char = [](unsigned char c) {
        return std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(char(c)) != std::string_view::npos;
    };
    if (method.empty() || !std::all_of(method.begin(), method.end(), [&](char c) { return token_char(c); }))
        return std::nullopt;
    // Origin-form only: an absolute or asterisk form, or a target without its leading "/", is read
    // one way here and another way by some program.
    if (!target.starts_with('/')) return std::nullopt;
    for (char c : target)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return std::nullopt;
    // A fourth field (a second space anywhere) fails here too: the version holds no space.
    if (version.size() != 8 || !version.starts_with("HTTP/") || !std::isdigit(static_cast<unsigned char>(version[5])) ||
        version[6] != '.' || !std::isdigit(static_cast<unsigned char>(version[7])))
        return std::nullopt;
    out.method = method;
    out.target = target;
    out.version = version;
    out.end = eol;
    return out;
}

bool managed_target_allowed(std::string_view target, const std::optional<std::string>& token) {
    if (!token) return true;
    std::string_view t = target;
    if (t.starts_with('/')) t.remove_prefix(1);
    if (t.size() < token->size()) return false;
    // Compared in time that depends on the lengths only.
    unsigned char diff = 0;
    for (size_t i = 0; i < token->size(); ++i) diff |= static_cast<unsigned char>(t[i] ^ (*token)[i]);
    if (diff != 0) return false;
    return t.size() == token->size() || t[token->size()] == '/' || t[token->size()] == '?';
}

std::string managed_head_rewrite(const ManagedRequestLine& line, std::string_view head,
                                 const std::optional<std::string>& token) {
    if (!token) return std::string(head);
    const std::string prefix = "/" + *token;
    if (!line.target.starts_with(prefix)) return std::string(head);
    const std::string rest = line.target.substr(prefix.size());
    std::string target;
    if (rest.empty()) target = "/";
    else if (rest.starts_with('?')) target = "/" + rest;
    else if (rest.starts_with('/')) target = rest;
    else return std::string(head);
    return fmt::format("{} {} {}", line.method, target, line.version) + std::string(head.substr(line.end));
}

std::shared_ptr<tunnel::Task> managed_server_start(std::shared_ptr<tcp::acceptor> listener,
                                                   std::shared_ptr<ManagedServer> server,
                                                   std::optional<std::string> link_token, tunnel::GateConfig gate) {
    auto gated = std::make_shared<const ManagedGate>(ManagedGate{std::move(link_token), std::move(gate)});
    return tunnel::Task::spawn([listener, server, gated](std::shared_ptr<tunnel::Task> self) {
        return managed_accept_loop(self, listener, server, gated);
    });
}

}  // namespace tarn::daemon
