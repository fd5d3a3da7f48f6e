#include "account/tunnel/records.hpp"

#include <array>

#include <fmt/format.h>

#include "account/help.hpp"
#include "account/manage.hpp"
#include "account/tunnel/doctor.hpp"
#include "base/text.hpp"
#include "platform/files.hpp"

namespace tarn::account {

namespace {

constexpr std::array<std::string_view, 3> kTunnelBooleans = {"json", "yes", "revoke-dead"};

std::string tunnel_str_or(const Json& obj, std::string_view key, std::string_view fallback) {
    return json_str(obj, key).value_or(std::string(fallback));
}

bool has_pinned(const Json& row) { return json_bool(row, "pinned").has_value(); }

std::string retained_cell(const Json& row) {
    if (is_tunnel_id(tunnel_str_or(row, "tunnel_id", ""))) return "n/a (secret)";
    return json_bool(row, "pinned") == true ? "RETAINED" : "moves";
}

asio::awaitable<Result<void>> tunnel_list(ParsedWords words) {
    const bool json = opts_has_json(words);
    auto creds = co_await account_credentials(std::move(words));
    if (!creds) co_return fail(creds.error());
    auto rows = co_await fetch_tunnel_rows(std::move(*creds));
    if (!rows) co_return fail(rows.error());
    if (json) print_json_pretty(Json(*rows));
    else plat::print_out(tunnel_list_text(*rows));
    co_return Result<void>{};
}

asio::awaitable<Result<void>> tunnel_revoke(ParsedWords words) {
    const bool json = opts_has_json(words);
    const bool yes = args_has_flag(words.flags, "yes");
    auto creds = co_await account_credentials(words);
    if (!creds) co_return fail(creds.error());
    auto id = tunnel_id_argument(words, "revoke");
    if (!id) co_return fail(id.error());
    if (is_tunnel_id(*id) && !yes)
        co_return failf(
            "{0} is an UNLISTED url: its label IS the capability that gates it, so revoking it cannot be undone — "
            "re-publishing the mount mints a DIFFERENT secret and every link you have already shared stops working.\n"
            "A named URL would come back on re-publish; this one will not.\n"
            "If that is what you mean:  tarn tunnel revoke {0} --yes",
            *id);
    auto reply = co_await revoke_tunnel(std::move(*creds), *id);
    if (!reply) co_return fail(reply.error());
    if (json) print_json_pretty(*reply);
    else if (auto revoked = json_str(*reply, "revoked"))
        plat::print_out(fmt::format("{}: REVOKED — that URL now answers 410 and is not routed to anything\n", *revoked));
    else
        plat::print_out(fmt::format(
            "{}: the server accepted the revoke but did not name it back — check `tarn tunnel list`\n", *id));
    co_return Result<void>{};
}

}  // namespace

ParsedWords tunnel_words(const std::vector<std::string>& words) { return cli_args_parse(words, kTunnelBooleans); }

std::string tunnel_state_word(const Json& row) { return json_bool(row, "revoked") == true ? "retired" : "live"; }

std::string tunnel_access_cell(const Json& row) {
    std::string access(trim(tunnel_str_or(row, "access", "")));
    return access.empty() ? "not recorded" : access;
}

std::vector<std::string> tunnels_that_will_move(const std::vector<Json>& rows) {
    std::vector<std::string> out;
    for (const Json& row : rows) {
        std::string id = tunnel_str_or(row, "tunnel_id", "");
        if (tunnel_state_word(row) == "live" && !id.empty() && !is_tunnel_id(id) && json_bool(row, "pinned") != true)
            out.push_back(std::move(id));
    }
    return out;
}

std::vector<Json> live_tunnel_rows(const std::vector<Json>& rows) {
    std::vector<Json> out;
    for (const Json& row : rows)
        if (json_bool(row, "revoked") != true) out.push_back(row);
    return out;
}

Result<std::string> tunnel_id_argument(const ParsedWords& words, std::string_view verb) {
    if (words.positionals.size() >= 2) return words.positionals[1];
    if (auto v = args_value_of(words.flags, "tunnel")) return *v;
    if (auto v = args_value_of(words.flags, "tunnel-id")) return *v;
    return failf("usage: tarn tunnel {} <tunnel-id>\n(the ids are in `tarn tunnel list`)", verb);
}

std::string tunnel_list_text(const std::vector<Json>& rows) {
    if (rows.empty()) return "no tunnels on this account\npublish one with: tarn expose <port> --name <n>\n";
    std::vector<std::vector<std::string>> table{{"TUNNEL ID", "NAME", "URL", "STATE", "RETAINED", "ACCESS"}};
    std::vector<std::string> unrecorded;
    bool any_pinned = false;
    for (const Json& row : rows) {
        table.push_back({tunnel_str_or(row, "tunnel_id", "?"), tunnel_str_or(row, "name", "?"), tunnel_str_or(row, "host", "?"),
                         tunnel_state_word(row), retained_cell(row), tunnel_access_cell(row)});
        if (table.back()[5] == "not recorded") unrecorded.push_back(table.back()[0]);
        any_pinned = any_pinned || has_pinned(row);
    }
    std::string out = render_table(table);
    if (!unrecorded.empty()) {
        out += "\nThese URLs have NO RECORDED access tier, so this table cannot say whether a visitor is checked:\n";
        for (const std::string& id : unrecorded) out += fmt::format("  {}\n", id);
        out +=
            "  The mount is still enforcing whatever it was published with — it is the RECORD that is\n"
            "  silent, not the door. Re-publish the mount to have the tier recorded.\n";
    }
    if (!any_pinned)
        return out + "\n! This server is too old to say which URLs are retained — every RETAINED cell above is a "
                     "guess.\n";
    auto moving = tunnels_that_will_move(rows);
    if (!moving.empty()) {
        out += "\nThese URLs are live and will MOVE when their mount is next taken down:\n";
        for (const std::string& id : moving) out += fmt::format("  {0}   keep it with:  tarn tunnel retain {0}\n", id);
    }
    return out;
}

asio::awaitable<Result<std::vector<Json>>> fetch_tunnel_rows(Credentials creds) {
    auto reply = co_await account_request("GET", std::move(creds), "/auth/tunnels");
    if (!reply) co_return fail(Error(reply.error()));
    std::vector<Json> rows;
    if (const Json* list = json_arr(*reply, "tunnels")) rows.assign(list->begin(), list->end());
    co_return rows;
}

asio::awaitable<Result<Json>> revoke_tunnel(Credentials creds, std::string tunnel_id) {
    Json body = Json::object();
    body["tunnel_id"] = std::move(tunnel_id);
    auto reply = co_await account_request("POST", std::move(creds), "/auth/tunnels/revoke", std::move(body));
    if (!reply) co_return fail(Error(reply.error()));
    co_return std::move(*reply);
}

asio::awaitable<Result<void>> tunnel_retain(ParsedWords words, bool retain) {
    const std::string_view verb = retain ? "retain" : "release";
    const bool json = opts_has_json(words);
    auto creds = co_await account_credentials(words);
    if (!creds) co_return fail(creds.error());
    auto id = tunnel_id_argument(words, verb);
    if (!id) co_return fail(id.error());
    if (is_tunnel_id(*id))
        co_return failf(
            "{} is an UNLISTED url — its label IS the capability that gates it, not a name, so it cannot be "
            "retained. Publish the mount as --public if you want a URL you can keep.",
            *id);
    Json body = Json::object();
    body["tunnel_id"] = *id;
    body["retain"] = retain;
    auto reply = co_await account_request("POST", std::move(*creds), "/auth/tunnels/retain", std::move(body));
    if (!reply) co_return fail(Error(reply.error()));
    if (json) {
        print_json_pretty(*reply);
        co_return Result<void>{};
    }
    const std::string name = tunnel_str_or(*reply, "name", "?");
    auto pinned = json_bool(*reply, "pinned");
    if (!pinned)
        co_return failf(
            "{}: the server did not say whether it is retained (no `pinned` in its answer) — it is probably too old "
            "for `tunnel {}`. Nothing here confirms the change.",
            *id, verb);
    if (*pinned) plat::print_out(fmt::format("{0} ({1}): RETAINED — re-publishing '{1}' reuses this URL\n", *id, name));
    else plat::print_out(fmt::format("{0} ({1}): released — the next publish of '{1}' mints a fresh URL\n", *id, name));
    co_return Result<void>{};
}

asio::awaitable<Result<uint32_t>> tunnel_command(std::vector<std::string> rest) {
    ParsedWords words = tunnel_words(rest);
    const std::string verb = words.positionals.empty() ? "" : words.positionals[0];
    Result<void> done;
    if (verb.empty() || verb == "help" || verb == "-h") {
        plat::print_out(tunnel_help());
        co_return 0u;
    }
    if (verb == "list" || verb == "ls") done = co_await tunnel_list(std::move(words));
    else if (verb == "doctor" || verb == "health" || verb == "check") co_return co_await tunnel_doctor(std::move(words));
    else if (verb == "revoke" || verb == "delete" || verb == "rm") done = co_await tunnel_revoke(std::move(words));
    else if (verb == "retain" || verb == "keep" || verb == "pin") done = co_await tunnel_retain(std::move(words), true);
    else if (verb == "release" || verb == "unpin" || verb == "unretain")
        done = co_await tunnel_retain(std::move(words), false);
    else co_return failf("usage: tarn tunnel <list|retain|release> (got '{}')", verb);
    if (!done) co_return fail(done.error());
    co_return 0u;
}

}  // namespace tarn::account
