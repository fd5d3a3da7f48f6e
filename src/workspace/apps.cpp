#include "workspace/apps.hpp"

#include <fmt/format.h>

#include "account/manage.hpp"
#include "base/args.hpp"
#include "base/suggest.hpp"
#include "base/text.hpp"
#include "foundation/config.hpp"
#include "platform/files.hpp"
#include "remote/delivery.hpp"
#include "remote/fanout.hpp"
#include "remote/roster.hpp"

namespace tarn::workspace {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kHelp = R"(tarn apps — inspect and share a session's web app

Usage:
  tarn apps list [<session>] [--json]     every app in the session and its visibility
  tarn apps status [<session>] [--json]   did it build, who can reach it, builds used today
  tarn apps open [<session>]              print a URL (a capability link while private)
  tarn apps publish [<session>]           make it reachable by URL alone, by anyone
  tarn apps unpublish [<session>]         return it to private

Options:
  --app <name>   which app (default: the session's own src/index.ts)

An app is a working tree: writing src/index.ts (a Worker-style
`export default { fetch }`) makes it serve — there is no build or deploy step.
A session can hold several: src/index.ts is the default app, apps/<name>/src/index.ts
is another, each with its own URL and its own visibility.
Apps are PRIVATE until published; a private app answers 404 without a link.
Publishing puts the link in the session's Launch Pad; removing it there unpublishes.

<session> is optional inside a session (TARNKIT_SESSION_ID).
)";

constexpr std::string_view kVerbs[] = {"list", "ls", "status", "open", "link", "url", "publish", "unpublish", "private"};

// The name each verb goes by in its usage line.
std::string_view canonical_verb(std::string_view verb) {
    if (verb == "ls") return "list";
    if (verb == "link" || verb == "url") return "open";
    if (verb == "private") return "unpublish";
    return verb;
}

constexpr std::string_view kPrivateWarning =
    "\nThis app is PRIVATE. The URL carries a capability token that expires in 7 days —\n"
    "treat it as a secret. `tarn apps publish` makes it reachable without one.\n";

// One session method on the machine that hosts the session; a reply carrying a text `error` is
// the method's refusal.
asio::awaitable<Result<Json>> apps_call(std::string session, std::string method, Json params) {
    auto cw = co_await remote::creds_and_ws();
    if (!cw) co_return fail(cw.error());
    auto machines = co_await remote::discover_machine_services(cw->creds, cw->workspace);
    if (!machines) co_return fail(machines.error());
    auto host = co_await remote::locate_session_machine(cw->creds, cw->workspace, *machines, session);
    if (!host) co_return fail(host.error());
    auto reply = co_await remote::session_rpc(std::move(cw->creds), std::move(cw->workspace), std::move(*host),
                                              std::move(session), method, std::move(params));
    if (!reply) co_return fail(reply.error());
    if (auto error = json_str(*reply, "error")) co_return failf("apps {}: {}", method, *error);
    co_return std::move(*reply);
}

Result<void> print_open(const Json& reply) {
    auto url = json_str(reply, "url");
    if (!url) {
        std::string why = json_str(reply, "message")
                              .or_else([&] { return json_str(reply, "error"); })
                              .value_or("the machine's file plane is not configured (PUBLIC_URL / FILE_CAP_SECRET)");
        return failf("no link available: {}", why);
    }
    plat::print_out(terminal_safe(*url) + "\n");
    if (json_str(reply, "visibility") != "public") plat::print_err(kPrivateWarning);
    return {};
}

std::string visibility_sentence(std::string_view session, std::string_view app, bool made_public) {
    if (made_public)
        return fmt::format("{} ({}): PUBLIC — anyone with the URL can open it (`tarn apps open` prints it). Its link is "
                           "in the session's Launch Pad; removing it there unpublishes the app.\n",
                           session, app);
    return fmt::format("{} ({}): PRIVATE — the plain URL now 404s and the Launch Pad link is gone. Capability links "
                       "minted earlier keep working until they expire.\n",
                       session, app);
}

asio::awaitable<Result<void>> apps_run(std::vector<std::string> words) {
    ParsedArgs a = parse_cli_args(words);
    const std::string verb = a.positionals.empty() ? "" : a.positionals[0];
    if (args_have_help_flag(words) || verb.empty() || verb == "help") {
        plat::print_out(apps_help_text());
        co_return Result<void>{};
    }
    if (std::ranges::find(kVerbs, verb) == std::end(kVerbs))
        co_return fail(unknown_word_message("apps command", verb, "apps ", kVerbs, "`tarn apps --help`"));
    std::optional<std::string> given;
    if (a.positionals.size() > 1) given = a.positionals[1];
    else if (auto env = env_var("TARNKIT_SESSION_ID"); env && !env->empty()) given = *env;
    const std::string_view name = canonical_verb(verb);
    auto session = apps_usage_error(given, name);
    if (!session) co_return fail(session.error());
    const Json params = apps_params(args_value_of(a.flags, "app"));
    const bool json = args_has_flag(a.flags, "json");

    if (name == "list") {
        // The list covers every app of the session, so no app is named.
        auto reply = co_await apps_call(*session, "appList", Json::object());
        if (!reply) co_return fail(reply.error());
        if (json) account::print_json_pretty(*reply);
        else plat::print_out(apps_list_text(*reply));
    } else if (name == "status") {
        auto reply = co_await apps_call(*session, "appStatus", params);
        if (!reply) co_return fail(reply.error());
        if (json) account::print_json_pretty(*reply);
        else plat::print_out(apps_status_text(*reply));
    } else if (name == "open") {
        auto reply = co_await apps_call(*session, "appLink", params);
        if (!reply) co_return fail(reply.error());
        co_return print_open(*reply);
    } else {
        const bool made_public = name == "publish";
        Json request = params;
        request["visibility"] = made_public ? "public" : "private";
        auto reply = co_await apps_call(*session, "appVisibility", std::move(request));
        if (!reply) co_return fail(reply.error());
        plat::print_out(terminal_safe(
            visibility_sentence(*session, json_str(*reply, "app").value_or("main"), made_public)));
    }
    co_return Result<void>{};
}

}  // namespace

