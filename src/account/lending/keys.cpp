#include "account/lending/keys.hpp"

#include <fmt/format.h>

#include "account/machine/machinenames.hpp"
#include "account/manage.hpp"
#include "account/machine/verbs.hpp"
#include "base/text.hpp"
#include "foundation/credentials/login.hpp"
#include "foundation/http/client.hpp"
#include "foundation/credentials/jwt.hpp"
#include "platform/files.hpp"

namespace tarn::account {

namespace asio = boost::asio;

namespace {

std::string key_state_word(const Json& link) {
    if (json_bool(link, "revoked") == true || json_bool(link, "expired") == true) return "off";
    return "live";
}

// A signed decimal with an optional sign; nothing for anything else.
std::optional<int64_t> key_uses_value(std::string_view text) {
    bool negative = false;
    if (text.starts_with('+') || text.starts_with('-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    auto magnitude = parse_u64_decimal(text);
    if (!magnitude) return std::nullopt;
    if (negative) {
        if (*magnitude > uint64_t(INT64_MAX) + 1) return std::nullopt;
        return int64_t(0 - *magnitude);
    }
    if (*magnitude > uint64_t(INT64_MAX)) return std::nullopt;
    return int64_t(*magnitude);
}

}  // namespace

Json key_mint_request(const std::string& workspace, const FlagMap& flags) {
    Json body = Json::object();
    body["workspace_id"] = workspace;
    body["access"] = "contribute";
    if (auto label = args_value_of(flags, "label"); label && !label->empty()) body["label"] = *label;
    if (auto uses = args_value_of(flags, "uses"))
        if (auto n = key_uses_value(*uses)) body["max_uses"] = *n;
    if (no_agents_requested(flags)) body["agents"] = false;
    return body;
}

std::string key_mint_text(const std::string& server, const std::string& workspace, const Json& reply) {
    const Json* found = json_obj(reply, "link");
    const Json& link = found ? *found : reply;
    std::string out = fmt::format("contribution key for {}:\n", workspace);
    if (auto code = nonblank_member(link, "code")) {
        out += fmt::format("  curl -fsSL {}/install.sh | sh\n  tarn machine start --key {}\n\n", server, *code);
    } else {
        out += "  THE KEY ITSELF IS NOT IN THIS ANSWER — there is nothing to paste.\n"
               "  A key is shown exactly ONCE, here, at mint. It cannot be read back later:\n"
               "  the listing deliberately no longer carries it (#0959), because a listing\n"
               "  that re-displays a credential hands it out again to everyone who can read.\n"
               "  Mint another: tarn machine key mint --label <who it is for>\n\n";
    }
    if (auto label = nonblank_member(link, "label")) out += fmt::format("  they appear as: {}\n", *label);
    out += "  anyone with this key can lend you a computer; it can do nothing else here.\n";
    if (auto id = nonblank_member(link, "link_id"))
        out += fmt::format("  stop it any time: tarn machine key revoke {}\n", *id);
    else
        out += "  to stop it you need its KEY id, which this answer did not carry — find it with `tarn machine key "
               "list`, then: tarn machine key revoke <KEY>\n";
    return out;
}

std::string key_list_text(const std::string& workspace, const Json& reply) {
    std::vector<const Json*> keys;
    if (const Json* links = json_arr(reply, "links")) {
        for (const Json& link : *links)
            if (json_str(link, "access") == "contribute") keys.push_back(&link);
    }
    if (keys.empty())
        return fmt::format("no contribution keys for {} — mint one with `tarn machine key mint`\n", workspace);
    std::string out = fmt::format("{:<22} {:<24} STATE\n", "KEY", "LABEL");
    for (const Json* link : keys) {
        std::string label = json_str(*link, "label").value_or("");
        if (trim_unicode(label).empty()) label = "(no label)";
        out += fmt::format("{:<22} {:<24} {}\n", json_str(*link, "link_id").value_or("?"), label, key_state_word(*link));
    }
    out += "\n  the key VALUE is not shown here and cannot be — it is handed over once, at mint.\n"
           "  Someone new to let in? Mint another. Someone to stop? tarn machine key revoke <KEY>\n";
    return out;
}

asio::awaitable<Result<void>> machine_key(std::vector<std::string> positionals, FlagMap flags) {
    auto creds = credentials_load();
    if (!creds) co_return fail("not logged in — run `tarn login` first");
    std::string server = creds->server;
    while (server.ends_with('/')) server.pop_back();
    std::string workspace = args_value_of(flags, "workspace").value_or("");
    if (workspace.empty()) workspace = jwt_workspace_named(creds->token).value_or("");
    if (workspace.empty()) co_return fail("could not tell which workspace — pass --workspace <ws>");

    const std::string sub = positionals.size() > 1 ? positionals[1] : "list";
    if (sub == "mint" || sub == "new" || sub == "create") {
        const Json body = key_mint_request(workspace, flags);
        auto reply = co_await json_request("POST", server + "/auth/links", creds->token, json_compact(body));
        if (!reply) co_return failf("could not mint a key: {}", reply.error().message);
        plat::print_out(key_mint_text(server, workspace, *reply));
        co_return Result<void>{};
    }
    if (sub == "list" || sub == "ls") {
        Json body = Json::object();
        body["workspace_id"] = workspace;
        auto reply = co_await json_request("POST", server + "/auth/links/list", creds->token, json_compact(body));
        if (!reply) co_return fail(reply.error());
        plat::print_out(key_list_text(workspace, *reply));
        co_return Result<void>{};
    }
    if (sub == "revoke" || sub == "off") {
        if (positionals.size() < 3) co_return fail("usage: tarn machine key revoke <key-id>");
        const std::string& id = positionals[2];
        Json body = Json::object();
        body["workspace_id"] = workspace;
        body["link_id"] = id;
        auto reply = co_await json_request("POST", server + "/auth/links/revoke", creds->token, json_compact(body));
        if (!reply) co_return fail(reply.error());
        plat::print_out(fmt::format("key {} is off\n  {} machine(s) it brought in were unenrolled and can no "
                                    "longer connect\n",
                                    id, json_u64(*reply, "machines_unenrolled").value_or(0)));
        co_return Result<void>{};
    }
    co_return failf("usage: tarn machine key <mint|list|revoke> (got '{}')", sub);
}

}  // namespace tarn::account
