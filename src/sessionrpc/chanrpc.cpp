/*
 * Serves the channel methods a session can call. One entry point gathers the session's folder,
 * store, link context and arguments into a frame, then picks a handler by method name. Handlers
 * look the channel up, do their file work off the coroutine's thread, and change a stored record
 * inside a job for that channel, where the record is read anew instead of trusting the copy found
 * earlier. Refusals come back as an object with `error`. Create and update end in a compile step,
 * which can add a problem to the reply but does not undo what was saved.
 */
#include "sessionrpc/chanrpc.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/text.hpp"
#include "channel/review/guardian.hpp"
#include "channel/verbs/ops.hpp"
#include "channel/roster.hpp"
#include "channel/store.hpp"
#include "channel/calls/thread.hpp"
#include "channel/calls/window.hpp"
#include "foundation/http/client.hpp"
#include "foundation/ids/project.hpp"
#include "foundation/http/url.hpp"
#include "session/livetable.hpp"

namespace tarn::sessionrpc {

namespace fs = std::filesystem;
using channel::ChannelRecord;
using channel::ChannelStore;

namespace {

// Rows asked for by chanCalls and chanThread when the arguments give no usable `limit`.
constexpr uint64_t kDefaultLimit = 200;

// A refusal carries `error` alone, without an `ok` member, so a client has to look for `error` and
// cannot wait for `ok` to be false.
Json error_reply(std::string text) {
    Json r = Json::object();
    r["error"] = std::move(text);
    return r;
}

// What every method of the family works with.
struct Frame {
    session::ManagerHandle m;
    std::string sid;
    // `store` is derived from this folder, while the thread functions take the folder itself; the
    // two must stay in step.
    fs::path folder;
    ChannelStore store;
    // Needed by `describe` and for the invite link, so it has to be filled before a handler runs;
    // chan_share fills it late, just before describing.
    channel::ChannelLinkContext ctx;
    Json args;
    // Session text sent by the client for the guardian's compile; empty when the client sent none.
    std::string session_text;
};

// The folder of the session's live row; "." when the session is not live or its row names none.
fs::path session_folder(const session::SessionManager& m, const std::string& sid) {
    auto row = session::session_registry_get(*m.live, sid);
    if (row && !row->directory.empty()) return row->directory;
    return ".";
}

// The member `params` when the keyword object has one, else the keyword object itself.
Json args_of(const Json& params) {
    if (params.is_object())
        if (auto it = params.find("params"); it != params.end()) return *it;
    return params;
}

std::string arg_str(const Json& args, std::string_view key) { return json_str(args, key).value_or(""); }
std::string arg_trimmed(const Json& args, std::string_view key) { return std::string(trim(arg_str(args, key))); }

// Runs `job` through the channel's pool slot and brings its result out of a callback that returns
// nothing. The optional spares the result type a default constructor, and the final dereference
// relies on the callback having run before the await ends. Jobs may capture the caller's locals by
// reference, because the calling coroutine stays suspended until then.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> on_channel(const ChannelStore& store, const std::string& id, F job) {
    std::optional<std::invoke_result_t<F&>> out;
    co_await channel::chan_on_pool(store, id, [&] { out.emplace(job()); });
    co_return std::move(*out);
}

// The validation problems of a changed record are its refusal, joined by "; ", before anything
// is written.
Result<bool> validated(const ChannelRecord& r) {
    // The result type matches that of an update callback, so such a callback can end with `return
    // validated(r)` and have the problems refuse the change.
    if (auto problems = channel::chan_validate(r); !problems.empty())
        return fail(channel::chan_problems_text(problems));
    return true;
}

// The link context, and the files tunnel a channel publishes over: a create asks the daemon to
// open it; every other method marks it wanted once the folder has channels. Neither ever fails
// the method.
asio::awaitable<channel::ChannelLinkContext> chan_context(session::ManagerHandle m, fs::path folder, bool creating) {
    auto daemon = session::session_manager_daemon(*m);
    if (daemon && daemon->file_service_running()) {
        if (creating) {
            (void)co_await daemon->files_tunnel_open();
        } else {
            // Listing the records reads the disk, so it runs as blocking work and not on the
            // coroutine's own thread.
            co_await run_blocking([&] {
                if (!channel::chan_list_records(channel::chan_store_at(folder).dir).empty())
                    daemon->files_tunnel_mark_wanted();
            });
        }
    }
    channel::ChannelLinkContext ctx;
    ctx.base = channel::chan_public_host(ws_to_http_url(m->server)) + "/" + m->workspace;
    ctx.project_id = project_id(m->machineId, folder.string());
    co_return ctx;
}

// The record returned is a snapshot. Handlers that change a channel take its id from here and
// apply the change to the record that chan_update hands them, since another writer may have come
// in between.
asio::awaitable<std::optional<ChannelRecord>> find_channel(const Frame& f) {
    co_return co_await run_blocking([&] { return channel::chan_find(f.store, channel::chanrpc_channel_key(f.args)); });
}

std::string id_of(const ChannelRecord& r) { return json_str(r, "id").value_or(""); }

uint64_t calls_last_hour(const Frame& f, const std::string& id) {
    return channel::chan_calls_in_window(f.store.dir, id, channel::chan_hour_ago(now_ms()));
}

// Counting the last hour's calls reads the call window from disk, so callers passing true do so
// inside run_blocking. With false the count is given as 0 and no window is read, which is why the
// direct calls on the coroutine pass false.
Json describe(const Frame& f, const ChannelRecord& r, bool count_calls) {
    return channel::chanrpc_describe(r, f.ctx, count_calls ? calls_last_hour(f, id_of(r)) : 0);
}

// Stores the policy compiled into `working` on the channel as it is now, when its contract is still
// the one compiled: a contract changed meanwhile keeps its own (missing) policy.
asio::awaitable<Result<std::optional<ChannelRecord>>> store_compiled(const Frame& f, const ChannelRecord& working) {
    const std::string id = id_of(working);
    co_return co_await on_channel(f.store, id, [&] {
        return channel::chan_update(f.store, id, [&](ChannelRecord& r) -> Result<bool> {
            // `working` must already hold a guardian; both callers have checked that it is armed
            // before they compile.
            const Json& from = working["guardian"];
            // Example: the compile began on a contract with hash A and the user saved one with
            // hash B while it ran. The hashes differ, so the callback returns false and the policy
            // made for A never governs B.
            if (!r.contains("guardian") || !r["guardian"].is_object() ||
                json_str(r["guardian"], "contract_hash") != json_str(from, "contract_hash"))
                return false;
            // Just the policy members are copied, so an arming switch or limit changed during the
            // compile survives. A member absent from the compiled guardian leaves the stored one
            // as it is.
            for (const char* k : {"policy", "policy_hash", "policy_for", "policy_by", "policy_session_context"})
                if (from.contains(k)) r["guardian"][k] = from[k];
            return validated(r);
        });
    });
}

// After a create or an update: compiles an armed contract that has no current policy.
asio::awaitable<Json> compile_step(Json reply, const Frame& f) {
    // Hands back the reply it was given, with `channel` refreshed or `compile_error` added. The
    // record is already saved at this point, so `ok` stays true even when the compile fails; a
    // client has to look at `compile_error` as well.
    const Json* described = json_obj(reply, "channel");
    const auto id = described ? json_str(*described, "id") : std::nullopt;
    if (!id) co_return reply;
    // The description in the reply is not the stored record, so the record is loaded again by id
    // before compiling.
    auto found = co_await run_blocking([&] { return channel::chan_load_by_id(f.store, *id); });
    // Nothing to do when the channel has gone, its guardian is off, or its policy still fits the
    // contract; this also spares a compile after an update that left the contract alone.
    if (!found || !channel::chan_guardian_armed(*found) || channel::guardian_current_policy(*found)) co_return reply;
    ChannelRecord working = std::move(*found);
    auto compiled = co_await channel::guardian_compile(working, f.session_text);
    if (!compiled) {
        reply["compile_error"] = fmt::format(
            "saved, but this contract did not compile, so the channel refuses every call until it does: {}",
            compiled.error().message);
        co_return reply;
    }
    // An empty result, as opposed to an error, adds nothing to the reply, which then keeps the
    // description made before the compile.
    auto saved = co_await store_compiled(f, working);
    if (!saved)
        reply["compile_error"] = fmt::format("saved, but the compiled contract could not be stored, so this channel "
                                             "refuses every call until it compiles: {}",
                                             saved.error().message);
    else if (*saved)
        reply["channel"] = co_await run_blocking([&] { return describe(f, **saved, true); });
    co_return reply;
}

asio::awaitable<Json> chan_list(const Frame& f) {
    co_return co_await run_blocking([&] {
        channel::ChannelListing listing = channel::chan_list_all(f.store.dir);
        std::vector<Json> kept;
        for (const ChannelRecord& r : listing.records) {
            const channel::OwnerRef owner = channel::chan_owner_ref(r, f.ctx.project_id);
            // A session-owned channel is listed for its own session, a project-owned one for any
            // session. The test for an empty `sid` keeps a request without a session from matching
            // an owner whose value is empty too.
            const bool mine = owner.kind == "session" && !f.sid.empty() && owner.value == f.sid;
            if (owner.kind == "project" || mine) kept.push_back(describe(f, r, true));
        }
        // Newest first. A record without a readable `created` counts as 0 and sinks to the end,
        // and records of equal age keep the order of the listing.
        std::stable_sort(kept.begin(), kept.end(), [](const Json& a, const Json& b) {
            return json_u64(a, "created").value_or(0) > json_u64(b, "created").value_or(0);
        });
        Json reply = Json::object();
        reply["channels"] = std::move(kept);
        // Broken entries are passed on without the owner filter, which applies to readable records
        // alone.
        reply["broken"] = std::move(listing.broken);
        return reply;
    });
}

// Whether the guardian is armed after a new contract: the `guardian` argument when it is a bool.
bool armed_after(const ChannelRecord& r, const Json& args, std::string_view contract) {
    // An explicit `guardian: false` wins over the contract, so a new contract can be stored
    // unarmed.
    return json_bool(args, "guardian").value_or(channel::guardian_enabled_after_contract(r, contract));
}

// Builds and validates the whole record in memory first, so a refused create leaves nothing in the
// store. It then locks and saves by hand instead of going through chan_update, which works on a
// record that is already stored.
asio::awaitable<Json> chan_create(const Frame& f) {
    ChannelRecord r = channel::chan_new_record(arg_str(f.args, "label"), arg_str(f.args, "description"), f.sid,
                                               now_ms());
    if (std::string purpose = arg_trimmed(f.args, "purpose"); !purpose.empty()) r["purpose"] = purpose;
    if (std::string contract = arg_trimmed(f.args, "contract"); !contract.empty())
        channel::chan_set_guardian_contract(r, contract, armed_after(r, f.args, contract));
    if (auto refused = channel::chanrpc_apply_service(r, f.args)) co_return error_reply(*refused);
    channel::chanrpc_set_limits(r, f.args);
    if (auto ok = validated(r); !ok) co_return error_reply(ok.error().message);
    const std::string id = id_of(r);
    auto saved = co_await on_channel(f.store, id, [&]() -> Result<ChannelRecord> {
        // The lock is held until the lambda returns, so it covers the whole save.
        auto held = channel::chan_lock(f.store, id);
        if (!held) return fail(held.error());
        return channel::chan_save(f.store, r, *held);
    });
    if (!saved) co_return error_reply(saved.error().message);
    Json reply = Json::object();
    reply["ok"] = true;
    reply["channel"] = describe(f, *saved, false);
    co_return co_await compile_step(std::move(reply), f);
}

// The changes of chanUpdate on the record as it is now; a refusal is the error.
Result<bool> update_change(ChannelRecord& r, const Json& args) {
    // Blank values differ by member: a blank `label` is ignored, a blank `description` is stored
    // as empty, and a blank `purpose` removes the member. An absent argument leaves its member
    // alone.
    if (std::string label = arg_trimmed(args, "label"); !label.empty()) r["label"] = label;
    if (auto d = json_str(args, "description")) r["description"] = std::string(trim(*d));
    if (auto jp = json_str(args, "join_policy"))
        if (auto set = channel::chan_set_join_policy(r, *jp); !set) return fail(set.error());
    if (auto p = json_str(args, "purpose")) {
        if (trim(*p).empty()) r.erase("purpose");
        else r["purpose"] = std::string(trim(*p));
    }
    const auto contract = json_str(args, "contract");
    const auto armed = json_bool(args, "guardian");
    // A `contract` argument takes this branch even when it is empty, and `guardian` then only
    // decides the arming. Without one, `guardian` alone switches the contract already stored on or
    // off.
    if (contract) {
        channel::chan_set_guardian_contract(r, *contract, armed_after(r, args, *contract));
    } else if (armed) {
        const Json* g = json_obj(r, "guardian");
        // Copied into a string because `g` points into the record that the setter below changes.
        const std::string current = g ? json_str(*g, "contract").value_or("") : "";
        // Switching off is allowed without a contract; switching on is not, as there would be
        // nothing to judge calls by.
        if (*armed && trim(current).empty())
            return fail("cannot arm the guardian: this channel has no contract yet");
        channel::chan_set_guardian_contract(r, current, *armed);
    }
    if (auto refused = channel::chanrpc_apply_service(r, args)) return fail(*refused);
    channel::chanrpc_set_limits(r, args);
    return validated(r);
}

asio::awaitable<Json> chan_update(const Frame& f) {
    auto found = co_await find_channel(f);
    if (!found) co_return error_reply("channel not found");
    const std::string id = id_of(*found);
    auto saved = co_await on_channel(f.store, id, [&] {
        return channel::chan_update(f.store, id, [&](ChannelRecord& r) { return update_change(r, f.args); });
    });
    // Two levels of failure: an error is a refused change or a failed store, while an empty
    // optional means there was no channel left to update after the lookup.
    if (!saved) co_return error_reply(saved.error().message);
    if (!*saved) co_return error_reply("channel not found");
    Json reply = Json::object();
    reply["ok"] = true;
    reply["channel"] = co_await run_blocking([&] { return describe(f, **saved, true); });
    // Runs after the save, so a contract that fails to compile is still kept and reported through
    // `compile_error`.
    co_return co_await compile_step(std::move(reply), f);
}

asio::awaitable<Json> chan_set_enabled(const Frame& f) {
    auto found = co_await find_channel(f);
    if (!found) co_return error_reply("channel not found");
    const std::string id = id_of(*found);
    // Leaving `enabled` out switches the channel on.
    const bool enabled = json_bool(f.args, "enabled").value_or(true);
    auto saved = co_await on_channel(f.store, id, [&] {
        return channel::chan_update(f.store, id, [&](ChannelRecord& r) -> Result<bool> {
            // This callback skips `validated`, so a problem elsewhere in the record is no reason
            // for it to refuse the switch.
            r["enabled"] = enabled;
            return true;
        });
    });
    if (!saved || !*saved) co_return error_reply("channel not found");
    Json reply = Json::object();
    reply["ok"] = true;
    reply["channel"] = describe(f, **saved, false);
    co_return reply;
}

asio::awaitable<Json> chan_remove(const Frame& f) {
    auto found = co_await find_channel(f);
    if (!found) co_return error_reply("channel not found");
    const std::string id = id_of(*found);
    // Only the record goes: the window, thread and reviews stay for whoever reads them later.
    const bool removed = co_await on_channel(f.store, id, [&] {
        // Holding the channel's lock across the removal keeps it from falling into the middle of
        // another writer's locked save.
        auto held = channel::chan_lock(f.store, id);
        if (!held) return false;
        std::error_code ec;
        // The error_code overload returns false instead of throwing, and also when the file is
        // already gone. `ok: false` in the reply can thus mean no lock, no file or a failed
        // removal.
        return fs::remove(f.store.dir / (id + ".json"), ec);
    });
    Json reply = Json::object();
    reply["ok"] = removed;
    reply["id"] = id;
    co_return reply;
}

asio::awaitable<Json> chan_calls(const Frame& f) {
    auto found = co_await find_channel(f);
    if (!found) co_return error_reply("channel not found");
    const uint64_t limit = json_u64(f.args, "limit").value_or(kDefaultLimit);
    co_return co_await run_blocking([&] {
        const std::string id = id_of(*found);
        Json reply = Json::object();
        reply["ok"] = true;
        reply["id"] = id;
        // `calls` is read from the call window on disk, whereas `last_calls` below comes from the
        // record found before this job began, so the two may differ by a call that has just
        // arrived.
        reply["calls"] = channel::chan_recent_calls(f.store.dir, id, limit);
        reply["total"] = channel::chan_call_total(f.store.dir, *found);
        reply["limit"] = limit;
        reply["window_hours"] = channel::kLocalWindowHours;
        const Json* last = json_arr(*found, "last_calls");
        reply["last_calls"] = last ? *last : Json::array();
        return reply;
    });
}

asio::awaitable<Json> chan_thread(const Frame& f) {
    auto found = co_await find_channel(f);
    if (!found) co_return error_reply("channel not found");
    const uint64_t limit = json_u64(f.args, "limit").value_or(kDefaultLimit);
    co_return co_await run_blocking([&] {
        const std::string id = id_of(*found);
        // Counts the whole thread whatever the limit: with 500 entries and a limit of 200, `total`
        // is 500 and `entries` holds the tail. A client can tell from this that there is more.
        const uint64_t total = channel::chan_thread_read(f.folder, id).size();
        Json open = Json::array();
        for (const auto& owed : channel::chan_owed_calls(f.folder, id)) open.push_back(owed.call_id);
        Json reply = Json::object();
        reply["ok"] = true;
        reply["id"] = id;
        // A limit of 0 asks for the totals and open calls alone; it is answered here and not
        // passed on to the tail reader.
        reply["entries"] = limit == 0 ? std::vector<Json>{} : channel::chan_thread_tail(f.folder, id, limit);
        reply["open"] = std::move(open);
        reply["total"] = total;
        reply["limit"] = limit;
        // True when the thread is empty although the window knows of at least one call, so an
        // empty thread is not mistaken for a channel nobody has called. One row is enough to tell.
        reply["mayPredateThread"] = total == 0 && !channel::chan_recent_calls(f.store.dir, id, 1).empty();
        return reply;
    });
}

// Compiles a contract and shows the resulting policy, in three cases. A known channel without a
// `contract` argument compiles its stored contract; with one, it tries that text on a copy of the
// record; with no such channel, a given contract is tried on a draft record.
asio::awaitable<Json> chan_compile(const Frame& f) {
    const std::string contract = arg_trimmed(f.args, "contract");
    auto found = co_await find_channel(f);
    std::optional<std::string> stored_hash;
    ChannelRecord working;
    if (found) {
        // Read before a trial contract replaces the one in `working`; comparing the hashes later
        // is what tells a trial from the stored contract.
        if (const Json* g = json_obj(*found, "guardian")) stored_hash = json_str(*g, "contract_hash");
        working = *found;
        if (!contract.empty()) channel::chan_set_guardian_contract(working, contract, true);
    } else {
        if (contract.empty()) co_return error_reply("channel not found");
        working = channel::chan_new_record("draft", "", f.sid, now_ms());
        channel::chan_set_guardian_contract(working, contract, true);
        if (auto refused = channel::chanrpc_apply_service(working, f.args)) co_return error_reply(*refused);
    }
    // A `contract` argument was set as armed above, so it can be tried while the channel's own
    // guardian is off. Without one, the stored switch decides.
    if (!channel::chan_guardian_armed(working)) co_return error_reply("the guardian is off for this channel");
    auto compiled = co_await channel::guardian_compile(working, f.session_text);
    if (!compiled) co_return error_reply(fmt::format("could not compile the contract: {}", compiled.error().message));
    const Json* g = json_obj(working, "guardian");
    const auto hash = g ? json_str(*g, "contract_hash") : std::nullopt;
    // `found` is tested first because two absent hashes compare equal. A trial text with the same
    // hash as the stored contract counts as stored, and its policy is then kept if the result says
    // it was compiled.
    const bool stored = found && hash == stored_hash;
    // A trial contract and a draft are never stored; a failed store is only a missed shortcut.
    if (stored && compiled->compiled) (void)co_await store_compiled(f, working);
    Json reply = Json::object();
    reply["ok"] = true;
    reply["stored"] = stored;
    reply["id"] = found ? Json(id_of(*found)) : Json();
    reply["contract_hash"] = hash ? Json(*hash) : Json();
    reply["summary"] = channel::guardian_policy_summary(compiled->policy);
    reply["compiled_by"] = compiled->compiled_by;
    reply["session_summary"] = compiled->session_summary;
    reply["session_summary_error"] = compiled->session_summary_error;
    reply["session_context_withheld"] = compiled->session_context_withheld;
    reply["policy"] = compiled->policy;
    // Built from `working`, so the sample shows what a trial contract or draft would do, not what
    // the stored channel does.
    reply["request"] = channel::guardian_sample_request(working, compiled->policy, arg_str(f.args, "sample"));
    const Json* last = json_arr(working, "last_calls");
    reply["last_calls"] = last ? *last : Json::array();
    // Describes the copy, including a trial contract that was not saved. The call count is given
    // as 0 and not looked up.
    reply["channel"] = found ? channel::chanrpc_describe(working, f.ctx, 0) : Json();
    co_return reply;
}

asio::awaitable<Json> chan_embed_requests(const Frame& f) {
    auto found = co_await find_channel(f);
    if (!found) co_return error_reply("channel not found");
    Json reply = Json::object();
    reply["ok"] = true;
    reply["id"] = id_of(*found);
    reply["requests"] = channel::chanrpc_embed_requests_view(*found);
    co_return reply;
}

// Returns a copy of the row, so the result stays valid when the record is changed afterwards. None
// when no row has this id.
std::optional<Json> embed_row(const ChannelRecord& r, std::string_view request_id) {
    for (const Json& row : channel::chan_embed_requests(r))
        if (json_str(row, "request_id") == request_id) return row;
    return std::nullopt;
}

// A row without `state` is judged as null, the same value chan_embed_decide passes for an absent
// or non-string `state` argument.
std::string state_word(const Json& row) {
    return channel::review_decision_word(row.is_object() && row.contains("state") ? row["state"] : Json());
}

// Records an approval or denial of one embed request. The row is checked twice: on the copy found
// here, to refuse early, and again inside the update on the current record. The second check is
// the one that counts when two approvals race, since both could pass the first.
asio::awaitable<Json> chan_embed_decide(const Frame& f) {
    auto found = co_await find_channel(f);
    if (!found) co_return error_reply("channel not found");
    const std::string id = id_of(*found);
    const std::string request_id = arg_trimmed(f.args, "request_id");
    if (request_id.empty())
        co_return error_reply("which request? `request_id` names one of the rows chanEmbedRequests returns");
    const std::string word = channel::review_decision_word(f.args.is_object() && f.args.contains("state")
                                                               ? (json_str(f.args, "state") ? f.args["state"] : Json())
                                                               : Json());
    if (word == "pending")
        co_return error_reply("`state` must be \"approved\" or \"denied\" — there is no third answer, and a request is "
                              "already pending until one of them is given");
    // From here on, a word other than "approved" is handled as a denial, so a further word from
    // review_decision_word would need a case of its own.
    const bool approve = word == "approved";
    const std::string missing = fmt::format("no embed request '{}' on {}", request_id, id);
    auto row = embed_row(*found, request_id);
    if (!row) co_return error_reply(missing);
    if (approve && state_word(*row) == "approved")
        co_return error_reply(fmt::format("{} is already approved. Approving again would mint a SECOND live link for "
                                          "the same request and you would only be told about one of them. To take "
                                          "it back, deny it.",
                                          request_id));
    const std::string code = arg_trimmed(f.args, "code");
    // `link_id` is preferred over `linkId`. An approval may come without either; the id is then
    // empty and a failed store reports it as "unknown".
    const std::string link_id(trim(json_str(f.args, "link_id").or_else([&] { return json_str(f.args, "linkId"); })
                                       .value_or("")));
    if (approve && code.empty())
        co_return error_reply(
            "an approval has to carry the link YOU minted: mint it first (the channel's share action, which runs under "
            "your own signed-in credential) and pass its `code`. This machine cannot mint one — that is the point of "
            "the gate.");

    // Carries a refusal out of the update callback beside its result. Returned as an error, it
    // would be wrapped below in the text about a link that could not be recorded.
    std::optional<std::string> refusal;
    // Stays null unless a denial takes back an approval; then it holds the id of the link that the
    // client still has to revoke.
    Json revoke;
    auto saved = co_await on_channel(f.store, id, [&] {
        return channel::chan_update(f.store, id, [&](ChannelRecord& r) -> Result<bool> {
            auto now_row = embed_row(r, request_id);
            if (!now_row) {
                refusal = missing;
                return false;
            }
            if (approve && state_word(*now_row) == "approved") {
                refusal = fmt::format("{} is already approved. Approving again would mint a SECOND live link for the "
                                      "same request and you would only be told about one of them. To take it back, "
                                      "deny it.",
                                      request_id);
                return false;
            }
            // Read before the decision is written to the row. An approved row without a link id
            // gives an empty string, which still differs from null, where nothing was approved.
            if (!approve && state_word(*now_row) == "approved") revoke = json_str(*now_row, "link_id").value_or("");
            // A blank session id is recorded as no decider at all, not as an empty name.
            const std::optional<std::string> decider =
                trim(f.sid).empty() ? std::nullopt : std::optional<std::string>(std::string(trim(f.sid)));
            const auto link = approve ? std::optional<channel::EmbedLink>(channel::EmbedLink{link_id, code})
                                      : std::nullopt;
            channel::chan_decide_embed_request(r, request_id,
                                               approve ? channel::EmbedDecision::approved
                                                       : channel::EmbedDecision::denied,
                                               link, now_ms(), decider, "chanEmbedDecide");
            return true;
        });
    });
    // The link was minted before this call, so a failed store does not make it go away. The
    // approval text therefore passes on the link id, while a failed denial has changed nothing.
    if (!saved) {
        if (approve)
            co_return error_reply(fmt::format("the link was minted but recording the approval FAILED: {}. That link is "
                                              "LIVE and this channel has no record of it — revoke it by its id ({}).",
                                              saved.error().message, link_id.empty() ? "unknown" : link_id));
        co_return error_reply(
            fmt::format("could not record the denial: {} — the request is unchanged", saved.error().message));
    }
    // Tested before the empty result, so that the exact reason is reported and not "channel not
    // found".
    if (refusal) co_return error_reply(*refusal);
    if (!*saved) co_return error_reply("channel not found");
    Json reply = Json::object();
    reply["ok"] = true;
    reply["id"] = id;
    reply["request_id"] = request_id;
    reply["state"] = approve ? "approved" : "denied";
    reply["requests"] = channel::chanrpc_embed_requests_view(**saved);
    reply["revoke_link_id"] = revoke;
    co_return reply;
}

// With a `caller_id`, issues a new code for that invite if it is still unclaimed; without one,
// adds a new caller under `label`. The code is returned in this reply and the record keeps just
// its hash, so a lost code is replaced by inviting again with the same `caller_id`.
asio::awaitable<Json> chan_invite(const Frame& f) {
    auto found = co_await find_channel(f);
    if (!found) co_return error_reply("channel not found");
    const std::string id = id_of(*found);
    const std::string caller_id = arg_trimmed(f.args, "caller_id");
    const std::string label = arg_str(f.args, "label");
    // The code lives only in this frame and the reply; the record keeps its hash.
    channel::Invite invite;
    // Tells "this row cannot be invited again" apart from a failed store and from a channel that
    // has gone; it is therefore tested first after the update.
    bool refused = false;
    auto saved = co_await on_channel(f.store, id, [&] {
        return channel::chan_update(f.store, id, [&](ChannelRecord& r) -> Result<bool> {
            if (!caller_id.empty()) {
                auto code = channel::chan_reinvite_caller(r, caller_id, now_ms());
                if (!code) {
                    refused = true;
                    return false;
                }
                invite = {caller_id, std::move(*code)};
            } else {
                invite = channel::chan_invite_caller(r, label, now_ms());
            }
            return validated(r);
        });
    });
    if (refused)
        co_return error_reply(fmt::format(
            "no unclaimed invite {} on this channel. A row that has been claimed is a person now — re-issuing would "
            "let the next holder of the link be recorded as them. Block them instead, or invite somebody new.",
            caller_id));
    if (!saved) co_return error_reply(fmt::format("could not record the invite: {}", saved.error().message));
    if (!*saved) co_return error_reply("channel not found");
    Json reply = Json::object();
    reply["ok"] = true;
    reply["caller_id"] = invite.caller_id;
    reply["code"] = invite.code;
    auto urls = channel::chan_urls(**saved, f.ctx.base, f.ctx.project_id);
    reply["link"] = urls ? Json(urls->link + "/join?invite=" + invite.code) : Json();
    reply["channel"] = describe(f, **saved, false);
    co_return reply;
}

// The share link is minted by the server under the app's freshly confirmed sign-in, never under
// this machine's own credential.
asio::awaitable<Json> chan_share(session::ManagerHandle m, std::string sid, Json args) {
    // Fills its own frame because the link context is needed only after the server has answered; a
    // refused share never reaches the files tunnel.
    Frame f;
    f.m = m;
    // Uses `sid` before the next line moves it into the frame.
    f.folder = session_folder(*m, sid);
    f.sid = std::move(sid);
    f.args = std::move(args);
    f.store = channel::chan_store_at(f.folder);
    auto prepared = co_await run_blocking(
        [&] { return channel::share_request(f.store, m->machineId, f.folder.string(), f.args); });
    if (!prepared) co_return error_reply(prepared.error().message);
    const std::string token = arg_trimmed(f.args, "session_token");
    if (token.empty())
        co_return error_reply(
            "minting a share link needs a freshly confirmed sign-in — the app passes it as `session_token`");
    // Set after the request body is built, so the workspace is the manager's own whatever the
    // arguments said.
    prepared->body["workspace_id"] = m->workspace;
    std::string server = ws_to_http_url(m->server);
    while (server.ends_with('/')) server.pop_back();
    auto answer = co_await json_request("POST", server + "/auth/links", token, json_compact(prepared->body));
    if (!answer) co_return error_reply(answer.error().message);
    if (answer->is_object() && answer->contains("error")) {
        Json reply = Json::object();
        // The server's error is passed on as it came, so it need not be a string as it is in the
        // other refusals.
        reply["error"] = (*answer)["error"];
        co_return reply;
    }
    f.ctx = co_await chan_context(m, f.folder, false);
    Json reply = Json::object();
    reply["ok"] = true;
    reply["link"] = answer->is_object() && answer->contains("link") ? (*answer)["link"] : Json();
    reply["channel"] = co_await run_blocking([&] { return describe(f, prepared->record, true); });
    co_return reply;
}

}  // namespace

