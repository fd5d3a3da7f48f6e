/*
 * Builds a channel record in memory from the command's flags, stores it, tries to put its contract
 * in force and prints the outcome. Flags are checked before the first save, so a refused flag
 * leaves nothing stored. After that save the channel exists, and a later compile or output failure
 * does not undo it. The flag readers edit the record they are given and leave saving to the
 * caller. Each save hands back the stored record, which replaces the one in memory before the next
 * step uses it. Results go to standard output, while notes and compile warnings go to standard
 * error.
 */
#include "channel/verbs/create.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/text.hpp"
#include "channel/review/guardian.hpp"
#include "channel/verbs/ops.hpp"
#include "sandbox/guard/settings.hpp"
#include "platform/files.hpp"

namespace tarn::channel {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kStoreHint =
    "Run this from a folder you can write to, or point TARNKIT_SESSION_DIR at one — a channel's store is created "
    "next to the folder it belongs to, so there is nowhere else it could go.";

// An absent flag and a flag with an empty value both come back as "", so callers that use this
// cannot tell them apart.
std::string flag_or_empty(const FlagMap& flags, std::string_view name) { return args_value_of(flags, name).value_or(""); }

bool blank(std::string_view s) { return trim(s).empty(); }

void warn(std::string_view text) { std::fputs(std::string(text).c_str(), stderr); }

std::string compile_warning(std::string_view error, std::string_view id) {
    return fmt::format("\nwarning: the contract was stored but DID NOT COMPILE, so the guardian is not in force and this "
                       "channel refuses every call until it does: {}\n  retry when the service is reachable: tarn "
                       "channel guardian {}\n",
                       error, id);
}

}  // namespace

ChannelStore chancli_store(const ChannelContext& context) {
    ChannelStore store = chan_store_at(context.folder);
    store.hint = std::string(kStoreHint);
    return store;
}

// The lock is taken first and held until the save returns; chan_save is handed it as well. A
// record without an `id` asks for the lock of the empty id. Callers continue with the returned
// record, not the one they passed in.
Result<ChannelRecord> chancli_save(const ChannelStore& store, const ChannelRecord& record) {
    auto lock = chan_lock(store, json_str(record, "id").value_or(""));
    if (!lock) return std::unexpected(lock.error());
    return chan_save(store, record, *lock);
}

// Settles the contract and the on/off state first, then the service. An error can come after the
// record was already changed: a bad `--guardian-timeout` is found once the contract is in place. A
// caller must therefore drop the record on failure and not save it.
Result<void> chancli_guardian_flags(ChannelRecord& record, const FlagMap& flags) {
    auto contract = chancli_text_or_file_flag(flags, "contract");
    if (!contract) return std::unexpected(contract.error());
    const bool off = args_has_flag(flags, "no-guardian") || args_has_flag(flags, "off");
    const bool on = args_has_flag(flags, "on");
    const bool guardian = args_has_flag(flags, "guardian");

    // Arms the contract the record already holds by storing the same text again with enabled set
    // to true. A missing guardian, a missing contract or a blank one is refused, since there would
    // be nothing to enforce.
    auto arm_stored = [&]() -> Result<void> {
        const Json* g = json_obj(record, "guardian");
        const std::string stored = g ? json_str(*g, "contract").value_or("") : "";
        if (blank(stored)) return fail("--guardian needs --contract <text> or --contract-file <path>");
        chan_set_guardian_contract(record, stored, true);
        return {};
    };
    auto set_contract = [&](const std::string& text, bool explicit_on) -> Result<void> {
        if (blank(text)) return fail("--contract is empty — a guardian with no contract has nothing to enforce");
        bool enabled;
        // Off is tested first, so `--contract x --on --off` stores the text disabled. With neither
        // word given, guardian_enabled_after_contract decides from the record as it stands, which
        // is why it must run before the new text is written.
        if (off) enabled = false;
        else if (explicit_on) enabled = true;
        else enabled = guardian_enabled_after_contract(record, text);
        chan_set_guardian_contract(record, text, enabled);
        return {};
    };

    // One branch runs, in the order `--guardian`, a contract, `--on`, off. `--guardian` with a
    // contract stores that text, and without one falls back to the stored contract.
    Result<void> applied;
    if (guardian) {
        applied = *contract ? set_contract(**contract, true) : arm_stored();
    } else if (*contract) {
        applied = set_contract(**contract, on);
    } else if (on) {
        applied = arm_stored();
    } else if (off) {
        // Off without a contract flips just the `enabled` member, so the stored text stays and a
        // later `--on` can arm it again. A record with no guardian object is left as it is.
        if (record.contains("guardian") && record["guardian"].is_object()) record["guardian"]["enabled"] = false;
    }
    if (!applied) return applied;

    // The timeout and auth flags are read only when a service url is given. The return inside this
    // block also means that a url wins over `--no-guardian-service`.
    if (const std::string url = flag_or_empty(flags, "guardian-service"); !url.empty()) {
        std::optional<uint64_t> timeout;
        if (const std::string t = flag_or_empty(flags, "guardian-timeout"); !t.empty()) {
            timeout = parse_u64_decimal(t);
            if (!timeout) return failf("--guardian-timeout must be milliseconds, got '{}'", t);
        }
        chan_set_guardian_service(record, url, args_value_of(flags, "guardian-auth"), timeout);
        return {};
    }
    if (args_has_flag(flags, "no-guardian-service") && record.contains("guardian") && record["guardian"].is_object())
        record["guardian"].erase("service");
    return {};
}

