#include "account/login/identity.hpp"

#include <fmt/format.h>

#include "account/help.hpp"
#include "account/manage.hpp"
#include "base/clock.hpp"
#include "base/text.hpp"
#include "foundation/credentials/jwt.hpp"
#include "platform/files.hpp"

namespace tarn::account {

namespace {

std::string first_positional(const ParsedWords& words) {
    return words.positionals.empty() ? std::string() : words.positionals.front();
}

}  // namespace

Identity identity_of(std::string_view token) {
    Identity id;
    if (auto claims = jwt_claims(token)) {
        id.user_id = json_str(*claims, "sub");
        id.typ = json_str(*claims, "typ");
        id.exp = json_i64(*claims, "exp");
    }
    return id;
}

Json whoami_json(const Identity& id, std::string_view server, const std::vector<Json>& workspaces, int64_t now_secs) {
    Json session = Json::object();
    session["typ"] = json_or_null(id.typ);
    session["exp"] = json_or_null(id.exp);
    session["expired"] = id.exp ? Json(now_secs >= *id.exp) : Json(nullptr);
    Json out = Json::object();
    out["user_id"] = json_or_null(id.user_id);
    out["server"] = server;
    out["session"] = std::move(session);
    out["workspaces"] = Json(workspaces);
    out["note"] = "email is not available via the session token; configure credentials with `login`/`logout`";
    return out;
}

std::string whoami_text(const Identity& id, std::string_view server, const std::vector<Json>& workspaces,
                        int64_t now_secs) {
    std::string session = "unknown (token is not a JWT)";
    if (id.typ && id.exp)
        session = now_secs < *id.exp ? fmt::format("{} (expires {})", *id.typ, iso_utc(*id.exp))
                                     : fmt::format("{} (EXPIRED {})", *id.typ, iso_utc(*id.exp));
    std::string out = fmt::format("User:       {}\n", id.user_id.value_or("(unknown — session token is not a JWT)"));
    out += fmt::format("Server:     {}\n", server);
    out += fmt::format("Session:    {}\n", session);
    out += fmt::format("Workspaces: {}\n", workspaces.size());
    for (const Json& w : workspaces)
        out += fmt::format("  {}  {}\n", json_str(w, "workspace_id").value_or(""), json_str(w, "name").value_or(""));
    out += "Note: email is not carried by the session token; use `login`/`logout` to set credentials.\n";
    return out;
}

asio::awaitable<Result<void>> whoami_command(ParsedWords words) {
    const bool json = opts_has_json(words);
    auto creds = co_await account_credentials(std::move(words));
    if (!creds) co_return fail(creds.error());
    Identity id = identity_of(creds->token);
    // The listing is a courtesy: without it the report still says whose credential this is.
    auto listed = co_await list_workspaces(*creds);
    std::vector<Json> workspaces = listed ? std::move(*listed) : std::vector<Json>{};
    const int64_t now = unix_now_secs();
    if (json)
        print_json_pretty(whoami_json(id, creds->server, workspaces, now));
    else
        plat::print_out(whoami_text(id, creds->server, workspaces, now));
    co_return Result<void>{};
}

asio::awaitable<Result<void>> whoami_cli(std::vector<std::string> rest) {
    co_return co_await whoami_command(cli_args_split(rest));
}

asio::awaitable<Result<void>> user_command(std::vector<std::string> rest) {
    ParsedWords words = cli_args_split(rest);
    std::string verb = first_positional(words);
    if (args_has_flag(words.flags, "help") || verb == "help" || verb == "-h") {
        if (auto written = plat::write_standard_output(user_help()); !written)
            co_return fail(written.error().context("could not write to standard output"));
        co_return Result<void>{};
    }
    if (verb.empty() || verb == "show" || verb == "info" || verb == "whoami")
        co_return co_await whoami_command(std::move(words));
    co_return failf("usage: tarn user <show> (got '{}'); configure with `login`/`logout`", verb);
}

asio::awaitable<Result<void>> account_command(std::vector<std::string> rest) {
    ParsedWords words = cli_args_split(rest);
    std::string verb = first_positional(words);
    if (verb != "delete" && verb != "destroy")
        co_return failf("usage: tarn account delete --confirm <your-email> (got '{}')", verb);
    const bool json = opts_has_json(words);
    std::string confirm(trim(args_value_of(words.flags, "confirm").value_or("")));
    auto creds = co_await account_credentials(std::move(words));
    if (!creds) co_return fail(creds.error());
    if (confirm.empty())
        co_return fail(
            "this permanently deletes your account and EVERY workspace you own — sessions, chats, documents, "
            "artifacts, files, passkeys, tokens and tunnels. There is no undo.\n"
            "Re-run with:  tarn account delete --confirm <your-email-address>");
    Json body = Json::object();
    body["confirm"] = confirm;
    auto reply = co_await account_request("POST", std::move(*creds), "/auth/account/delete", std::move(body));
    if (!reply) co_return fail(step_up_explained(reply.error(), "delete your account"));
    if (json) print_json_pretty(*reply);
    co_return wipe_report_check(json_obj(*reply, "report"), json);
}

}  // namespace tarn::account