asio::awaitable<Json> chanrpc_call(session::ManagerHandle m, std::string session_id, std::string method, Json params) {
    // Branches off before the shared setup, since sharing puts off the link context until the link
    // exists.
    if (method == "chanShare") co_return co_await chan_share(std::move(m), std::move(session_id), args_of(params));
    // The frame lives in this coroutine and handlers take it by reference. That holds because each
    // handler is awaited here to its end; one started without waiting would outlive it.
    Frame f;
    f.m = m;
    f.sid = std::move(session_id);
    f.folder = session_folder(*m, f.sid);
    // Just chanCreate waits for the tunnel to open; the others at most mark it as wanted.
    f.ctx = co_await chan_context(m, f.folder, method == "chanCreate");
    f.args = args_of(params);
    f.store = channel::chan_store_at(f.folder);
    f.session_text = arg_str(f.args, "session_text");
    if (method == "chanList") co_return co_await chan_list(f);
    if (method == "chanCreate") co_return co_await chan_create(f);
    if (method == "chanUpdate") co_return co_await chan_update(f);
    if (method == "chanSetEnabled") co_return co_await chan_set_enabled(f);
    if (method == "chanRemove") co_return co_await chan_remove(f);
    if (method == "chanCalls") co_return co_await chan_calls(f);
    if (method == "chanThread") co_return co_await chan_thread(f);
    if (method == "chanCompile") co_return co_await chan_compile(f);
    if (method == "chanEmbedRequests") co_return co_await chan_embed_requests(f);
    if (method == "chanEmbedDecide") co_return co_await chan_embed_decide(f);
    if (method == "chanInvite") co_return co_await chan_invite(f);
    co_return error_reply(fmt::format("sessionRPC '{}' is not a channel method", method));
}

}  // namespace tarn::sessionrpc
