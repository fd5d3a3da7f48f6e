#include "account/manage.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/clock.hpp"
#include "base/encoding.hpp"
#include "base/text.hpp"
#include "foundation/credentials/jwt.hpp"
#include "foundation/http/url.hpp"
#include "platform/files.hpp"

namespace tarn::account {

namespace {

bool contains(std::string_view text, std::string_view word) { return text.find(word) != std::string_view::npos; }

}  // namespace

asio::awaitable<Result<Credentials>> account_credentials(ParsedWords words) {
    auto creds = co_await credentials_fresh();
    if (!creds) co_return fail(creds.error());
    if (auto server = args_value_of(words.flags, "server"); server && !server->empty()) creds->server = *server;
    co_return std::move(*creds);
}

std::string auth_base(std::string_view server) {
    while (!server.empty() && server.back() == '/') server.remove_suffix(1);
    return std::string(server);
}

asio::awaitable<JsonResult> account_request(std::string method, Credentials creds, std::string path,
                                            std::optional<Json> body) {
    std::string url = auth_base(creds.server) + path;
    // `--server` can point anywhere: the stored credential never crosses the network in the clear.
    if (auto allowed = token_url_check(url, "the account server"); !allowed) co_return fail(allowed.error());
    std::optional<std::string> text;
    if (body) text = json_compact(*body);
    co_return co_await json_request(std::move(method), std::move(url), creds.token, std::move(text));
}

std::string positional_at(const ParsedWords& words, size_t index) {
    return index < words.positionals.size() ? words.positionals[index] : std::string();
}

bool verb_is(std::string_view verb, std::initializer_list<std::string_view> words) {
    return std::ranges::find(words, verb) != words.end();
}

bool opts_has_json(const ParsedWords& words) { return args_has_flag(words.flags, "json"); }

Result<void> print_page(std::string_view text) {
    if (auto written = plat::write_standard_output(text); !written)
        return fail(written.error().context("could not write to standard output"));
    return {};
}

void print_json_pretty(const Json& value) { plat::print_out(json_pretty(value) + "\n"); }

bool is_tunnel_id(std::string_view text) {
    if (!text.starts_with("tl-") || text.size() != 25) return false;
    return std::ranges::all_of(text.substr(3), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string iso_utc(int64_t unix_secs) { return unix_secs < 1 ? "-" : utc_timestamp_at(unix_secs); }

std::optional<Error> roster_agent_refusal(std::string_view token) {
    auto claims = jwt_claims(token);
    if (!claims || json_str(*claims, "typ") != "agent") return std::nullopt;
    return Error(
        "changing the roster needs a USER session, and this credential is a machine (agent) token.\n"
        "Log in as yourself (`tarn login`) on a machine you control, or manage members in the web dashboard.\n"
        "Reading the roster (`members list`) does work with this credential.");
}

Error step_up_explained(const Error& error, std::string_view action) {
    if (!contains(error.message, "step_up_required") && !contains(error.message, "Confirm it's you")) return error;
    return Error(fmt::format("to {} you must have signed in recently (a passkey tap in the last 10 minutes).\n"
                             "Run `tarn login` and try again. — {}",
                             action, error.message));
}

asio::awaitable<JsonResult> roster_post(Credentials creds, std::string verb, Json body) {
    auto reply = co_await account_request("POST", std::move(creds), "/auth/members/" + verb, std::move(body));
    if (reply || !contains(reply.error().message, "step_up_required")) co_return reply;
    RequestError explained(Error(
        "this session is too old to change the roster — sign in again and retry.\n"
        "Changing who is in a workspace grants authority, so it needs a recent human login (reading the roster "
        "does not)."));
    explained.http = std::move(reply.error().http);
    co_return std::unexpected(std::move(explained));
}

asio::awaitable<Result<std::vector<Json>>> list_workspaces(Credentials creds) {
    std::string token = creds.token;
    auto reply = co_await account_request("GET", std::move(creds), "/auth/workspaces");
    if (!reply) {
        const std::string& message = reply.error().message;
        if (contains(message, "401")) {
            auto claims = jwt_claims(token);
            auto typ = claims ? json_str(*claims, "typ") : std::nullopt;
            if (typ && !typ->empty() && *typ != "session")
                co_return failf(
                    "listing workspaces needs a USER session, and this credential is of type '{}' ({}).\n"
                    "That is the server's design, not a broken login: an agent/machine token authorises ONE "
                    "workspace, so it cannot enumerate what a person belongs to.\n"
                    "  • what THIS computer serves:   tarn workspaces\n"
                    "  • which one commands act on:   tarn workspace current\n"
                    "  • the full account list:       run `tarn login` on your own machine, or use the web dashboard",
                    *typ, message);
        }
        co_return fail(Error(reply.error()));
    }
    std::vector<Json> out;
    if (const Json* list = json_arr(*reply, "workspaces")) out.assign(list->begin(), list->end());
    co_return out;
}

std::string wipe_report_text(const Json& report) {
    std::string out;
    if (const Json* classes = json_arr(report, "classes")) {
        for (const Json& entry : *classes) {
            out += fmt::format("  {:<14} {}  ({} removed, coverage: {})\n", json_str(entry, "class").value_or("?"),
                               json_str(entry, "status").value_or("?"), json_u64(entry, "deleted").value_or(0),
                               json_str(entry, "coverage").value_or("?"));
            if (auto note = json_str(entry, "note")) out += fmt::format("                 ↳ {}\n", *note);
        }
    }
    if (json_bool(report, "complete") == true) out += "\ndeleted — every data class completed.\n";
    return out;
}

Result<void> wipe_report_check(const Json* report, bool quiet) {
    if (!report) return fail("the server returned no wipe report — cannot confirm what was deleted");
    if (!quiet) plat::print_out(wipe_report_text(*report));
    if (json_bool(*report, "complete") == true) return {};
    std::vector<std::string> unconfirmed;
    if (const Json* classes = json_arr(*report, "classes")) {
        for (const Json& entry : *classes) {
            auto name = json_str(entry, "class");
            if (name && json_str(entry, "status") != "complete") unconfirmed.push_back(*name);
        }
    }
    return failf("deleted, but this could NOT be confirmed erased: {}. See the per-class report above.",
                 fmt::join(unconfirmed, ", "));
}

}  // namespace tarn::account