Result<void> chancli_workspace_after_flag(ChannelRecord& record, const FlagMap& flags, bool receivers) {
    struct Bound {
        std::string_view flag;
        std::string_view member;
    };
    // Flag and member names are paired by hand because they do not follow from each other:
    // `idle-minutes` is stored as `idle_reap_minutes`.
    for (const Bound b : {Bound{"max-sessions", "max_sessions"}, Bound{"max-sessions-total", "max_sessions_total"},
                          Bound{"idle-minutes", "idle_reap_minutes"}}) {
        const std::string value(trim(flag_or_empty(flags, b.flag)));
        // A blank value counts as absent, and this is tested before `receivers`, so an empty bound
        // is not refused on a channel that starts no sessions.
        if (value.empty()) continue;
        if (!receivers)
            return failf("--{} bounds the sessions a channel's RECEIVERS start, and this channel delivers to a door into "
                         "one session's context, not a shared folder. Add --project, or drop the flag. Nothing was "
                         "created.",
                         b.flag);
        auto n = parse_u64_decimal(value);
        if (!n) return failf("--{} must be a whole number greater than zero, got `{}`", b.flag, value);
        // Zero parses as a valid number, so it needs its own refusal after the parse check; `abc`
        // fails the first test and `0` this one.
        if (*n == 0)
            return failf("--{} must be greater than zero. To stop this channel starting sessions, turn it off (`tarn "
                         "channel disable <id>`) — zero here would be read as `use the default`.",
                         b.flag);
        // The record may carry no `limits` object yet. One is created on the first bound, and
        // members already in an existing one are kept.
        if (!record.contains("limits") || !record["limits"].is_object()) record["limits"] = Json::object();
        record["limits"][std::string(b.member)] = *n;
    }
    const std::string after(trim(flag_or_empty(flags, "workspace-after")));
    if (!after.empty()) {
        if (!receivers)
            return fail("--workspace-after says what happens to a RECEIVER's writable workspace when their session ends, "
                        "and this channel starts none. Add --project, or drop the flag.");
        if (after != "deleted" && after != "kept")
            return failf("--workspace-after must be {} — got `{}`. Nothing was created.", "deleted|kept", after);
        record["workspace_after"] = after;
    }
    return {};
}

// Works on a copy, so the two derived members do not reach the stored record. `compiled` tells
// whether guardian_current_policy finds a policy for this record; `unmentioned` is null when there
// is none or when the policy lacks that member. A record without a guardian object is returned
// unchanged.
Json chan_guardian_view(const ChannelRecord& record) {
    Json copy = record;
    if (!copy.is_object() || !copy.contains("guardian") || !copy["guardian"].is_object()) return copy;
    const auto policy = guardian_current_policy(record);
    copy["guardian"]["compiled"] = policy.has_value();
    copy["guardian"]["unmentioned"] = policy && policy->contains("unmentioned") ? (*policy)["unmentioned"] : Json(nullptr);
    return copy;
}

