/*
 * Reports which channels exist and what one channel lets people do, as terminal text or as JSON.
 * chancli_list takes either the folder listing, which reads the local store, or the workspace-wide
 * one, which needs a login, asks the discovered machines together and merges their answers.
 * chancli_show resolves one record, obtains the base address and hands both to chancli_show_text,
 * which builds the report as one string and prints nothing itself. Text leaves through print, JSON
 * through print_unescaped. A machine that fails to answer is named on stderr and the listing goes
 * on; other failures end the verb with an error Result.
 */
#include "channel/verbs/listing.hpp"

#include <algorithm>
#include <cstdio>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/text.hpp"
#include "channel/verbs/create.hpp"
#include "channel/review/guardian.hpp"
#include "channel/verbs/retired.hpp"
#include "channel/review/review.hpp"
#include "channel/verbs/settings.hpp"
#include "channel/admission/share.hpp"
#include "channel/store.hpp"
#include "foundation/credentials/login.hpp"
#include "foundation/credentials/jwt.hpp"
#include "platform/files.hpp"
#include "remote/roster.hpp"
#include "remote/servicecall.hpp"

namespace tarn::channel {

namespace asio = boost::asio;

namespace {

// The middle state has its own wording because a guardian can be armed and still not in force;
// plain "guarded" would hide that from whoever reads the list.
std::string guardian_word(const ChannelRecord& r) {
    switch (chancli_guardian_state(r)) {
        case GuardianState::off: return "off";
        case GuardianState::armed_not_in_force: return "guarded but NOT in force";
        case GuardianState::in_force: return "guarded";
    }
    // Reached only when the state holds a value outside the three cases; it then claims no
    // protection.
    return "off";
}

// Left-aligned in `width` characters (not bytes), as labels may hold any letters.
std::string pad(std::string_view text, size_t width) {
    // At width 24 a 20-character label gets 4 spaces and a 30-character one gets none and is not
    // cut. The n < width test also keeps the unsigned subtraction from wrapping.
    const size_t n = utf8_length(text);
    return std::string(text) + std::string(n < width ? width - n : 0, ' ');
}

// Whole seconds go to utc_timestamp_at and the remainder is inserted before the last character of
// its text, which therefore stays last. For 1500 the seconds are 1 and the insert is ".500"; a
// remainder of 7 is padded to ".007".
std::string iso_ms(uint64_t ms) {
    std::string secs = utc_timestamp_at(static_cast<int64_t>(ms / 1000));
    secs.insert(secs.size() - 1, fmt::format(".{:03}", ms % 1000));
    return secs;
}

// Gives printable text for a member of whatever type: a string as it is, a number or object as its
// JSON dump. The fallback covers a missing member, a null one and a j that is not an object.
std::string text_or(const Json& j, std::string_view key, std::string_view fallback) {
    if (const Json* v = j.is_object() && j.contains(key) ? &j[std::string(key)] : nullptr) {
        if (v->is_string()) return v->get<std::string>();
        if (!v->is_null()) return v->dump();
    }
    return std::string(fallback);
}

// Only the first line carries the label; the rest are indented by ten spaces, the width of labels
// such as "sandbox   ". An empty list prints nothing, not even the label.
void block(std::string& out, std::string_view label, const std::vector<std::string>& lines) {
    for (size_t i = 0; i < lines.size(); ++i) out += fmt::format("{}{}\n", i == 0 ? label : "          ", lines[i]);
}

// Writes the text unchanged, which the JSON paths rely on: a later rewrite of characters could
// alter what a parser reads.
Result<void> print_unescaped(std::string_view text) { return plat::write_standard_output(text); }
// Listings carry labels, callers and reasons others wrote: their control characters are shown.
Result<void> print(std::string_view text) { return print_unescaped(terminal_safe(text)); }

Result<void> list_folder(const ChannelContext& ctx, bool json) {
    const ChannelStore store = chan_store_at(ctx.folder);
    const ChannelListing listing = chan_list_all(store.dir);
    // The JSON form returns before the reviews are read, so it carries records and broken files
    // but no held counts.
    if (json) {
        Json out = Json::object();
        out["channels"] = listing.records;
        out["broken"] = listing.broken;
        return print_unescaped(out.dump(2) + "\n");
    }
    // Both lists must be empty: a folder holding nothing but broken files still has to reach the
    // section that explains them.
    if (listing.records.empty() && listing.broken.empty())
        return print(fmt::format("no channels in {}\n"
                                 "  channels belong to the FOLDER they were created in — another folder has its own.\n"
                                 "  open one here:  tarn channel create\n",
                                 ctx.folder.string()));
    // Read once for the folder, then matched to each channel in memory through channelId.
    const std::vector<Json> held = review_list(chan_reviews_dir(ctx.folder));
    std::string out;
    for (const ChannelRecord& r : listing.records) {
        const std::string id = json_str(r, "id").value_or("");
        const auto waiting = std::ranges::count_if(held, [&](const Json& v) { return json_str(v, "channelId") == id; });
        // "[disabled]" needs an explicit false; a record without the member is not marked here.
        out += fmt::format("{}  {}  guardian {}{}{}\n", id, pad(json_str(r, "label").value_or(""), 24), guardian_word(r),
                           json_bool(r, "enabled") == false ? "  [disabled]" : "",
                           waiting > 0 ? fmt::format("  ⚠ {} held for review", waiting) : "");
    }
    for (const Json& b : listing.broken)
        out += fmt::format("{}  {}  ⚠ BROKEN — {}\n", json_str(b, "id").value_or(""), pad("(unreadable)", 24),
                           json_str(b, "broken").value_or(""));
    if (const size_t n = listing.broken.size(); n > 0) {
        const std::vector<ReapRow> rows = chan_reap_scan(ctx.folder, false);
        // Each scan row whose kind is not other_fault counts as residue. With 5 broken files and 3
        // such rows, the text reports 3 as residue and 5 - 3 = 2 as real faults.
        const size_t r = static_cast<size_t>(
            std::ranges::count_if(rows, [](const ReapRow& row) { return row.kind != ReapRow::Kind::other_fault; }));
        out += fmt::format("\n{} channel file(s) in {} cannot be read and therefore serve NOBODY.\n", n, store.dir.string());
        if (r > 0)
            out += fmt::format("{} of them are residue of a plane we retired, not a fault of yours — `tarn channel reap` "
                               "says what it would file away, and `--yes` does it.\n",
                               r);
        // Also guards the subtraction: both counts are unsigned, so n - r would wrap if r were the
        // larger.
        if (r < n)
            out += fmt::format("{} cannot be explained that way. That is a REAL fault — a truncated write or a rule it "
                               "predates — and `reap` will not touch it: read the reason on its row.\n",
                               n - r);
    }
    // Counts the folder's whole review list, so it can exceed the sum of the marks above when a
    // held call belongs to a channel with no readable record.
    if (!held.empty())
        out += fmt::format("\n{} call(s) are held and will not move on their own — `tarn channel review list`.\n",
                           held.size());
    return print(out);
}

struct MachineAnswer {
    std::string name;
    Result<Json> answer;
};

// Login, workspace claim and roster are each required, and a failure there ends the command. From
// then on errors are kept per machine, so one that is down does not hide the others.
asio::awaitable<Result<void>> list_everywhere(bool json) {
    auto creds = credentials_load();
    if (!creds) co_return fail("not signed in — run `tarn login` first");
    auto workspace = jwt_workspace_claim(creds->token);
    if (!workspace) co_return fail("could not tell which workspace this machine is in");
    auto machines = co_await remote::discover_machine_services(*creds, *workspace);
    if (!machines) co_return std::unexpected(machines.error());

    // Every machine is asked at once; the answers are printed in roster order once all are in.
    const auto ex = co_await asio::this_coro::executor;
    using Call = decltype(asio::co_spawn(ex, std::declval<asio::awaitable<Result<Json>>>(), asio::deferred));
    // calls and names are filled in the same pass, and answers follows the same order, so index i
    // means one machine in all three.
    std::vector<Call> calls;
    std::vector<std::string> names;
    for (const auto& [service, presence] : *machines) {
        std::string channels = service;
        // Advancing by 17, the length of the replacement, keeps the new text from being searched
        // again. "tarnkit-machine-ab" becomes "tarnkit-channels-ab", the service that is called.
        for (size_t at = 0; (at = channels.find("tarnkit-machine-", at)) != std::string::npos; at += 17)
            channels.replace(at, 16, "tarnkit-channels-");
        // The prefix is 16 characters long, so "tarnkit-machine-ab" is shown as "ab"; a service
        // without it keeps its full name.
        names.push_back(service.starts_with("tarnkit-machine-") ? service.substr(16) : service);
        // With asio::deferred nothing starts here: the operation is only packaged, and runs once
        // the group below is awaited. creds and workspace live in this coroutine's frame until
        // then.
        calls.push_back(asio::co_spawn(ex, remote::call_service(*creds, *workspace, channels, "list", Json::array()),
                                       asio::deferred));
    }
    std::vector<Result<Json>> answers;
    if (!calls.empty()) {
        // wait_for_all lets the others finish when one fails. order holds the sequence of
        // completion and is not used, while errors and results are indexed as the calls were
        // added, which keeps roster order.
        auto [order, errors, results] = co_await asio::experimental::make_parallel_group(std::move(calls))
                                            .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
        // An exception that escaped a call becomes an ordinary failed Result, so the loop below
        // handles it like an error the machine returned.
        for (size_t i = 0; i < results.size(); ++i)
            answers.push_back(errors[i] ? Result<Json>(fail("the call ended unexpectedly")) : std::move(results[i]));
    }

    // rows and row_machine must grow together. The name is kept apart because a row that is not an
    // object cannot take a "machine" member.
    Json rows = Json::array();
    std::vector<std::string> row_machine;
    size_t answered = 0;
    for (size_t i = 0; i < answers.size(); ++i) {
        // Goes to stderr so that standard output remains parseable JSON under --json.
        if (!answers[i]) {
            std::fputs(fmt::format("  ! {} did not answer: {}\n", names[i], answers[i].error().message).c_str(), stderr);
            continue;
        }
        ++answered;
        const Json& a = *answers[i];
        // Accepts a bare array or an object with a "channels" array. Another shape still counts as
        // answered but adds no rows.
        const Json* list = a.is_array() ? &a : json_arr(a, "channels");
        if (!list) continue;
        for (Json row : *list) {
            if (row.is_object()) row["machine"] = names[i];
            rows.push_back(std::move(row));
            row_machine.push_back(names[i]);
        }
    }
    if (json) {
        Json out = Json::object();
        out["channels"] = std::move(rows);
        // The two counts let a consumer tell a full answer from a partial one: 3 answered of 5
        // tried means two machines are missing from the list.
        out["machinesAnswered"] = answered;
        out["machinesTried"] = answers.size();
        co_return print_unescaped(out.dump(2) + "\n");
    }
    std::string out;
    for (size_t i = 0; i < rows.size(); ++i) {
        const Json& row = rows[i];
        const auto guarded = json_bool(row, "guarded");
        // guarded has three outcomes, as a row may lack the member; that prints "?" rather than
        // "open". Each word is padded to seven characters to hold the column.
        out += fmt::format("{:<14}  {:<26}  {}  {:<10}  {}\n", json_str(row, "id").value_or("?"),
                           json_str(row, "label").value_or(""), !guarded ? "?      " : *guarded ? "guarded" : "open   ",
                           json_str(row, "scope").value_or(""), row_machine[i]);
    }
    if (rows.empty()) out += fmt::format("no channels anywhere in {}\n", *workspace);
    if (answered < answers.size())
        out += fmt::format("\n⚠ {} of {} machines answered — a machine that is asleep lists nothing, so this is what is "
                           "REACHABLE, not everything that exists.\n",
                           answered, answers.size());
    co_return print(out);
}

// Two lines for the compiled policy: the fate of a message the contract does not mention, then how
// much the questions cover.
std::vector<std::string> coverage_lines(const Json& policy) {
    const Json* questions = json_arr(policy, "questions");
    const size_t q = questions ? questions->size() : 0;
    const std::string covers = q == 1   ? "it answers only what its 1 question covers"
                               : q > 1 ? fmt::format("it answers only what its {} questions cover", q)
                                       : "its contract compiled to NO questions, so nothing here can decide anything";
    const auto unmentioned = json_str(policy, "unmentioned");
    if (unmentioned == "deny")
        return {"anything this contract does not mention is REFUSED",
                fmt::format("{}; every other message is denied before any agent sees it", covers)};
    if (unmentioned == "allow")
        return {"anything this contract does not mention is ALLOWED",
                fmt::format("{}; nothing outside them can refuse a message", covers)};
    // A value other than "deny" or "allow" is reported as unknown, not guessed at; a missing
    // member reads "as absent".
    return {fmt::format("⚠ cannot say what happens to a message this contract does not mention — the compiled policy's "
                        "`unmentioned` reads {}",
                        unmentioned.value_or("as absent")),
            "the guardian service decides it; this daemon cannot tell you which way"};
}

}  // namespace

// The address lines, held reviews and time come from the caller, so nothing is awaited here and
// all ages in one report are measured from the same moment.
std::string chancli_show_text(const ChannelRecord& r, const std::string& address_lines, const std::vector<Json>& held,
                              uint64_t now) {
    // Kept optional because a missing id prints as empty in the heading but as the placeholder
    // "<id>" in the join hint.
    const auto id_member = json_str(r, "id");
    const std::string id = id_member.value_or("");
    std::string out = fmt::format("channel   {}\nlabel     {}\n", id, json_str(r, "label").value_or(""));
    if (auto about = json_str(r, "description"); about && !about->empty()) out += fmt::format("about     {}\n", *about);
    out += address_lines;
    // Only the exact word "admitted" counts as closed; a missing or different value is shown as
    // open to anyone, the same reading the JSON form uses.
    if (json_str(r, "join_policy") == "admitted")
        out += "join      only people you added — `tarn channel invite <id> --name \"…\"`\n";
    else
        out += fmt::format("join      ANYONE with a Tarnkit account, via <url>/join — close it with `tarn channel policy "
                           "{} --admitted`\n",
                           id_member.value_or("<id>"));
    out += fmt::format("scope     {}\n", chancli_scope_text(r));
    out += fmt::format("session   {}\n", json_str(r, "session").value_or(""));
    out += fmt::format("enabled   {}\n", chan_enabled(r) ? "true" : "false");
    if (auto purpose = json_str(r, "purpose"); purpose && !purpose->empty()) out += fmt::format("purpose   {}\n", *purpose);
    out += "key       none — this channel issues no credential of its own\n"
           "          each caller binds their Tarnkit account at POST <url>/join and then\n"
           "          calls with that account's own token; <url>/skill.md says how\n";
    // An empty argument under {:10} produces ten spaces, which lines the wrapped text up with the
    // value column.
    if (json_str(r, "producer") == "own")
        out += fmt::format("producer  {} — the RAW TRANSCRIPT (session doc, chat log, sub-objects).\n{:10}A link mint "
                           "refuses this (I14): only a named member of this workspace,\n{:10}who can be revoked on their "
                           "own, may be handed a transcript\n",
                           "own", "", "");
    else
        out += fmt::format("producer  {} — the shaped stream for this session (released-<sid>) and nothing else\n", "share");
    out += fmt::format("guardian  {}\n", chancli_guardian_text(r));

    const Json* sandbox = json_obj(r, "sandbox");
    std::vector<std::string> lines;
    // Tested before the record's own sandbox settings, so a required sandbox is reported even
    // where none is configured; an empty object then stands in for the settings.
    if (channel_sandbox_required(r)) {
        lines.push_back(chan_guardian_armed(r) ? "REQUIRED — this channel is guarded, so its session runs contained or not at all"
                                               : "REQUIRED — other people start sessions here, so they run contained or not at all");
        for (std::string& l : chancli_sandbox_lines(sandbox ? *sandbox : Json::object())) lines.push_back(std::move(l));
    } else if (sandbox) {
        lines.emplace_back("on — as you configured it");
        for (std::string& l : chancli_sandbox_lines(*sandbox)) lines.push_back(std::move(l));
    } else {
        lines = {"⚠ OFF — this channel's answering session is NOT contained. A caller's words reach an",
                 "agent running with this machine's own access: your files, your credentials and the",
                 "daemon are all reachable from it.", fmt::format("contain it:  tarn channel sandbox {} --on", id)};
    }
    block(out, "sandbox   ", lines);

    const AttachmentLimits files = chan_attachment_limits(r);
    if (files.enabled)
        block(out, "files     ",
              {fmt::format("⚠ ON — callers MAY attach files: at most {} per message, {} bytes each", files.max_count,
                           files.max_bytes),
               fmt::format("types   {}", fmt::join(files.allowed_media_types, ", ")),
               "a caller's bytes land on this machine. Nothing reads their CONTENTS, in either direction —",
               "what the guardian judges is the declared name, size, type and hash"});
    else
        block(out, "files     ", {"off — callers may attach nothing, and a declared attachment is refused at the door"});
    // With no current policy the section is left out.
    if (auto policy = guardian_current_policy(r)) block(out, "coverage  ", coverage_lines(*policy));

    // Pointers into held, which the caller keeps alive for the whole call; the review objects are
    // not copied.
    std::vector<const Json*> mine;
    for (const Json& v : held)
        if (json_str(v, "channelId") == id) mine.push_back(&v);
    if (!mine.empty()) {
        out += fmt::format("held      ⚠ {} waiting on a second party:\n", mine.size());
        for (const Json* v : mine)
            out += fmt::format("          · {}  ({}, waiting {})\n", review_id_of(*v),
                               json_str(*v, "phase") == "post" ? "outbound reply" : "inbound call",
                               chancli_age_text(json_u64(*v, "heldMs").value_or(0), now));
        out += "          `tarn channel review show <id>` reads one; nothing clears them by itself\n";
    }
    // The contract is split at newlines so that each of its lines gets the bar and stays visibly
    // apart from the report's own text.
    if (const Json* g = json_obj(r, "guardian"))
        if (auto contract = json_str(*g, "contract")) {
            out += "contract  |\n";
            for (const std::string& line : split(*contract, '\n')) out += fmt::format("          | {}\n", line);
        }
    if (const Json* calls = json_arr(r, "last_calls"); calls && !calls->empty()) {
        out += fmt::format("recent    {} call(s)\n", calls->size());
        // The heading gives the full count but at most five rows follow, in stored order: 12 calls
        // print "12 call(s)" and the first five.
        for (size_t i = 0; i < calls->size() && i < 5; ++i) {
            const Json& c = (*calls)[i];
            out += fmt::format("          {}  {}  from {}  {}\n", iso_ms(json_u64(c, "at").value_or(0)),
                               text_or(c, "callId", "-"), text_or(c, "from", "-"), text_or(c, "outcome", "-"));
        }
    }
    return out;
}

// The arguments are taken by value because a coroutine can outlive the caller's temporaries. "all"
// wins over the folder, and "json" applies to both listings.
asio::awaitable<Result<void>> chancli_list(ChannelContext context, ParsedArgs args) {
    const bool json = args_has_flag(args.flags, "json");
    if (args_has_flag(args.flags, "all")) co_return co_await list_everywhere(json);
    co_return list_folder(context, json);
}

asio::awaitable<Result<void>> chancli_show(ChannelContext context, ParsedArgs args) {
    std::optional<std::string_view> word;
    // The channel word is the second positional. Without it an empty optional is passed on and
    // chancli_resolve_channel settles what that means.
    if (args.positionals.size() > 1) word = args.positionals[1];
    auto record = chancli_resolve_channel(context.folder, word);
    if (!record) co_return std::unexpected(record.error());
    const ChannelBase base = co_await chancli_daemon_chan_url(context, false);
    if (args_has_flag(args.flags, "json")) {
        Json out = chan_guardian_view(*record);
        // Written out in both cases, so a JSON reader sees the open default even when the record
        // does not state it.
        out["join_policy"] = json_str(*record, "join_policy") == "admitted" ? "admitted" : "anyone";
        chancli_url_members(out, base, *record);
        co_return print_unescaped(out.dump(2) + "\n");
    }
    co_return print(chancli_show_text(*record, chancli_url_lines(base, *record, ""),
                                      review_list(chan_reviews_dir(context.folder)), now_ms()));
}

}  // namespace tarn::channel
