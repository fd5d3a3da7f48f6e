#include "foundation/credentials/backendoauth.hpp"


#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <csignal>
#include <cstdlib>

#include <fmt/format.h>

#include "base/digest.hpp"
#include "base/clock.hpp"
#include "base/encoding.hpp"
#include "base/runtime.hpp"
#include "base/text.hpp"
#include "foundation/http/client.hpp"

namespace tarn {

namespace {

std::string setting_base(const char* name, std::string_view fallback) {
    const char* v = std::getenv(name);
    std::string_view s = v ? trim(v) : std::string_view{};
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    return std::string(s.empty() ? fallback : s);
}

size_t utf8_sequence_length(unsigned char c) {
    if (c < 0x80) return 1;
    if (c >= 0xC2 && c <= 0xDF) return 2;
    if (c >= 0xE0 && c <= 0xEF) return 3;
    if (c >= 0xF0 && c <= 0xF4) return 4;
    return 0;
}

struct FlowTable {
    std::mutex mu;
    std::map<std::string, OAuthFlowPtr> flows;
};

FlowTable& flow_table() {
    static FlowTable t;
    return t;
}

bool is_upper_alnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool is_device_code(std::string_view word) {
    if (word.find('-') == std::string_view::npos) return false;
    auto parts = split(word, '-');
    if (parts.size() < 2) return false;
    for (const auto& p : parts) {
        if (p.size() < 3 || p.size() > 5) return false;
        for (char c : p)
            if (!is_upper_alnum(c)) return false;
    }
    return true;
}

// One waiter at a time per account: holding it is having put the one token into the slot.
using RefreshSlot = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

std::shared_ptr<RefreshSlot> refresh_slot(const std::string& key) {
    static std::mutex mu;
    // Never destroyed: a channel outliving the runtime's context must not be torn down at exit.
    static auto* slots = new std::map<std::string, std::shared_ptr<RefreshSlot>>();
    std::lock_guard lock(mu);
    auto& slot = (*slots)[key];
    if (!slot) slot = std::make_shared<RefreshSlot>(runtime().io().get_executor(), 1);
    return slot;
}

struct SlotRelease {
    std::shared_ptr<RefreshSlot> slot;
    ~SlotRelease() {
        if (slot) slot->try_receive([](boost::system::error_code) {});
    }
};

}  // namespace

asio::awaitable<AccountRefresh> account_refresh_if_due(std::filesystem::path state_dir, std::string id,
                                                       uint64_t margin_ms) {
    auto slot = refresh_slot(state_dir.lexically_normal().string() + "\n" + id);
    co_await slot->async_send(boost::system::error_code{}, asio::use_awaitable);
    SlotRelease release{slot};
    AccountRefresh out;
    // Read after the wait: a refresh that just finished elsewhere has made the account fresh.
    out.account = co_await run_blocking([&] { return backend_account_by_id(state_dir, id); });
    if (!out.account || !account_token_due(*out.account, now_ms(), margin_ms)) co_return out;
    const std::string refresh_token = *out.account->refresh_token;
    auto tokens = co_await anthropic_oauth_refresh(refresh_token);
    if (!tokens) {
        out.error = tokens.error().message;
        co_return out;
    }
    // Only the token members change, on the account as it is now: a rename or a new model made
    // while the exchange ran is kept, and an account deleted meanwhile stays deleted.
    BackendAccount updated;
    auto stored = co_await run_blocking([&] {
        return accounts_change(state_dir, [&](std::vector<BackendAccount>& list) -> Result<void> {
            for (auto& a : list)
                if (a.id == id) {
                    a.access_token = tokens->access_token;
                    a.refresh_token = tokens->refresh_token;
                    a.expires_at = tokens->expires_at;
                    a.updated_at = now_ms();
                    updated = a;
                    return {};
                }
            return fail("account was removed");
        });
    });
    if (!stored) {
        out.error = fmt::format("the refreshed tokens could not be stored: {}", stored.error().message);
        co_return out;
    }
    out.account = std::move(updated);
    out.refreshed = true;
    co_return out;
}

std::string anthropic_oauth_base() { return setting_base("TARN_ANTHROPIC_OAUTH_BASE", "https://console.anthropic.com"); }
std::string anthropic_authorize_url() { return "https://claude.ai/oauth/authorize"; }

OAuthTokens oauth_token_reply_parse(const Json& reply, uint64_t now) {
    OAuthTokens t;
    t.access_token = json_str(reply, "access_token").value_or("");
    t.refresh_token = json_str(reply, "refresh_token").value_or("");
    uint64_t expires_ms = 3'600'000;
    if (reply.is_object())
        if (auto it = reply.find("expires_in"); it != reply.end() && it->is_number_unsigned()) {
            const uint64_t secs = it->get<uint64_t>();
            expires_ms = secs > UINT64_MAX / 1000 ? UINT64_MAX : secs * 1000;
        }
    t.expires_at = now > UINT64_MAX - expires_ms ? UINT64_MAX : now + expires_ms;
    return t;
}

std::string oauth_error_body(std::string_view body, size_t max_bytes) {
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    std::string out;
    size_t i = 0;
    while (i < body.size()) {
        const size_t len = utf8_sequence_length(static_cast<unsigned char>(body[i]));
        std::string_view piece;
        if (len > 0 && i + len <= body.size() && is_valid_utf8(body.substr(i, len))) {
            piece = body.substr(i, len);
            i += len;
        } else {
            piece = kReplacement;
            i += 1;
        }
        if (out.size() + piece.size() > max_bytes) break;
        out += piece;
    }
    return terminal_safe(out);
}

asio::awaitable<Result<OAuthTokens>> anthropic_oauth_refresh(std::string refresh_token) {
    Json body = Json::object();
    body["grant_type"] = "refresh_token";
    body["refresh_token"] = refresh_token;
    body["client_id"] = std::string(kAnthropicOAuthClientId);
    auto r = co_await http_exchange("POST", anthropic_oauth_base() + "/v1/oauth/token", std::nullopt,
                                    json_compact(body), std::string("application/json"));
    if (!r) co_return fail(r.error());
    if (r->status < 200 || r->status > 299)
        co_return failf("Token refresh failed ({}): {}", r->status, oauth_error_body(r->body));
    auto parsed = json_parse(r->body);
    OAuthTokens t = oauth_token_reply_parse(parsed ? *parsed : Json(nullptr), now_ms());
    if (t.refresh_token.empty()) t.refresh_token = refresh_token;
    co_return t;
}

std::string oauth_flow_id() { return hex_lower(random_bytes(16)); }

std::string pkce_verifier() { return base64url_nopad(random_bytes(32)); }

std::string pkce_challenge(std::string_view verifier) {
    const auto digest = sha256(verifier);
    return base64url_nopad(std::span<const uint8_t>(digest));
}

std::string form_urlencode(std::string_view text) {
    std::string out;
    for (unsigned char c : text) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
            c == '.' || c == '_')
            out += char(c);
        else if (c == ' ')
            out += '+';
        else
            out += fmt::format("%{:02X}", c);
    }
    return out;
}

