/*
 * Separates the flags of one `tarn org` call from its positional words and picks a handler by the
 * first positional. The list of organizations and the view of one are answered here from the mesh;
 * llm, policy, mount and mounts go to their own handlers, which receive the parsed flags. Verbs
 * that would change membership get a fixed refusal and send no request. Failures are returned as
 * results for the caller to print.
 */
#include "workspace/org/command.hpp"

#include <fmt/format.h>

#include "account/manage.hpp"
#include "base/args.hpp"
#include "base/text.hpp"
#include "platform/files.hpp"
#include "workspace/org/access.hpp"
#include "workspace/org/columns.hpp"
#include "workspace/org/llm.hpp"
#include "workspace/org/mount.hpp"
#include "workspace/org/policy.hpp"

namespace tarn::workspace {

namespace asio = boost::asio;

namespace {

// org_help formats this text, so the single {} receives the console endpoint and any literal brace
// added here would have to be doubled.
constexpr std::string_view kOrgHelp = R"(tarn org — organizations, and which of them an LLM mount is reserved for

INSPECT (asks the mesh, with your `tarn login` credential)
  tarn org list [--json]              organizations you are a member of
  tarn org show <slug> [--json]       one organization

WHAT AN ORGANIZATION HOLDS — every kind, one spelling (docs/design/org-mounts.md)
  tarn org mounts --org <slug>        every kind, and the state of each
  tarn org mount llm <mount> --org <slug>        reserve an inference account
  tarn org mount guardian <backend> --org <slug> who decides its guarded channels
  tarn org unmount <kind> [<ref>]
  tarn org mount help                 incl. host · collection · sso, and why each is
                                      not mountable from here

CONFIGURE LLM ACCESS (asks the CONSOLE, with its ADMIN_TOKEN — a different credential)
  tarn org llm list [--json]          every mount, and who may use it
  tarn org llm bind <mount> --org <slug>
  tarn org llm unbind <mount>         ⚠ opens the mount to EVERYONE

CONFIGURE WHAT AN ORG DECIDES FOR ITS MEMBERS (the CONSOLE again — issue #0335)
  tarn org policy list [--org <slug>] every organization's inference policy
  tarn org policy set-default --org <slug> --runtime <runtime> --mount <mount>
  tarn org policy set-guardian --org <slug> --backend <backend>
  tarn org policy set-prefix --org <slug> --file <path>
  tarn org policy --help              the clear-* verbs and the rest

  --console <url>       default {}, or TARN_CONSOLE_URL
  --admin-token <tok>   or CONSOLE_ADMIN_TOKEN

CHANGING WHO IS IN AN ORGANIZATION is not here — it needs a passkey step-up, so it is done
in the app under Settings -> Organizations. `tarn org member …` explains why.
)";

constexpr std::string_view kMembershipRefusal =
    R"(`tarn org {}` does not exist, and will not: changing who is in an organization is gated on a PASSKEY STEP-UP (`requireFreshSession` in server/src/auth-agent), which a daemon's agent token cannot perform. That is deliberate — org membership makes somebody match `org:<slug>` in other people's permissions maps, so it is a decision about a person and belongs to a human.

Do it in the app: Settings -> Organizations -> the org -> "Invite someone" (by email or @handle).
⚠ INVITE-AND-ACCEPT: the invitee has to say yes. An owner cannot simply add them, so do not
report access as granted until the roster shows them as a MEMBER rather than as invited.

Then come back here for the parts an agent owns:
  tarn org list                                 which organizations you are in
  tarn org llm list                             which mount each organization may use
  tarn org llm bind <mount> --org <slug>        reserve a mount for an organization)";

// The name column: `display_name`, or `displayName` only when the row has no `display_name` at all;
// a member taken that is not a string gives the slug.
std::string row_name(const Json& row, const std::string& slug) {
    // The caller has checked that the row is an object. With "display_name": null and
    // "displayName": "Blue", the first key is still chosen and the slug is printed.
    const char* key = row.contains("display_name") ? "display_name" : "displayName";
    if (row.contains(key) && row[key].is_string()) return row[key].get<std::string>();
    return slug;
}

std::string orgs_text(const Json& orgs) {
    if (orgs.empty())
        return "you are not a member of any organization\n"
               "an organization is created in the app, under Settings -> Organizations\n";
    std::string text;
    for (const Json& row : orgs) {
        std::string slug = org_text(row, "slug").value_or("?");
        // A row that is not an object has no slug either, so it shows ? for both slug and name,
        // with the role member, instead of failing the whole list.
        std::string name = row.is_object() ? row_name(row, slug) : slug;
        std::string role = org_text(row, "role").value_or("member");
        // Escaping comes before padding, so the 24 columns are counted on the text that is really
        // printed.
        text += fmt::format("{} {}  ({})\n", org_pad(terminal_safe(slug), 24), terminal_safe(name), terminal_safe(role));
    }
    return text;
}

// Borrows the flags from org_command, whose coroutine frame owns them and stays alive while it
// awaits this one.
asio::awaitable<Result<void>> org_list(const FlagMap& flags) {
    auto reply = co_await org_auth_post("orgs/list", Json::object());
    if (!reply) co_return fail(reply.error());
    org_print_rows("orgs", org_array(*reply, "orgs"), flags, orgs_text);
    co_return Result<void>{};
}

asio::awaitable<Result<void>> org_show(const std::vector<std::string>& args, const FlagMap& flags) {
    std::string slug = args.size() > 1 ? args[1] : "";
    if (slug.empty()) co_return fail("usage: tarn org show <slug>");
    Json body = Json::object();
    body["slug"] = slug;
    auto reply = co_await org_auth_post("orgs/get", body);
    if (!reply) co_return fail(reply.error());
    if (org_has_flag(flags, "json")) {
        org_print_compact(*reply);
        co_return Result<void>{};
    }
    // Pretty JSON escapes every control character, so the server's text cannot act on the terminal.
    account::print_json_pretty(reply->contains("org") ? (*reply)["org"] : *reply);
    co_return Result<void>{};
}

}  // namespace

