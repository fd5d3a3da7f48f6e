/*
 * Finds the public address of a channel for text output, JSON output and creation stamps, and
 * composes and posts the request that mints a share link. Address questions go to the daemon
 * through one process-wide callable, so chancli_set_control has to run first; until then
 * chancli_daemon_chan_url reports a problem instead of an address. The ChannelBase it fills is
 * what chan_urls turns into links, and its problem text explains a missing one. Minting does not
 * use that callable: it posts over HTTP with the stored sign-in.
 */
#include "channel/admission/share.hpp"

#include <cstdio>
#include <limits>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/slot.hpp"
#include "base/text.hpp"
#include "channel/verbs/ops.hpp"
#include "channel/store.hpp"
#include "foundation/config.hpp"
#include "foundation/credentials/login.hpp"
#include "foundation/http/client.hpp"
#include "foundation/credentials/jwt.hpp"
#include "foundation/ids/machine.hpp"
#include "foundation/ids/project.hpp"
#include "sandbox/upkeep/readiness.hpp"
#include "sandbox/guard/settings.hpp"
#include "session/agent/env.hpp"

namespace tarn::channel {

namespace asio = boost::asio;

namespace {

Slot<ChannelControl> g_control;

// Returned by value, so a coroutine keeps its own callable across a co_await even if the slot is
// set again meanwhile.
ChannelControl control_of() { return g_control.get(); }

// A refused mint with 401 is the server saying the credential is of the wrong kind, which no
// command-line sign-in can change; the text sends the person to the one place that can mint.
constexpr std::string_view kHumanActText =
    "Minting a share link is a HUMAN act, and this machine's credential is not one.\n"
    "\n"
    "A share link is a bearer URL that admits strangers, so the mint demands a token minted from a\n"
    "passkey confirmation (`typ:\"session\"`). `tarn login` stores a machine credential\n"
    "(`typ:\"agent\"`), which cannot satisfy that gate — and no sign-in you can perform from a shell\n"
    "changes its kind. Nothing is wrong with your credential; this is the wrong door, not a broken key.\n"
    "\n"
    "MINT IT FROM THE TARNKIT APP: open this session, share the channel, and confirm with your passkey.\n"
    "The app passes that confirmation to this same daemon, which composes exactly the scope this command\n"
    "would have and posts it as YOU.";

// Folds an absent flag into empty text, so share_request sees the same value for a flag left out
// and one given empty.
std::string flag_text(const FlagMap& flags, std::string_view name) { return args_value_of(flags, name).value_or(""); }

}  // namespace

void chancli_set_control(ChannelControl control) {
    g_control.set(std::move(control));
}

ChannelControl chancli_control() { return control_of(); }

// Has no error return: a failure comes back as a base with `problem` set and no address, and
// callers learn the outcome by passing the base to chan_urls.
asio::awaitable<ChannelBase> chancli_daemon_chan_url(ChannelContext context, bool provision) {
    const bool has_channels = !chan_list_records(chan_store_at(context.folder).dir).empty();
    ChannelBase base;
    ChannelControl control = control_of();
    if (!control) {
        base.problem = "this command cannot reach the daemon";
        co_return base;
    }
    Json members = Json::object();
    members["provision"] = provision;
    members["has_channels"] = has_channels;
    auto reply = co_await control("chan_url", std::move(members));
    if (!reply) {
        base.problem = reply.error().message;
        co_return base;
    }
    // Missing members become empty text, so the address and the problem can both be empty;
    // chancli_channel_urls has a fallback wording for that case.
    base.ws_base = json_str(*reply, "ws_base").value_or("");
    base.problem = json_str(*reply, "reason").value_or("");
    // The project id is derived from the machine id and this folder together, so without a machine
    // id it keeps its initial value.
    if (auto mid = json_str(*reply, "machine_id"); mid && !mid->empty())
        base.project_id = project_id(*mid, context.folder.string());
    co_return base;
}

// Gives two lines when there is an address and one line with the reason when there is none; each
// ends in a newline, so results can be appended directly.
std::string chancli_url_lines(const ChannelBase& base, const ChannelRecord& record, std::string_view indent) {
    if (auto urls = chan_urls(record, base.ws_base, base.project_id))
        return fmt::format("{0}url       {1}\n{0}skill     {2}\n", indent, urls->link, urls->skill);
    return fmt::format("{}url       none yet — {}\n", indent, base.problem);
}

// Without an address `url` is written as null, not left out, and `skill_url` is not written at
// all; readers should test `published` first. A value that is not an object is left untouched.
void chancli_url_members(Json& out, const ChannelBase& base, const ChannelRecord& record) {
    if (!out.is_object()) return;
    if (auto urls = chan_urls(record, base.ws_base, base.project_id)) {
        out["url"] = urls->link;
        out["skill_url"] = urls->skill;
        out["published"] = true;
    } else {
        out["url"] = nullptr;
        out["published"] = false;
        out["unpublished_reason"] = base.problem;
    }
}

// Reads one whole number and one optional unit, seconds by default. "90m" splits into 90 and "m"
// and gives 5400; "2 H" gives 7200, because the unit is trimmed and lowercased. "1h30m" is refused
// since its unit reads as "h30m", and "-5" because it has no leading digit. Zero is accepted.
Result<uint64_t> chancli_duration_seconds(std::string_view text) {
    const std::string_view t = trim(text);
    if (t.empty()) return fail("empty duration");
    size_t digits = 0;
    while (digits < t.size() && t[digits] >= '0' && t[digits] <= '9') ++digits;
    if (digits == 0) return failf("'{}' is not a duration — try 90m, 2h, 3d", t);
    auto n = parse_u64_decimal(t.substr(0, digits));
    if (!n) return failf("'{}' is not a duration — try 90m, 2h, 3d", t);
    const std::string unit = to_lower_ascii(trim(t.substr(digits)));
    uint64_t scale = 0;
    if (unit.empty() || unit == "s") scale = 1;
    else if (unit == "m") scale = 60;
    else if (unit == "h") scale = 3600;
    else if (unit == "d") scale = 86400;
    else if (unit == "w") scale = 604800;
    else return failf("unknown duration unit '{}' — one of s, m, h, d, w", unit);
    // Unsigned multiplication wraps silently, so the limit is checked by division first:
    // 213503982334601d still fits, one day more is refused. The scale cannot be zero here, as
    // unknown units have already returned.
    if (*n > std::numeric_limits<uint64_t>::max() / scale) return failf("'{}' is not a duration — try 90m, 2h, 3d", t);
    return *n * scale;
}

// Flags and the request body are settled before credentials are loaded, and the post comes last,
// so a bad flag fails without any network traffic.
asio::awaitable<Result<MintedLink>> channel_share_command(ChannelContext context, std::string channel, FlagMap flags) {
    std::string producer;
    // A blank value is refused here because an empty producer is how the options below express
    // that the flag was not given.
    if (auto p = args_value_of(flags, "producer")) {
        if (trim(*p).empty()) co_return failf("--producer needs a value: {}|{}", "share", "own");
        producer = *p;
    }
    const ChannelStore store = chan_store_at(context.folder);
    const std::string machine_id = this_machine_id().value_or("");
    Json options = Json::object();
    options["channel"] = channel;
    options["label"] = flag_text(flags, "label");
    options["access"] = flag_text(flags, "access");
    options["producer"] = producer;
    auto prepared = share_request(store, machine_id, context.folder.string(), options);
    if (!prepared) co_return std::unexpected(prepared.error());
    Json body = std::move(prepared->body);
    // Unlike the producer, an empty value counts as not given, and the body stays as share_request
    // prepared it.
    if (auto expires = args_value_of(flags, "expires"); expires && !expires->empty()) {
        auto secs = chancli_duration_seconds(*expires);
        if (!secs) co_return std::unexpected(secs.error());
        body["exp_seconds"] = *secs;
    }
    auto creds = credentials_load();
    if (!creds) co_return fail("not signed in — run `tarn login` first");
    // The workspace is read from the same token that authorises the post, so the two cannot name
    // different workspaces.
    auto workspace = jwt_workspace_claim(creds->token);
    if (!workspace) co_return fail("could not tell which workspace this machine is in");
    body["workspace_id"] = *workspace;
    std::string server = creds->server;
    while (server.ends_with('/')) server.pop_back();
    auto answer = co_await json_request("POST", server + "/auth/links", creds->token, json_compact(body));
    if (!answer) {
        if (answer.error().http && answer.error().http->status == 401)
            co_return failf("could not mint the link: {}\n\n{}", answer.error().message, kHumanActText);
        co_return failf("could not mint the link: {}", answer.error().message);
    }
    MintedLink minted;
    // Accepts two answer shapes: an object with a `link` member yields that member, anything else
    // is kept whole as the link.
    minted.link = answer->is_object() && answer->contains("link") ? (*answer)["link"] : *answer;
    minted.body = std::move(body);
    co_return minted;
}

asio::awaitable<Result<Json>> chancli_channel_urls(std::string name) {
    const ChannelContext context = chancli_context_from_env();
    auto record = chan_find(chan_store_at(context.folder), name);
    if (!record) co_return failf("no channel `{}` in this session directory — `tarn channel list` shows what is here", name);
    const std::string id = json_str(*record, "id").value_or("");
    // Checked before the daemon is asked, because the call below passes provision as true and a
    // disabled channel should not set that off.
    if (json_bool(*record, "enabled") == false)
        co_return failf("channel {0} is disabled — a creation must not advertise a door that answers 404.              "
                        "`tarn channel enable {0}` first",
                        id);
    const ChannelBase base = co_await chancli_daemon_chan_url(context, true);
    auto urls = chan_urls(*record, base.ws_base, base.project_id);
    if (!urls)
        co_return failf("channel {} has no public address yet ({}) — a creation that carries a null URL is a              "
                        "door nobody can open and nothing that says so",
                        id, base.problem.empty() ? "this machine is not attached to a workspace" : base.problem);
    // Any sandbox key other than `sessions` counts: an object holding just `sessions` leaves this
    // false, as does an empty one.
    bool sandboxed = false;
    if (const Json* sb = json_obj(*record, "sandbox"))
        for (const auto& [key, value] : sb->items())
            if (key != "sessions") sandboxed = true;
    Json stamp = Json::object();
    stamp["id"] = id;
    stamp["label"] = json_str(*record, "label").value_or("");
    stamp["url"] = urls->link;
    stamp["guarded"] = chan_guardian_armed(*record);
    stamp["admission"] = "identified";
    stamp["sandboxed"] = sandboxed;
    stamp["stamped_at"] = now_ms();
    co_return stamp;
}

// Only warns: it returns nothing, so a caller cannot mistake a machine problem for a failed
// creation. Both checks run regardless, so one pass reports everything found.
asio::awaitable<void> chancli_warn_unanswerable(std::string channel_id) {
    std::vector<std::string> problems;
    // Asked without pulling: creating a channel must not start a download.
    if (auto ready = co_await hosting::default_image_readiness(false); !ready)
        problems.push_back(
            fmt::format("the sandbox cannot start here: {}", terminal_safe(hosting::sandbox_error_text(ready.error()))));
    if (session::claude_proxy_env(home_dir()).empty())
        problems.emplace_back("this machine has no DEFAULT model credential, and a sandbox may not use your own "
                              "~/.claude — so a caller's session is refused unless it brings its own");
    if (problems.empty()) co_return;
    std::string text = "\nThe channel exists, but THIS MACHINE cannot answer a call on it yet:\n";
    for (const std::string& p : problems) text += fmt::format("  - {}\n", p);
    text += fmt::format("  Every channel is answered by a contained session, so a caller would be turned away.\n"
                        "  What is missing, and how to fix it:  tarn sandbox doctor\n"
                        "  Nothing about {} needs changing — this is about the machine.\n",
                        channel_id);
    // Goes to stderr to keep the warning out of whatever the command prints on stdout.
    std::fputs(text.c_str(), stderr);
    co_return;
}

}  // namespace tarn::channel
