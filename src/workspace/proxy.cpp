#include "workspace/proxy.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <memory>

#include <poll.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/encoding.hpp"
#include "base/jsonfast.hpp"
#include "base/text.hpp"
#include "platform/fdreader.hpp"
#include "platform/files.hpp"
#include "remote/servicecall.hpp"
#include "workspace/hosts.hpp"

namespace tarn::workspace {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kProxyUsage = "usage: tarn proxy [flags] <host> [port]    (default port 22)";
constexpr size_t kProxyReadBuffer = 32768;
// Standard input is read up to this much at a time and goes up in pieces of kProxyReadBuffer: a
// piece is no larger than one read of that size would have given, while the reader thread hands
// over once per eight pieces, not once per piece.
constexpr size_t kProxyStdinRead = 8 * kProxyReadBuffer;
constexpr uint64_t kProxyWaitMs = 15000;
// Failed reads in a row that are still retried; the next one ends the read side.
constexpr int kProxyReadRetries = 3;
constexpr auto kProxyRetryPause = std::chrono::milliseconds(250);
constexpr auto kProxyCloseBound = std::chrono::seconds(2);
// How often the proxy looks whether the ssh it serves is still there.
constexpr auto kProxyPeerCheck = std::chrono::milliseconds(200);

bool proxy_value_flag(std::string_view w) {
    return w == "-w" || w == "--workspace" || w == "--session" || w == "--to";
}

using ProxyEnded = asio::experimental::concurrent_channel<void(boost::system::error_code, int)>;
constexpr int kProxyReadSide = 0, kProxyWriteSide = 1, kProxySignalled = 2;

// What both pumps share, read-only apart from the closing flag.
struct ProxyLink {
    Credentials creds;
    std::string workspace;
    std::string service;
    std::string id;
    // Set before the close: a write still in flight then fails because we closed, which is no fault
    // worth reporting.
    std::atomic<bool> closing{false};
};

// write(2) until every byte is out; false when the consumer is gone (EPIPE) or another error.
bool proxy_write_stdout(const uint8_t* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(1, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p{1, POLLOUT, 0};
            (void)::poll(&p, 1, -1);
            continue;
        }
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// The proxyWrite call's arguments, written straight as text: the base64 of a full read is about
// 43,700 characters, and a Json value would copy and escape each of them again.
std::string proxy_write_body(std::string_view id, std::string_view bytes, bool eof) {
    std::string body;
    body.reserve(64 + id.size() + (bytes.size() + 2) / 3 * 4);
    body += R"([{"proxy":)";
    json_string_append(body, id);
    body += R"(,"data":")";
    const std::span<const uint8_t> piece(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    base64_encode_append(body, std::span<const std::span<const uint8_t>>(&piece, 1));
    body += eof ? R"(","eof":true}])" : R"(","eof":false}])";
    return body;
}