std::string chancli_created_report(const ChannelRecord& record, const ChannelBase& base, bool compile_attempted) {
    const std::string id = json_str(record, "id").value_or("");
    std::string out = fmt::format("channel {}  \"{}\"\n", id, json_str(record, "label").value_or(""));
    out += chancli_url_lines(base, record, "  ");
    out += fmt::format("  scope     {}\n", chancli_scope_text(record));
    out += fmt::format("  guardian  {}\n", chancli_guardian_text(record));
    // The hint is for an armed guardian that nobody tried to compile, as with `--no-compile`.
    // After an attempt the caller reports the outcome itself.
    if (!compile_attempted && chancli_guardian_state(record) == GuardianState::armed_not_in_force)
        out += fmt::format("            nothing has compiled it yet. Put it in force (this reaches the guardian\n"
                           "            service, so it is a separate step): tarn channel guardian {}\n",
                           id);
    out += "\nSend them the url above — that is the whole of it. There is no key: each caller binds\n"
           "their own Tarnkit account at that address and calls with their own token, so an account\n"
           "is the price of entry and the access log names everybody.\n";
    out += fmt::format("  who has bound:  tarn channel callers {}\n", id);
    out += "  (`tarn channel share` is a different thing — a /j/ code for adding this channel to\n"
           "   somebody else's WORKSPACE. You do not need it to let a person in.)\n";
    return out;
}

