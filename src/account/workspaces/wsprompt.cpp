/*
 * Carries out the prompt verbs of a workspace by reading or patching one settings document over a
 * short-lived connection. prompt_command resolves the workspace and its credentials first, then
 * picks the read path or the write path. A change passes through prompt_set_text, which settles
 * the words, and prompt_patch, which builds the new members from the document just fetched. Each
 * path opens its own connection and closes it before printing, so nothing is shared between calls.
 */
#include "account/workspaces/wsprompt.hpp"

#include <chrono>
#include <limits>

#include <fmt/format.h>

#include "account/workspaces/attachcli.hpp"
#include "account/manage.hpp"
#include "base/clock.hpp"
#include "base/text.hpp"
#include "foundation/credentials/jwt.hpp"
#include "foundation/credentials/remotews.hpp"
#include "foundation/http/url.hpp"
#include "mesh/sockets/docwire.hpp"
#include "platform/files.hpp"

namespace tarn::account {

namespace asio = boost::asio;

namespace {

// Reading and writing must name the same document, otherwise a prompt just set would not show up
// in `get`.
constexpr std::string_view kSettingsDoc = "workspace-settings";
constexpr auto kDocDial = std::chrono::seconds(20);

// Copies the member with whatever JSON type it was stored in; a missing member or a document that
// is no object gives null, so the `--json` output of `get` has the same keys for every workspace.
Json member_or_null(const Json& doc, std::string_view key) {
    if (!doc.is_object()) return nullptr;
    auto it = doc.find(std::string(key));
    return it == doc.end() ? Json(nullptr) : *it;
}

asio::awaitable<Result<void>> prompt_get(const RemoteWorkspace& place, bool json) {
    auto conn = co_await mesh::doc_connect(kDocDial, http_to_ws_url(place.creds.server), place.workspace,
                                           std::string(kSettingsDoc), nullptr, place.creds.token);
    if (!conn) co_return fail(conn.error());
    auto got = co_await mesh::doc_get(*conn);
    // Closing comes before the result is examined, so a failed read releases the connection too.
    // The document stays usable afterwards because `got` holds it.
    co_await mesh::doc_close(*conn);
    if (!got) co_return fail(got.error());
    const Json& doc = got->first;

    std::optional<std::string> prompt = json_str(doc, "systemPrompt");
    // A stored empty string counts as no prompt, the same as null or a missing member.
    if (prompt && prompt->empty()) prompt.reset();
    // 0 stands for "never counted": the first write stores 1. Clearing counts as a change as well,
    // so a workspace without a prompt can still report a revision above 0.
    const uint64_t revision = json_u64(doc, "promptRevision").value_or(0);
    if (json) {
        Json out = Json::object();
        out["workspace"] = place.workspace;
        out["systemPrompt"] = prompt ? Json(*prompt) : Json(nullptr);
        out["promptRevision"] = revision;
        out["updatedBy"] = member_or_null(doc, "promptUpdatedBy");
        out["updatedAt"] = member_or_null(doc, "promptUpdatedAt");
        print_json_pretty(out);
        co_return Result<void>{};
    }
    if (!prompt) {
        plat::print_out(fmt::format("No workspace system prompt set for {}.\n"
                                    "Set one with:  tarn workspace prompt set \"<text>\"   (owner/admin only)\n",
                                    place.workspace));
        co_return Result<void>{};
    }
    plat::print_out(fmt::format(
        "Workspace system prompt for {} (revision {}):\n\n{}\n"
        "\nEvery session in this workspace inherits it, after the daemon's runtime prompt and before\n"
        "your account and per-session addenda. Sessions already running keep the prompt they started\n"
        "with until they restart.\n",
        place.workspace, revision, *prompt));
    co_return Result<void>{};
}

// `set` with the text, `clear` with none.
asio::awaitable<Result<void>> prompt_write(const RemoteWorkspace& place, std::optional<std::string> text, bool json) {
    auto conn = co_await mesh::doc_connect(kDocDial, http_to_ws_url(place.creds.server), place.workspace,
                                           std::string(kSettingsDoc), nullptr, place.creds.token);
    if (!conn) co_return fail(conn.error());
    // The stored document is needed before the write because prompt_patch derives the next
    // revision from it.
    auto got = co_await mesh::doc_get(*conn);
    if (!got) {
        // An early return here has to close the connection itself, since the close below is
        // reached only after the patch was sent.
        co_await mesh::doc_close(*conn);
        co_return fail(got.error());
    }
    Json patch = prompt_patch(got->first, text, unix_now_secs(), place.creds.token);
    // Taken out now because the patch is moved into doc_patch below, while both kinds of output
    // still report the number.
    const uint64_t revision = patch["promptRevision"].get<uint64_t>();
    // No version precondition: the last writer wins, and two writers that read the same revision
    // both store the same next one.
    auto patched = co_await mesh::doc_patch(*conn, std::nullopt, std::move(patch));
    co_await mesh::doc_close(*conn);
    if (!patched) {
        // The refusal is recognised by this text inside the error message. Other failures are
        // passed on unchanged.
        if (patched.error().message.find("permission_denied") != std::string::npos)
            co_return failf("only an owner or admin of {} may set its system prompt — your role there is not one of "
                            "those (`tarn workspace members list` shows the roster)",
                            place.workspace);
        co_return fail(patched.error());
    }
    if (json) {
        Json out = Json::object();
        out["success"] = true;
        out["promptRevision"] = revision;
        out["version"] = patched->version;
        print_json_pretty(out);
        co_return Result<void>{};
    }
    plat::print_out(fmt::format(
        "Workspace system prompt {} for {} (revision {}).\n"
        "New sessions pick it up at spawn. Running sessions keep the prompt they were started with —\n"
        "restart them (the app offers \"Apply\" for exactly the stale ones) to apply it.\n",
        text ? "updated" : "cleared", place.workspace, revision));
    co_return Result<void>{};
}

}  // namespace

// Presence of `--text` decides, not its content: `--text=` followed by operands ends in the usage
// error and does not fall back to them.
Result<std::string> prompt_set_text(const ParsedWords& words) {
    std::string text;
    if (auto given = args_value_of(words.flags, "text")) {
        text = *given;
    } else {
        // Index 0 is the verb, so `set be brief` gives "be brief". Only the join is a single
        // blank; blanks inside a quoted operand are kept.
        for (size_t i = 1; i < words.positionals.size(); ++i) text += (i > 1 ? " " : "") + words.positionals[i];
    }
    std::string trimmed(trim_unicode(text));
    if (trimmed.empty()) return fail("usage: tarn workspace prompt set <text>   (use `clear` to remove it)");
    return trimmed;
}

// Touches neither network nor clock: the caller supplies the stored document, the time and the
// token, so equal inputs give an equal patch.
Json prompt_patch(const Json& stored, const std::optional<std::string>& text, int64_t now_secs,
                  std::string_view token) {
    uint64_t revision = 1;
    // A stored 4 becomes 5. At the largest value the number stays put, because adding 1 would wrap
    // an unsigned value to 0 and make the prompt look never set.
    if (auto old = json_u64(stored, "promptRevision"))
        revision = *old == std::numeric_limits<uint64_t>::max() ? *old : *old + 1;
    std::string by = "unknown";
    // A token whose claims cannot be read, or that has no `sub`, does not stop the change; it is
    // recorded under the fallback name.
    if (auto claims = jwt_claims(token))
        if (auto sub = json_str(*claims, "sub")) by = *sub;
    Json patch = Json::object();
    // Clearing has to send an explicit null: in a merge patch a member that is left out keeps its
    // stored value.
    patch["systemPrompt"] = text ? Json(*text) : Json(nullptr);
    patch["promptRevision"] = revision;
    patch["promptUpdatedAt"] = now_secs;
    patch["promptUpdatedBy"] = by;
    return patch;
}

asio::awaitable<Result<void>> prompt_command(ParsedWords words) {
    // The workspace comes first, for every verb: an unresolvable one is the answer whatever was asked.
    auto place = co_await remote_creds_and_ws(workspace_flag_value(words));
    if (!place) co_return fail(place.error());
    const std::string verb = words.positionals.empty() ? std::string() : words.positionals.front();
    const bool json = opts_has_json(words);
    if (verb_is(verb, {"", "get", "show"})) co_return co_await prompt_get(*place, json);
    if (verb == "set") {
        // Checked before prompt_write connects, so an empty text costs no connection and leaves
        // the stored prompt as it is.
        auto text = prompt_set_text(words);
        if (!text) co_return fail(text.error());
        // An engaged optional means set and an empty one means clear; prompt_write tells the two
        // apart by nothing else.
        std::optional<std::string> stored = std::move(*text);
        co_return co_await prompt_write(*place, std::move(stored), json);
    }
    if (verb_is(verb, {"clear", "unset", "rm"})) {
        std::optional<std::string> none;
        co_return co_await prompt_write(*place, std::move(none), json);
    }
    co_return failf("usage: tarn workspace prompt <get|set|clear> (got '{}')", verb);
}

}  // namespace tarn::account