// Whether the program this proxy serves is gone: it was our parent and we were handed to another,
// or the reading end of our standard output is closed (a pipe reports an error, a socket or a
// terminal a hang-up; a file or /dev/null never reports either). Either way no byte from the host
// can reach anyone, and a host that does not answer would otherwise keep this process waiting on
// its calls. The parent's death signal is not used: it follows the thread that started us, not the
// program, and a parent that leaves without our pipes closing (a shell that did not exec) is still
// told by the pipe.
bool proxy_peer_gone(pid_t parent) {
    if (parent > 1 && ::getppid() != parent) return true;
    pollfd p{1, 0, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
}

Json proxy_id_arg(const ProxyLink& link) {
    Json a = Json::object();
    a["proxy"] = link.id;
    return Json::array({std::move(a)});
}

// Standard input to the host: one proxyWrite in flight, in order, while the next read of standard
// input is already under way; the end of input (or a read error) is sent as empty data with `eof`.
// A failed call stops this side without an end marker.
asio::awaitable<void> proxy_write_task(std::shared_ptr<ProxyLink> link, std::shared_ptr<plat::FdReader> input) {
    input->request();
    for (;;) {
        auto [ec, got] = co_await input->results().async_receive(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        const bool eof = got.end();
        if (!eof) input->request();
        std::string_view left = got.bytes;
        do {
            const std::string_view piece = left.substr(0, kProxyReadBuffer);
            left.remove_prefix(piece.size());
            auto sent = co_await remote::call_service_text(link->creds, link->workspace, link->service, "proxyWrite",
                                                           proxy_write_body(link->id, piece, eof));
            if (!sent) {
                if (!link->closing.load())
                    plat::print_err(fmt::format("[proxy] write failed: {}\n", terminal_safe(sent.error().message)));
                co_return;
            }
        } while (!left.empty());
        if (eof) co_return;
    }
}

// The host to standard output, paced by the host's long poll. Four failed calls in a row end it
// with a note; a consumer that went away ends it silently.
asio::awaitable<void> proxy_read_task(std::shared_ptr<ProxyLink> link) {
    uint64_t since = 0;
    int failures = 0;
    asio::steady_timer pause(co_await asio::this_coro::executor);
    for (;;) {
        Json a = Json::object();
        a["proxy"] = link->id;
        a["since"] = since;
        a["waitMs"] = kProxyWaitMs;
        Json args = Json::array({std::move(a)});
        auto reply = co_await remote::call_service(link->creds, link->workspace, link->service, "proxyRead",
                                                   std::move(args));
        if (!reply) {
            if (++failures > kProxyReadRetries) {
                plat::print_err(fmt::format("[proxy] read failed: {}\n", terminal_safe(reply.error().message)));
                co_return;
            }
            pause.expires_after(kProxyRetryPause);
            co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
            continue;
        }
        failures = 0;
        std::optional<Bytes> data;
        if (reply->is_object()) {
            auto it = reply->find("data");
            if (it != reply->end() && it->is_string()) data = base64_decode(it->get_ref<const std::string&>());
        }
        if (data && !data->empty()) {
            if (!proxy_write_stdout(data->data(), data->size())) co_return;
            const auto seq = remote::non_negative_field(*reply, "seq");
            since = seq ? *seq : since + data->size();
        }
        if (reply->is_object()) {
            auto eof = reply->find("eof");
            if (eof != reply->end() && eof->is_boolean() && eof->get<bool>()) co_return;
        }
    }
}

}  // namespace

ProxyWords proxy_words_scan(const std::vector<std::string>& words) {
    ProxyWords p;
    for (size_t i = 0; i < words.size(); ++i) {
        const std::string& w = words[i];
        if (proxy_value_flag(w) && i + 1 < words.size()) {
            const std::string& v = words[++i];
            if (w == "-w" || w == "--workspace") p.workspace = v;
            else if (w == "--session") p.session = v;
            else p.to = v;
        } else if (w == "--force") {
            p.force = true;
        } else if (w == "-h" || w == "--help") {
            p.help = true;
            return p;
        } else {
            p.positional.push_back(w);
        }
    }
    return p;
}

std::optional<uint16_t> proxy_port_parse(std::string_view word) {
    if (word.starts_with('+')) word.remove_prefix(1);
    if (word.empty()) return std::nullopt;
    uint32_t value = 0;
    for (char c : word) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<uint32_t>(c - '0');
        if (value > 65535) return std::nullopt;
    }
    return static_cast<uint16_t>(value);
}

std::string proxy_help_text() {
    return fmt::format("{}\n"
                       "  Pipes stdin/stdout to a TCP port on a remote host, over the mesh.\n"
                       "  Use it as ssh's transport:\n"
                       "    ssh -o ProxyCommand=\"tarn proxy %h %p\" user@<host>\n"
                       "{}"
                       "  Flags: --to <addr> (target as seen FROM the host, default 127.0.0.1),\n"
                       "         --session <sid>, --force\n",
                       kProxyUsage, kWorkspaceFlagHelp);
}