asio::awaitable<Result<void>> chancli_create(ChannelContext context, ParsedArgs args) {
    const FlagMap& flags = args.flags;
    // The mere presence of the flag is refused, even with an empty value, before any other flag is
    // looked at.
    if (auto delivery = args_value_of(flags, "delivery"))
        co_return failf("--delivery is gone (#0372). Every channel is answered by a CONTAINED session of the caller's "
                        "own, never by the session that created it, so there is no delivery to choose. For the "
                        "shared-PROJECT shape — receivers start their own sessions in this folder — pass `--project`; "
                        "for a door into this session's context, pass neither. Nothing was created. (you passed "
                        "`--delivery {}`)",
                        trim(*delivery));

    std::string scope = "session";
    if (auto word = args_value_of(flags, "scope")) {
        // The pair is refused even when both agree, as in `--project --scope project`.
        if (args_has_flag(flags, "project"))
            co_return failf("--project and --scope say the same thing, so passing both is ambiguous: `--project` IS "
                            "`--scope project`. Pass one. Nothing was created. (you passed `--scope {}` as well as "
                            "`--project`)",
                            *word);
        if (word->empty() || *word == "session") scope = "session";
        else if (*word == "project" || *word == "per_caller" || *word == "per-caller") scope = "per_caller";
        else if (*word == "singleton") scope = "singleton";
        else
            co_return failf(
                "--scope must be session|project|singleton — got `{}`. Nothing was created.\n"
                "  session    a door into ONE session's context (the default; `--session <id>` names it)\n"
                "  project    the shared PROJECT FOLDER — every receiver starts sessions of their own in it\n"
                "  singleton  ONE session for the whole channel: created on the first call, reused after that, and "
                "re-created once it is archived or deleted",
                *word);
    } else if (args_has_flag(flags, "project")) {
        scope = "per_caller";
    }

    std::string session;
    if (scope == "session") {
        // An explicit `--session` wins over the session of the environment. The other two shapes
        // skip this block, so they need no session and do not read the flag.
        session = flag_or_empty(flags, "session");
        if (session.empty()) session = context.session_id.value_or("");
        if (session.empty())
            co_return fail("TARNKIT_SESSION_ID not set — a channel is OWNED by a session, so it must be created from "
                           "inside one (or pass --session <id>). To share the FOLDER instead, so each receiver starts "
                           "their own session in it, pass --project.");
    }

    std::string label;
    // The label is the second positional; with the words `create docs` it is `docs`. A positional
    // label wins over `--label`.
    if (args.positionals.size() > 1) label = args.positionals[1];
    else label = flag_or_empty(flags, "label");
    ChannelRecord record = chan_new_record(label, flag_or_empty(flags, "description"), session, now_ms());
    // Both shapes without an owning session replace the empty session text with null. The project
    // branch leaves `scope` as chan_new_record made it.
    if (scope == "singleton") {
        record["session"] = nullptr;
        record["scope"] = "singleton";
        record["workspace_after"] = "deleted";
    } else if (scope == "per_caller") {
        record["session"] = nullptr;
        record["workspace_after"] = "deleted";
        // These defaults must be set before the limit flags are applied, so that a flag can
        // override one: `--project --max-sessions 5` ends with 5, 8 and 60.
        record["limits"]["max_sessions"] = 2;
        record["limits"]["max_sessions_total"] = 8;
        record["limits"]["idle_reap_minutes"] = 60;
    }
    if (args_has_flag(flags, "no-discover")) record["discoverable"] = false;
    if (const std::string purpose = flag_or_empty(flags, "purpose"); !blank(purpose)) record["purpose"] = trim(purpose);
    if (auto g = chancli_guardian_flags(record, flags); !g) co_return std::unexpected(g.error());
    // A singleton passes false here, so it refuses the session bounds and `--workspace-after`, and
    // its workspace setting stays `deleted`.
    if (auto l = chancli_workspace_after_flag(record, flags, scope == "per_caller"); !l) co_return std::unexpected(l.error());

    const ChannelStore store = chancli_store(context);
    auto saved = chancli_save(store, record);
    if (!saved) co_return std::unexpected(saved.error());
    record = std::move(*saved);
    const std::string id = json_str(record, "id").value_or("");

    // A missing image is just a note, and the channel stays created. A session door is not
    // checked, and an image named in the record or a default for the machine silences the note.
    if (scope != "session") {
        const Json* sandbox = json_obj(record, "sandbox");
        if (!(sandbox && sandbox->contains("image")) && !hosting::sandbox_default_image()) {
            const bool project = scope == "per_caller";
            warn(fmt::format(
                "note: {} has no sandbox image to start sessions with, so {} until one exists. A channel's sessions "
                "always run contained — they run on THIS machine and an uncontained one would hold this machine's "
                "credentials. Set TARN_SANDBOX_IMAGE, or `image` in $TARN_HOME/sandbox.json (recipe: "
                "docs/SANDBOX-IMAGE.md). Check it with `tarn sandbox doctor`, which also tests the runtime — an image "
                "with no running docker refuses just the same.\n",
                project ? "this shared project" : "this channel answers from ONE session of its own, and this machine",
                project ? "receivers will be refused" : "every call will be refused"));
        }
    }

    const ChannelBase base = co_await chancli_daemon_chan_url(context, false);

    bool attempted = false;
    std::optional<std::string> compile_error;
    if (chan_guardian_armed(record) && !args_has_flag(flags, "no-compile")) {
        attempted = true;
        auto compiled = co_await guardctl_compile_cli(record);
        if (!compiled) {
            // A failed compile is remembered, not returned: the command still succeeds, the
            // channel stays as first saved, and the message is printed after the report.
            compile_error = compiled.error().message;
        } else if (compiled->compiled) {
            // The record goes through the store a second time once the compile reports success, so
            // what is printed below is the stored state.
            auto again = chancli_save(store, record);
            if (!again) co_return std::unexpected(again.error());
            record = std::move(*again);
        }
    }

    // The JSON form carries the compile error inside `guardian` and repeats it on standard error,
    // which keeps standard output parseable. It returns before the plain text report and the
    // closing check on whether calls can be answered.
    if (args_has_flag(flags, "json")) {
        Json out = chan_guardian_view(record);
        chancli_url_members(out, base, record);
        if (compile_error && out["guardian"].is_object()) out["guardian"]["compile_error"] = *compile_error;
        if (auto w = plat::write_standard_output(out.dump(2) + "\n"); !w) co_return w;
        if (compile_error) warn(compile_warning(*compile_error, id));
        co_return Result<void>{};
    }

    std::string text = chancli_created_report(record, base, attempted);
    if (attempted && !compile_error)
        text += fmt::format("            compiled and IN FORCE — the guardian service was reached.\n"
                            "            read what it became: tarn channel guardian {}\n",
                            id);
    // The report is written before the warnings, and a failed write ends the command with that
    // error, so the warnings are then skipped.
    if (auto w = plat::write_standard_output(text); !w) co_return w;
    if (compile_error) warn(compile_warning(*compile_error, id));
    co_await chancli_warn_unanswerable(id);
    co_return Result<void>{};
}

}  // namespace tarn::channel
