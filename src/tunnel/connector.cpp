#include "tunnel/connector.hpp"

#include <charconv>
#include <cstdio>

#include "foundation/config.hpp"
#include "base/runtime.hpp"
#include "base/text.hpp"
#include "foundation/http/url.hpp"

namespace tarn::tunnel {

using asio::awaitable;

namespace {

constexpr auto DIAL_TIMEOUT = std::chrono::seconds(30);

std::mutex g_wake_mu;
WakeRegistry* g_wake_table = nullptr;

std::optional<std::string> env_trimmed_nonblank(const char* name) {
    auto v = env_var(name);
    if (!v) return std::nullopt;
    auto t = trim(*v);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

std::optional<uint64_t> parse_unsigned(std::string_view s) {
    s = trim(s);
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    uint64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

struct DialFailure {
    std::string text;
    bool fatal = false;
};

awaitable<std::expected<std::shared_ptr<ws::Connection>, DialFailure>> dial(const TunnelConfig& cfg) {
    ws::ConnectOptions o;
    o.url = cfg.url;
    o.timeout = DIAL_TIMEOUT;
    o.max_message = kTunnelMessageReadMax;
    if (cfg.tunnel_host) {
        // TCP (and TLS for wss) goes to the url's own host and port; the request, and for wss the
        // server name and certificate check, are addressed to tunnel_host.
        auto u = parse_url(cfg.url);
        if (!u) {
            auto rest = std::string_view(cfg.url).substr(std::min(cfg.url.size(), cfg.url.find("://") + 3));
            if (cfg.url.find("://") != std::string::npos && (rest.empty() || rest.front() == '/' || rest.front() == ':'))
                co_return std::unexpected(DialFailure{"tunnel url missing host"});
            co_return std::unexpected(DialFailure{u.error().message});
        }
        if (u->host.empty()) co_return std::unexpected(DialFailure{"tunnel url missing host"});
        o.host_name = *cfg.tunnel_host;
    }
    if (cfg.token) o.headers.push_back({"Authorization", fmt::format("Bearer {}", *cfg.token)});
    if (cfg.wake_header) o.headers.push_back({"x-vexil-wake", *cfg.wake_header});
    for (const auto& h : o.headers)
        if (!http_header_value_ok(h.value)) co_return std::unexpected(DialFailure{"failed to parse header value"});
    auto c = co_await ws_connect_abortable(std::move(o));
    if (!c) {
        if (c.error().http_status == 401 || c.error().http_status == 403)
            co_return std::unexpected(
                DialFailure{fmt::format("tunnel rejected the token (HTTP {})", c.error().http_status), true});
        co_return std::unexpected(DialFailure{c.error().message});
    }
    co_return *c;
}

void set_state(const std::shared_ptr<TunnelStatus>& st, TunnelState s) {
    if (st) st->state.store(uint8_t(s));
}

// The loop both forms share. Without a label it is the one-shot connector (no status, no wake).
awaitable<void> tunnel_run(TunnelConfig cfg, std::optional<std::string> label, std::shared_ptr<TunnelStatus> status,
                           std::shared_ptr<WakeSignal> wake) {
    auto tag = label ? fmt::format("[connector:{}]", *label) : std::string("[connector]");
    asio::steady_timer timer(co_await asio::this_coro::executor);
    bool pause = false;
    while (true) {
        if (pause && cfg.reconnect_delay.count() > 0) {
            timer.expires_after(cfg.reconnect_delay);
            co_await timer.async_wait(asio::use_awaitable);
        }
        pause = true;
        set_state(status, TunnelState::connecting);
        auto conn = co_await dial(cfg);
        SessionEnd end;
        if (!conn) {
            end = conn.error().fatal ? SessionEnd{SessionEnd::fatal, conn.error().text}
                                     : SessionEnd{SessionEnd::error, conn.error().text};
        } else {
            set_state(status, TunnelState::connected);
            if (status) status->connects.fetch_add(1);
            end = co_await tunnel_session(*conn, cfg, status);
        }
        switch (end.kind) {
        case SessionEnd::fatal:
            std::fprintf(stderr, "%s %s; not reconnecting\n", tag.c_str(), end.text.c_str());
            set_state(status, TunnelState::stopped);
            if (wake && cfg.wake_id) {
                auto reg = tunnel_wake_registry_lock();
                if (auto it = reg.table.find(*cfg.wake_id); it != reg.table.end() && it->second == wake)
                    reg.table.erase(it);
            }
            co_return;
        case SessionEnd::error:
            std::fprintf(stderr, "%s session ended: %s; reconnecting\n", tag.c_str(), end.text.c_str());
            break;
        case SessionEnd::closed:
            std::fprintf(stderr, "%s session closed; reconnecting\n", tag.c_str());
            break;
        case SessionEnd::idle:
            if (!wake) {
                std::fprintf(stderr, "%s session closed; reconnecting\n", tag.c_str());
                break;
            }
            set_state(status, TunnelState::sleeping);
            std::fprintf(stderr, "%s idle \u2014 sleeping until a request wakes it\n", tag.c_str());
            co_await wake->wait();
            std::fprintf(stderr, "%s woken; dialing back in\n", tag.c_str());
            pause = false;
            continue;
        }
        set_state(status, TunnelState::reconnecting);
    }
}

}  // namespace

WakeSignal::WakeSignal() : ch_(runtime().io().get_executor(), 1) {}

void WakeSignal::notify() { (void)ch_.try_send(boost::system::error_code{}); }

awaitable<void> WakeSignal::wait() { co_await ch_.async_receive(asio::use_awaitable); }

WakeRegistryGuard tunnel_wake_registry_lock() {
    std::unique_lock lk(g_wake_mu);
    if (!g_wake_table) g_wake_table = new WakeRegistry();
    return WakeRegistryGuard{std::move(lk), *g_wake_table};
}

bool tunnel_wake(std::string_view tunnel_id) {
    auto reg = tunnel_wake_registry_lock();
    auto it = reg.table.find(std::string(tunnel_id));
    if (it == reg.table.end()) return false;
    it->second->notify();
    return true;
}

std::shared_ptr<TunnelStatus> tunnel_status_new() { return std::make_shared<TunnelStatus>(); }

awaitable<void> tunnel_client(TunnelConfig cfg, std::string label, std::shared_ptr<TunnelStatus> status) {
    std::shared_ptr<WakeSignal> wake;
    if (cfg.idle_sleep && !cfg.wake_id) {
        std::fprintf(stderr,
                     "[connector:%s] sleep requested with no wake id; staying connected (a tunnel parked under no id "
                     "could never be woken)\n",
                     label.c_str());
        cfg.idle_sleep.reset();
    }
    if (cfg.idle_sleep && cfg.wake_id) {
        if (!cfg.wake_id->starts_with("tl-"))
            std::fprintf(stderr,
                         "[tunnelpark] registering wake key '%s', which is not a tunnel id (`tl-\u2026`). If this is a "
                         "display name, the server's wake will never find it and the tunnel will be unreachable once "
                         "it parks.\n",
                         cfg.wake_id->c_str());
        wake = std::make_shared<WakeSignal>();
        auto reg = tunnel_wake_registry_lock();
        reg.table[*cfg.wake_id] = wake;
    }
    co_await tunnel_run(std::move(cfg), std::move(label), std::move(status), std::move(wake));
}

std::shared_ptr<Task> spawn_tunnel_client(TunnelConfig cfg, std::string label, std::shared_ptr<TunnelStatus> status) {
    return Task::spawn([cfg = std::move(cfg), label = std::move(label), status](std::shared_ptr<Task>) {
        return tunnel_client(cfg, label, status);
    });
}

void tunnel_sleep_setup(TunnelConfig& cfg, std::string_view tunnel_id, const std::optional<std::string>& workspace,
                        std::string_view machine_id) {
    uint64_t secs = 180;
    if (auto v = env_var("TARNKIT_TUNNEL_IDLE_SLEEP_SEC"))
        if (auto n = parse_unsigned(*v)) secs = *n;
    if (secs == 0) return;
    if (!workspace || workspace->empty()) return;
    if (!tunnel_id.starts_with("tl-") || tunnel_id.size() <= 3) {
        std::fprintf(stderr,
                     "[tunnelpark] refusing to enable sleep under wake key '%.*s': not a tunnel id (`tl-\u2026`). This "
                     "tunnel will stay connected. A parked tunnel keyed on a display name can never be woken \u2014 see "
                     "docs/design/tunnel-sleep.md.\n",
                     int(tunnel_id.size()), tunnel_id.data());
        return;
    }
    cfg.wake_header = fmt::format("{}/tarnkit-machine-{}", *workspace, machine_id);
    cfg.wake_id = std::string(tunnel_id);
    cfg.idle_sleep = std::chrono::seconds(secs);
}

Json daemon_tunnel_row(const TunnelStatus& st) {
    Json j = Json::object();
    j["state"] = tunnel_state_word(st.state.load());
    j["connects"] = st.connects.load();
    j["requests"] = st.requests.load();
    return j;
}

std::chrono::milliseconds tunnel_reconnect_delay_from_env() {
    if (auto v = env_var("TARNKIT_RECONNECT_MS"))
        if (auto n = parse_unsigned(*v)) return std::chrono::milliseconds(*n);
    return std::chrono::milliseconds(2000);
}

TunnelConfig tunnel_oneshot_config(const std::vector<std::string>& args) {
    TunnelConfig cfg;
    cfg.url = args.empty() ? std::string() : args[0];
    if (args.size() > 1) cfg.local_addr = args[1];
    else if (auto v = env_var("LOCAL_ADDR")) cfg.local_addr = *v;
    else cfg.local_addr = "127.0.0.1:8000";
    cfg.gate = gate_config_link_default();
    if (args.size() > 2) cfg.token = args[2];
    else cfg.token = env_trimmed_nonblank("TARNKIT_TUNNEL_TOKEN");
    cfg.tunnel_host = env_trimmed_nonblank("TARNKIT_TUNNEL_HOST");
    cfg.reconnect_delay = tunnel_reconnect_delay_from_env();
    cfg.ping_interval = std::chrono::seconds(20);
    return cfg;
}

awaitable<uint32_t> tunnel_connector_run(std::vector<std::string> args) {
    auto cfg = tunnel_oneshot_config(args);
    std::fprintf(stderr, "[tarn] tunnel=%s -> local=%s (token: %s)\n", cfg.url.c_str(), cfg.local_addr.c_str(),
                 cfg.token ? "set" : "none");
    co_await tunnel_run(std::move(cfg), std::nullopt, nullptr, nullptr);
    co_return 0;
}

}  // namespace tarn::tunnel