asio::awaitable<Result<uint32_t>> proxy_command(std::vector<std::string> words) {
    ProxyWords p = proxy_words_scan(words);
    if (p.help) {
        plat::print_out(proxy_help_text());
        co_return 0u;
    }
    if (p.positional.empty()) co_return fail(std::string(kProxyUsage));
    uint16_t port = 22;
    if (p.positional.size() > 1) {
        auto parsed = proxy_port_parse(p.positional[1]);
        if (!parsed) co_return failf("'{}' is not a port number", terminal_safe(p.positional[1]));
        port = *parsed;
    }

    auto ex = co_await asio::this_coro::executor;
    // ssh ends its ProxyCommand with SIGHUP; a user with ^C or a service manager with SIGTERM. Each
    // ends the command through the close, so the host releases the stream at once instead of
    // holding it (and a place under its limit) until its idle sweep.
    auto ended = std::make_shared<ProxyEnded>(ex, 3);
    auto signals = std::make_shared<asio::signal_set>(ex, SIGINT, SIGTERM, SIGHUP);
    signals->async_wait([signals, ended](boost::system::error_code ec, int) {
        if (!ec) (void)ended->try_send(boost::system::error_code{}, kProxySignalled);
    });
    struct SignalsOff {
        std::shared_ptr<asio::signal_set> s;
        ~SignalsOff() {
            boost::system::error_code ignored;
            s->cancel(ignored);
        }
    } signals_off{signals};

    // ssh killed outright sends no signal: its end is seen from here, and ends the command the same
    // way, through the bounded close.
    const pid_t parent = ::getppid();
    asio::co_spawn(
        ex,
        [ended, parent]() -> asio::awaitable<void> {
            asio::steady_timer tick(co_await asio::this_coro::executor);
            while (!proxy_peer_gone(parent)) {
                tick.expires_after(kProxyPeerCheck);
                co_await tick.async_wait(asio::as_tuple(asio::use_awaitable));
            }
            (void)ended->try_send(boost::system::error_code{}, kProxySignalled);
        },
        asio::detached);

    auto picked = co_await remote_pick_host(std::move(p.workspace), std::move(p.session), p.positional[0], p.force);
    if (!picked) co_return fail(picked.error());
    const std::string host_name = picked->node.name;

    auto link = std::make_shared<ProxyLink>();
    link->creds = std::move(picked->creds);
    link->workspace = std::move(picked->workspace);
    link->service = picked->node.id;
    Json target = Json::object();
    target["host"] = p.to;
    target["port"] = port;
    Json open_args = Json::array({std::move(target)});
    auto opened = co_await remote::call_service(link->creds, link->workspace, link->service, "proxyOpen",
                                                std::move(open_args));
    if (!opened) {
        if (opened.error().message.find("unknown") != std::string::npos)
            co_return failf("{} does not support `tarn proxy` (it is running an older tarn) — restart the "
                            "keplard/daemon with a current build, or use `tarn ssh` instead",
                            terminal_safe(host_name));
        co_return fail(opened.error());
    }
    const auto id = opened->is_object() ? opened->find("proxy") : opened->end();
    if (!opened->is_object() || id == opened->end() || !id->is_string())
        co_return fail("proxyOpen did not return a proxy id");
    link->id = id->get<std::string>();
    plat::print_err(fmt::format("(proxy: {} → {}:{})\n", terminal_safe(host_name), terminal_safe(p.to), port));

    // Each side on a strand of its own: its calls then run in the task itself, with no hand-over to
    // another thread per call.
    const asio::any_io_executor read_side = asio::make_strand(runtime().io());
    const asio::any_io_executor write_side = asio::make_strand(runtime().io());
    auto input = plat::FdReader::start(write_side, 0, kProxyStdinRead);
    asio::co_spawn(read_side, proxy_read_task(link), [ended](std::exception_ptr) {
        (void)ended->try_send(boost::system::error_code{}, kProxyReadSide);
    });
    if (input) {
        asio::co_spawn(write_side, proxy_write_task(link, *input), [ended](std::exception_ptr) {
            (void)ended->try_send(boost::system::error_code{}, kProxyWriteSide);
        });
    } else {
        // Without a reader nothing can go up; the end is sent so the host still answers.
        plat::print_err(fmt::format("[proxy] write failed: cannot read stdin: {}\n", input.error().message));
        (void)co_await remote::call_service_text(link->creds, link->workspace, link->service, "proxyWrite",
                                                 proxy_write_body(link->id, {}, true));
    }

    // Output still owed for what was sent keeps arriving after input ends, so only the read side's
    // end (or a signal) moves on to the close.
    for (;;) {
        auto [ec, side] = co_await ended->async_receive(asio::as_tuple(asio::use_awaitable));
        if (ec || side != kProxyWriteSide) break;
    }

    link->closing.store(true);
    // The close is asked for, but not awaited past a short bound: a host that does not answer would
    // keep this process alive long after the ssh it served is gone, and the host's idle sweep
    // releases the stream anyway.
    auto closed = std::make_shared<ProxyEnded>(ex, 2);
    asio::co_spawn(
        ex,
        [link, closed]() -> asio::awaitable<void> {
            (void)co_await remote::call_service(link->creds, link->workspace, link->service, "proxyClose",
                                                proxy_id_arg(*link));
            (void)closed->try_send(boost::system::error_code{}, 0);
        },
        asio::detached);
    auto bound = std::make_shared<asio::steady_timer>(ex, kProxyCloseBound);
    bound->async_wait([closed, bound](boost::system::error_code) {
        (void)closed->try_send(boost::system::error_code{}, 1);
    });
    (void)co_await closed->async_receive(asio::as_tuple(asio::use_awaitable));
    bound->cancel();
    // Ends the reader thread before the runtime it reports to goes (and with it the write side,
    // if it still waits for input); a call still in flight is dropped with the runtime.
    if (input) (*input)->stop();
    co_return 0u;
}

}  // namespace tarn::workspace