std::string_view apps_help_text() { return kHelp; }

Result<std::string> apps_usage_error(const std::optional<std::string>& session, std::string_view verb) {
    if (session) return *session;
    return failf("usage: tarn apps {} <session-id> (the argument is optional only inside a session, where "
                 "TARNKIT_SESSION_ID is set)",
                 verb);
}

Json apps_params(const std::optional<std::string>& app) {
    Json params = Json::object();
    if (app && !app->empty()) params["app"] = *app;
    return params;
}

std::string apps_list_text(const Json& reply) {
    const Json* apps = json_arr(reply, "apps");
    if (!apps || apps->empty()) return "no apps yet — write src/index.ts, or apps/<name>/src/index.ts for a second one\n";
    // Each field escaped before it is padded, so the columns line up as they show.
    std::string out;
    for (const Json& app : *apps)
        out += fmt::format("{:<16} {:<8} {}\n", terminal_safe(json_str(app, "name").value_or("?")),
                           terminal_safe(json_str(app, "visibility").value_or("private")),
                           terminal_safe(json_str(app, "url").value_or("")));
    return out;
}

std::string apps_status_text(const Json& reply) {
    std::string out = fmt::format("app:        {}\n", json_str(reply, "app").value_or("main"));
    if (json_bool(reply, "ok") == true)
        out += fmt::format("build:      ok ({} bytes)\n", json_u64(reply, "outputBytes").value_or(0));
    else
        out += fmt::format("build:      FAILED in {}\n            {}\n", json_str(reply, "phase").value_or("unknown"),
                           json_str(reply, "error").value_or("no detail"));
    const std::string visibility = json_str(reply, "visibility").value_or("private");
    out += fmt::format("visibility: {}{}\n", visibility,
                       visibility == "public" ? "  (anyone with the URL)"
                                              : "  (404 without a capability link — `tarn apps open` mints one)");
    if (auto builds = json_u64(reply, "buildsToday")) out += fmt::format("builds today: {}\n", *builds);
    return terminal_safe(out);
}

asio::awaitable<Result<void>> apps_command(std::vector<std::string> words) {
    auto done = co_await apps_run(std::move(words));
    // Refusals and call failures quote the session's machine.
    if (!done) co_return fail(terminal_safe(done.error().message));
    co_return done;
}

}  // namespace tarn::workspace