std::string_view org_help() {
    // Built on the first call and kept until the process ends, which is what lets the function
    // return a view. The language runs this initialization once even when several threads reach it
    // together.
    static const std::string text = fmt::format(fmt::runtime(kOrgHelp), console_default_endpoint());
    return text;
}

asio::awaitable<Result<void>> org_command(std::vector<std::string> words) {
    // Runs before parsing and before any request, to keep the time the token is visible short. The
    // words are a separate copy, so the flag can still be read from them.
    org_blank_admin_token_arguments();
    ParsedArgs parsed = parse_cli_words(words);
    const FlagMap& flags = parsed.flags;
    const std::vector<std::string>& args = parsed.positionals;
    const std::string verb = args.empty() ? "" : args[0];
    // With no words, begin() + 1 would step past the end, so both bounds become end() and rest is
    // empty.
    const std::vector<std::string> rest(args.empty() ? args.end() : args.begin() + 1, args.end());

    if (org_word_in(verb, {"list", "ls"})) co_return co_await org_list(flags);
    // org_show gets args with the verb still in front, so its slug is args[1]; the llm, policy and
    // mount handlers get rest, which starts after the verb.
    if (org_word_in(verb, {"show", "get"})) co_return co_await org_show(args, flags);
    if (verb == "llm") co_return co_await org_llm_command(rest, flags);
    if (verb == "policy") co_return co_await org_policy_command(rest, flags);
    if (verb == "mount" || verb == "unmount") co_return co_await org_mount_command(verb == "mount", rest, flags);
    if (verb == "mounts") co_return co_await org_mounts_view(flags);
    // bind and unbind are caught here too: without llm in front they get the membership text,
    // which names `tarn org llm bind`.
    if (org_word_in(verb, {"create", "member", "members", "invite", "add-member", "remove-member", "bind", "unbind"}))
        co_return fail(fmt::format(fmt::runtime(kMembershipRefusal), terminal_safe(verb)));
    if (org_word_in(verb, {"", "help", "--help", "-h"})) co_return account::print_page(org_help());
    co_return fail(fmt::format("unknown command `tarn org {}`.\n\n{}", terminal_safe(verb), org_help()));
}

}  // namespace tarn::workspace
