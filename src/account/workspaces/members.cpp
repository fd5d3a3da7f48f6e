#include "account/workspaces/members.hpp"

#include <fmt/format.h>

#include "account/help.hpp"
#include "account/manage.hpp"
#include "base/text.hpp"
#include "foundation/credentials/jwt.hpp"
#include "platform/files.hpp"

namespace tarn::account {

namespace {

// Whether the server refused with this status. Judged by the status itself: a message that merely
// contains the digits ("body over 4096 bytes") is not a conflict or a missing record.
bool refused_with(const RequestError& error, uint16_t status) { return error.http && error.http->status == status; }

// The roster's workspace: the flag, else the one the credential names.
Result<std::string> members_workspace(const ParsedWords& words, std::string_view token) {
    if (auto flag = flag_or_default(words, "workspace", ""); !flag.empty()) return flag;
    if (auto named = jwt_workspace_named(token)) return *named;
    return fail("no workspace: pass -w <workspace-id> (your credential does not name one)");
}

// The member's address: the operand after the verb, else `--email`, trimmed.
Result<std::string> member_email_arg(const ParsedWords& words) {
    std::string address = words.positionals.size() >= 2 ? words.positionals[1]
                                                        : args_value_of(words.flags, "email").value_or("");
    address = std::string(trim(address));
    if (address.empty()) return fail("an email is required");
    return address;
}

// What a roster change needs before it is sent: a person's credential, the workspace and the address.
struct RosterChange {
    Credentials creds;
    std::string workspace;
    std::string address;
};

asio::awaitable<Result<RosterChange>> roster_change(const ParsedWords& words) {
    auto creds = co_await account_credentials(words);
    if (!creds) co_return fail(creds.error());
    if (auto refused = roster_agent_refusal(creds->token)) co_return fail(std::move(*refused));
    auto workspace = members_workspace(words, creds->token);
    if (!workspace) co_return fail(workspace.error());
    auto address = member_email_arg(words);
    if (!address) co_return fail(address.error());
    co_return RosterChange{std::move(*creds), std::move(*workspace), std::move(*address)};
}

// A text member of a server answer, made safe to print: names and labels here were typed by other
// people, so a control sequence in one must reach the terminal as text.
std::string safe_text_or(const Json& j, std::string_view key, std::string_view fallback) {
    return terminal_safe(json_str(j, key).value_or(std::string(fallback)));
}

// The elements of an array member; none when it is absent or not an array.
std::vector<Json> array_items(const Json& j, std::string_view key) {
    const Json* list = json_arr(j, key);
    return list ? std::vector<Json>(list->begin(), list->end()) : std::vector<Json>{};
}

}  // namespace

asio::awaitable<Result<void>> members_list(ParsedWords words) {
    auto creds = co_await account_credentials(words);
    if (!creds) co_return fail(creds.error());
    auto workspace = members_workspace(words, creds->token);
    if (!workspace) co_return fail(workspace.error());
    Json body = Json::object();
    body["workspace_id"] = *workspace;
    auto reply = co_await roster_post(std::move(*creds), "list", std::move(body));
    if (!reply) co_return fail(reply.error());
    if (opts_has_json(words)) {
        print_json_pretty(*reply);
        co_return Result<void>{};
    }
    std::vector<std::vector<std::string>> rows = {{"EMAIL", "ROLE", "STATUS"}};
    for (auto [key, status] : {std::pair{"members", "member"}, std::pair{"invites", "invited"}})
        for (const Json& entry : array_items(*reply, key))
            rows.push_back({safe_text_or(entry, "email", "(unknown)"), safe_text_or(entry, "role", "-"), status});
    plat::print_out(rows.size() == 1 ? fmt::format("no members in {}\n", *workspace) : render_table(rows));
    co_return Result<void>{};
}

asio::awaitable<Result<void>> members_add(ParsedWords words) {
    auto change = co_await roster_change(words);
    if (!change) co_return fail(change.error());
    std::string role = flag_or_default(words, "role", "member");
    const bool by_handle = change->address.starts_with('@');
    Json body = Json::object();
    body["workspace_id"] = change->workspace;
    if (by_handle)
        body["handle"] = change->address.substr(1);
    else
        body["email"] = change->address;
    body["role"] = role;
    auto reply = co_await roster_post(change->creds, "add", std::move(body));
    if (!reply) {
        if (by_handle && refused_with(reply.error(), 404))
            co_return failf("no account with handle @{}", change->address.substr(1));
        co_return fail(reply.error());
    }
    if (opts_has_json(words))
        print_json_pretty(*reply);
    else if (json_bool(*reply, "pending") == true)
        plat::print_out(fmt::format("invited {} as {} — they join {} once they accept\n", change->address, role,
                                    change->workspace));
    else
        plat::print_out(fmt::format("added {} to {} as {}\n", change->address, change->workspace, role));
    co_return Result<void>{};
}

asio::awaitable<Result<void>> members_role(ParsedWords words) {
    auto change = co_await roster_change(words);
    if (!change) co_return fail(change.error());
    // The role word is the server's to judge; it is sent as given.
    std::string role = words.positionals.size() >= 3 ? words.positionals[2]
                                                     : args_value_of(words.flags, "role").value_or("");
    if (role.empty()) co_return fail("usage: tarn workspace members role <email> <owner|admin|member|viewer>");
    Json body = Json::object();
    body["workspace_id"] = change->workspace;
    body["email"] = change->address;
    body["role"] = role;
    auto reply = co_await roster_post(change->creds, "update", std::move(body));
    if (!reply) co_return fail(reply.error());
    if (opts_has_json(words))
        print_json_pretty(*reply);
    else
        plat::print_out(fmt::format("{} is now {} in {}\n", change->address, role, change->workspace));
    co_return Result<void>{};
}

asio::awaitable<Result<void>> members_remove(ParsedWords words) {
    auto change = co_await roster_change(words);
    if (!change) co_return fail(change.error());
    Json body = Json::object();
    body["workspace_id"] = change->workspace;
    body["email"] = change->address;
    auto reply = co_await roster_post(change->creds, "remove", std::move(body));
    if (!reply) co_return fail(reply.error());
    if (opts_has_json(words))
        print_json_pretty(*reply);
    else if (reply->is_object() && reply->contains("removed_invite"))
        plat::print_out(fmt::format("withdrew the invite for {} in {}\n", change->address, change->workspace));
    else
        plat::print_out(fmt::format("removed {} from {} — their tokens are revoked and live connections closed\n",
                                    change->address, change->workspace));
    co_return Result<void>{};
}

asio::awaitable<Result<void>> members_command(ParsedWords words) {
    std::string verb = positional_at(words, 0);
    if (verb_is(verb, {"list", "ls"})) co_return co_await members_list(std::move(words));
    if (verb_is(verb, {"add", "invite"})) co_return co_await members_add(std::move(words));
    if (verb_is(verb, {"role", "update"})) co_return co_await members_role(std::move(words));
    if (verb_is(verb, {"remove", "rm", "leave"})) co_return co_await members_remove(std::move(words));
    if (verb_is(verb, {"", "help", "-h"})) co_return print_page(members_help());
    co_return failf("usage: tarn workspace members <list|add|role|remove> (got '{}')", verb);
}

asio::awaitable<Result<void>> invitation_command(std::vector<std::string> rest) {
    ParsedWords words = cli_args_split(rest);
    std::string verb = positional_at(words, 0);
    if (verb_is(verb, {"", "help", "-h"}) || args_has_flag(words.flags, "help"))
        co_return print_page(invitation_help());
    const bool accept = verb_is(verb, {"accept", "yes"});
    if (!accept && !verb_is(verb, {"decline", "reject", "no"}))
        co_return failf("usage: tarn invitation <accept|decline> <workspace-id> (got '{}')", verb);
    auto creds = co_await account_credentials(words);
    if (!creds) co_return fail(creds.error());
    if (auto refused = roster_agent_refusal(creds->token)) co_return fail(std::move(*refused));
    std::string workspace = words.positionals.size() >= 2 ? words.positionals[1]
                                                          : args_value_of(words.flags, "workspace").value_or("");
    if (workspace.empty()) co_return fail("usage: tarn invitation <accept|decline> <workspace-id>");
    Json body = Json::object();
    body["workspace_id"] = workspace;
    body["accept"] = accept;
    auto reply = co_await account_request("POST", std::move(*creds), "/auth/invitations/respond", std::move(body));
    if (!reply) {
        if (refused_with(reply.error(), 404))
            co_return failf("no invitation to {} for your account (it may have expired or been withdrawn)", workspace);
        co_return fail(reply.error());
    }
    if (opts_has_json(words))
        print_json_pretty(*reply);
    else if (accept)
        plat::print_out(fmt::format("joined {} as {}\n", workspace, safe_text_or(*reply, "role", "member")));
    else
        plat::print_out(fmt::format("declined {}\n", workspace));
    co_return Result<void>{};
}

std::string host_allowance(const Json& host) {
    std::string role = safe_text_or(host, "role", "-");
    const Json* caps = json_obj(host, "capabilities");
    const bool can_create = caps && json_bool(*caps, "canCreateMachine") == true;
    if (role == "none") return can_create ? "create your own machine here" : "nothing (grant is empty)";
    if (role == "-") return can_create ? "create your own machine here" : "-";
    return can_create ? role + " + create your own machine" : role;
}

std::string shared_text(const Json& answer) {
    std::vector<Json> invitations = array_items(answer, "invitations");
    std::vector<Json> workspaces = array_items(answer, "workspaces");
    std::vector<Json> hosts = array_items(answer, "hosts");
    std::string out;
    if (!invitations.empty()) {
        out += "Invitations — awaiting your reply:\n";
        for (const Json& inv : invitations)
            out += fmt::format("  {}  ({})  as {}  from {}\n", safe_text_or(inv, "name", "-"),
                               safe_text_or(inv, "workspace_id", "-"), safe_text_or(inv, "role", "-"),
                               safe_text_or(inv, "invited_by", "someone"));
        out += "  -> tarn invitation accept <workspace-id>   |   tarn invitation decline <workspace-id>\n\n";
    }
    if (!workspaces.empty()) {
        std::vector<std::vector<std::string>> rows = {{"WORKSPACE", "NAME", "ROLE"}};
        for (const Json& ws : workspaces)
            rows.push_back({safe_text_or(ws, "workspace_id", ""), safe_text_or(ws, "name", ""), safe_text_or(ws, "role", "-")});
        out += "Workspaces you belong to:\n" + render_table(rows);
    }
    if (!hosts.empty()) {
        std::vector<std::vector<std::string>> rows = {{"ID", "LABEL", "YOU CAN", "FROM", "WORKSPACE"}};
        for (const Json& host : hosts)
            rows.push_back({safe_text_or(host, "id", ""), safe_text_or(host, "label", "-"), host_allowance(host),
                            safe_text_or(host, "shared_by", "-"), safe_text_or(host, "workspace", "-")});
        out += "\nComputers you may build on:\n" + render_table(rows);
    }
    if (invitations.empty() && workspaces.empty() && hosts.empty()) out = "nothing shared with you yet\n";
    return out;
}

asio::awaitable<Result<void>> shared_command(std::vector<std::string> rest) {
    ParsedWords words = cli_args_split(rest);
    auto creds = co_await account_credentials(words);
    if (!creds) co_return fail(creds.error());
    // Everything shared with a person is theirs to see: a machine's token speaks for no person.
    if (roster_agent_refusal(creds->token))
        co_return fail(
            "`tarn shared` needs a USER session — this credential is a machine (agent) token. Run `tarn login`.");
    auto reply = co_await account_request("GET", std::move(*creds), "/auth/shared");
    if (!reply) co_return fail(reply.error());
    if (opts_has_json(words))
        print_json_pretty(*reply);
    else
        plat::print_out(shared_text(*reply));
    co_return Result<void>{};
}

std::string profile_text(const Json& answer) {
    const Json* wrapped = json_obj(answer, "profile");
    const Json& profile = wrapped ? *wrapped : answer;
    auto handle = json_str(profile, "handle");
    std::string out = handle ? fmt::format("Handle:  @{}\n", terminal_safe(*handle))
                             : "Handle:  (none — set one with `tarn profile set-handle <handle>`)\n";
    out += fmt::format("Name:    {}\n", safe_text_or(profile, "display_name", "(not set)"));
    return out;
}

asio::awaitable<Result<void>> profile_command(std::vector<std::string> rest) {
    ParsedWords words = cli_args_split(rest);
    std::string verb = words.positionals.empty() ? "show" : words.positionals.front();
    if (verb_is(verb, {"help", "-h"}) || args_has_flag(words.flags, "help"))
        co_return print_page(profile_help());
    auto creds = co_await account_credentials(words);
    if (!creds) co_return fail(creds.error());
    if (auto refused = roster_agent_refusal(creds->token)) co_return fail(std::move(*refused));
    std::optional<Json> change;
    if (verb == "set-handle" || verb == "set-name") {
        if (words.positionals.size() < 2)
            co_return fail(verb == "set-handle" ? "usage: tarn profile set-handle <handle>"
                                                : "usage: tarn profile set-name \"<display name>\"");
        change = Json::object();
        (*change)[verb == "set-handle" ? "handle" : "display_name"] = words.positionals[1];
    } else if (verb == "clear-handle") {
        change = Json::object();
        (*change)["handle"] = nullptr;
    } else if (verb != "show") {
        co_return failf("usage: tarn profile <show|set-handle|set-name|clear-handle> (got '{}')", verb);
    }
    const bool posting = change.has_value();
    const char* const method = posting ? "POST" : "GET";
    auto reply = co_await account_request(method, std::move(*creds), "/auth/profile", std::move(change));
    if (!reply) {
        if (posting && refused_with(reply.error(), 409)) co_return fail("that handle is already taken — pick another");
        co_return fail(reply.error());
    }
    if (opts_has_json(words))
        print_json_pretty(*reply);
    else
        plat::print_out(profile_text(*reply));
    co_return Result<void>{};
}

}  // namespace tarn::account