CodexDevicePrompt codex_device_prompt_parse(std::string_view output) {
    CodexDevicePrompt p;
    auto is_sep = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f' || c == '"' || c == '\'' ||
               c == ')' || c == '<' || c == '>';
    };
    for (size_t i = 0; i < output.size() && !p.verification_url;) {
        while (i < output.size() && is_sep(output[i])) ++i;
        size_t j = i;
        while (j < output.size() && !is_sep(output[j])) ++j;
        std::string_view tok = output.substr(i, j - i);
        if (tok.starts_with("http://") || tok.starts_with("https://")) {
            while (!tok.empty() && (tok.back() == '.' || tok.back() == ',')) tok.remove_suffix(1);
            p.verification_url = std::string(tok);
        }
        i = j;
    }
    auto word_char = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    };
    for (size_t i = 0; i < output.size() && !p.user_code;) {
        while (i < output.size() && !word_char(output[i])) ++i;
        size_t j = i;
        while (j < output.size() && word_char(output[j])) ++j;
        std::string_view word = output.substr(i, j - i);
        if (!word.empty() && is_device_code(word)) p.user_code = std::string(word);
        i = j;
    }
    return p;
}

void oauth_flow_insert(OAuthFlowPtr flow) {
    auto& t = flow_table();
    std::lock_guard lock(t.mu);
    const std::string id = flow->id;
    t.flows[id] = std::move(flow);
}

OAuthFlowPtr oauth_flow_get(const std::string& id) {
    auto& t = flow_table();
    std::lock_guard lock(t.mu);
    auto it = t.flows.find(id);
    return it == t.flows.end() ? nullptr : it->second;
}

OAuthFlowPtr oauth_flow_remove(const std::string& id) {
    auto& t = flow_table();
    std::lock_guard lock(t.mu);
    auto it = t.flows.find(id);
    if (it == t.flows.end()) return nullptr;
    OAuthFlowPtr flow = std::move(it->second);
    t.flows.erase(it);
    return flow;
}

void oauth_flow_cancel(const std::string& id) {
    OAuthFlowPtr flow = oauth_flow_remove(id);
    if (!flow) return;
    std::optional<std::filesystem::path> home;
    std::optional<plat::Child> handle;
    {
        std::lock_guard lock(flow->mu);
        flow->state = OAuthFlowState::cancelled;
        if (flow->child) {
            (void)plat::send_signal(*flow->child, SIGTERM);
            handle = plat::Child{flow->child->pid, flow->child->leads_group, {}, {}, {}, flow->child->state};
        }
        home = flow->home;
    }
    if (handle) {
        // A login that ignores SIGTERM, and whatever it started in its group, is killed after a
        // grace; the handle shares the child's state, so a reaped process is never signalled.
        auto timer = std::make_shared<asio::steady_timer>(runtime().io(), kFlowKillGrace);
        timer->async_wait([timer, child = std::move(*handle)](const boost::system::error_code&) mutable {
            (void)plat::send_signal(child, SIGKILL);
        });
    }
    if (home && home->has_parent_path()) {
        std::error_code ec;
        std::filesystem::remove_all(home->parent_path(), ec);
    }
}

void oauth_flows_sweep(uint64_t now) {
    std::vector<std::string> old;
    {
        auto& t = flow_table();
        std::lock_guard lock(t.mu);
        for (const auto& [id, flow] : t.flows) {
            std::lock_guard flock(flow->mu);
            const uint64_t age = now > flow->created_at ? now - flow->created_at : 0;
            if (age > 900'000) old.push_back(id);
        }
    }
    for (const auto& id : old) oauth_flow_cancel(id);
}

}  // namespace tarn
