/*
 * Carries out the issue commands that comment on, retract from, pause and resume an issue,
 * returning 0 on success and 1 otherwise. Commenting and retracting write to the store first, then
 * pass the updated issue to a shared coroutine that works out who holds it and, when asked, sends
 * that session a turn through the deliverer the caller supplied. A 1 from these two can therefore
 * mean that nothing was written, or that the text is stored but the holder was not told. Pausing
 * reads and rewrites the issue under the store lock, while resuming leaves its write to the store
 * call. Arguments are checked before the store is changed.
 */
#include "issue/closing/followup.hpp"

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/text.hpp"
#include "issue/add.hpp"
#include "issue/storage/ops.hpp"
#include "issue/storage/store.hpp"
#include "issue/verbs.hpp"
#include "platform/process.hpp"
#include "session/loophook/state.hpp"

namespace tarn::issue {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

using Words = std::span<const std::string>;

// Minimum length of a commit sha given to `--refutes` or `--confirms`, counted in characters and
// inclusive: 7 is accepted, 6 is refused.
constexpr size_t kShaFloor = 7;

// Prints a refusal to standard error and returns 1, so a verb can refuse in one statement with
// `return` or `co_return`. A newline is added only when the text lacks one, so messages may be
// written either way.
uint32_t refuse_text(std::string_view text) {
    print_err(text.ends_with('\n') ? std::string(text) : fmt::format("{}\n", text));
    return 1;
}

// Printed when the comment verb gets no positional argument at all; an id without a body gets a
// shorter message. It goes through the refusal path, so it lands on standard error with a result
// of 1.
constexpr std::string_view kCommentUsage =
    R"TXT(usage: tarn issue comment <id> "<text>" [--dispatch] [--refutes <sha>]
       tarn issue comment <id> "<text>" --confirms <sha> --confirm-cmd "<check>"
       tarn issue comment <id> --body-file <path> [--dispatch]

By default the text is recorded as a follow-up on the issue and nobody is woken: the line printed
after it names the session working the issue, if any, and says it was not woken.

--dispatch also hands the follow-up to the session working the issue as a new turn, so it acts on
it now. --record and --no-wake are accepted and do nothing: they name the default (#0878).

--refutes <sha> records that the commit does NOT fix the issue (#0578). `tarn issue pending` then
stops advising a close for that commit; the note is keyed on the commit, so a later fix is still
advised.

--confirms <sha> records that the commit's claim held (#1112); its row in the pending report stays,
worded as confirmed. --confirm-cmd "<check>" is run here first and earns a ✓ only by exiting 0.
Without it the note is a ⚠ that says nothing was run: reading the oracle does not count.

--body-file <path> takes the text from a file. Prefer it for command text, tool output or
backticks: the positional body is evaluated by the shell before tarn sees it.
)TXT";

// Nobody, this session, or another with its id, as the note on an issue must reach.
struct WakeVerb {
    std::string_view word;     // "comment" or "retraction"
    bool wake_other = false;   // deliver to another holder
};

// A missing session id and a blank one both come back as nullopt, so later code has a single "no
// sender" case to handle. A real id is returned trimmed.
std::optional<std::string> sender_of(const IssueContext& ctx) {
    if (!ctx.current_session || trim(*ctx.current_session).empty()) return std::nullopt;
    return std::string(trim(*ctx.current_session));
}

// The wake-and-deliver sequence a comment and a retraction share: the line for a holder that is
// not woken, or the delivery and its report; a failed delivery is recorded on the issue.
asio::awaitable<uint32_t> wake_holder(const IssueContext& ctx, const Issue& issue, std::string_view recorded,
                                      WakeVerb verb, std::string turn, const TurnDeliverer& deliver) {
    // Runs after the text is stored, so the paths below differ only in what is printed and whether
    // a turn is sent. The reference and view parameters must outlive each suspension; both callers
    // await this coroutine directly, which keeps their locals alive until it finishes.
    const auto target = issue_notify_target(issue, sender_of(ctx), recorded);
    const std::string& id = issue.id;
    if (target.kind == NotifyTarget::Kind::none) {
        print_out(fmt::format("Recorded on #{} — nobody is working it, so nothing was dispatched.\n", id));
        co_return 0u;
    }
    // Tested before `wake_other`, so even with --dispatch a session never sends a turn to itself.
    if (target.kind == NotifyTarget::Kind::self) {
        print_out(fmt::format("Recorded on #{} — you are the session working it, so nothing was dispatched.\n", id));
        co_return 0u;
    }
    const std::string& holder = target.session;
    // Without a request to wake, the result is still 0: recording was all that was asked for. The
    // message names the holder so the caller knows who has not seen the text yet.
    if (!verb.wake_other) {
        print_out(fmt::format("Recorded on #{} — {} is working it and was NOT woken. It will read this when it next "
                              "reads the issue; nothing is running now. (Pass --dispatch to wake it now.)\n",
                              id, holder));
        co_return 0u;
    }
    // The only point where the holder is contacted. `turn` is moved out here and must not be read
    // afterwards; `holder` refers into `target`, which lives in this coroutine's frame and so
    // survives the suspension.
    const remote::DeliveryOutcome outcome = co_await deliver(holder, std::move(turn));
    switch (outcome.kind) {
    case remote::DeliveryOutcome::sent:
        print_out(fmt::format("→ WOKE {} — it is now running a turn on #{}. (This is what --dispatch does; without "
                              "it a {} is recorded and nobody is woken.)\n",
                              holder, id, verb.word));
        co_return 0u;
    // Counted as success with a caveat: the result is 0, but the warning goes to standard error so
    // it stays apart from normal output.
    case remote::DeliveryOutcome::recorded:
        print_err(fmt::format("warning: #{} {} recorded for {} — {}\n", id, verb.word, holder, outcome.caveat));
        co_return 0u;
    // Also 0, because a caller that took a queued message for a failure and retried would give the
    // holder the same turn twice.
    case remote::DeliveryOutcome::queued:
        print_err(fmt::format("note: the {} IS on issue #{} and {} — the session working it — has it QUEUED, not yet "
                              "read: {}\nNothing more is owed. Do NOT repeat it; a second copy would arrive as a "
                              "second turn.\n",
                              verb.word, id, holder, remote::describe_delivery(outcome, holder)));
        co_return 0u;
    case remote::DeliveryOutcome::unreachable:
    // Both failures leave the switch and share the code below; the other outcomes have returned by
    // now.
    case remote::DeliveryOutcome::lost: break;
    }
    // Two descriptions of one failure are used: the full one for the terminal, and the bare reason
    // for the note stored on the issue. Storing that note can fail as well, which adds a warning
    // but does not change the result.
    const std::string detail = remote::describe_delivery(outcome, holder);
    auto noted = issue_comment(ctx.root, id, issue_delivery_failed_note(holder, outcome.reason));
    if (!noted || !*noted)
        print_err(fmt::format("warning: could not record the delivery failure on #{} — the issue is no longer "
                              "readable\n",
                              id));
    print_err(fmt::format("error: the {0} IS on issue #{1}, but {2} — the session working it — was NOT told: {3}\n"
                          "That session is still working from the brief it already had. Do not repeat it (the text "
                          "is already on the issue); this failure has been RECORDED ON #{1} so the next reader does "
                          "not assume otherwise.\n",
                          verb.word, id, holder, detail));
    // Returns 1 although the comment or retraction is already stored. Running the verb again would
    // record the text a second time, which is why the message says not to repeat it.
    co_return 1u;
}

// `report` is empty when the check passed; otherwise it holds the text shown inside the refusal.
struct CheckRun {
    bool passed = false;
    std::string report;
};

// The check runs in the caller's environment, unchanged, with its output captured for the report.
asio::awaitable<CheckRun> confirm_check_run(std::string command, fs::path dir) {
    plat::SpawnOptions opts;
    // The command is one string interpreted by `sh`, so pipes, quotes and `&&` work, and the
    // status tested below is the shell's. For `make && ./t`, a failing `make` means `./t` never
    // runs and the check fails.
    opts.argv = {"sh", "-c", std::move(command)};
    opts.cwd = std::move(dir);
    // It ends with this program, however it ends, and takes this program's stop signals.
    opts.group_dies_with_parent = true;
    plat::CaptureOptions copts;
    copts.pass_stops = true;
    auto ran = co_await plat::async_run_capture(std::move(opts), std::move(copts));
    // A command that could not be started counts as a failed check, so it can never produce a
    // confirmation.
    if (!ran) co_return CheckRun{false, fmt::format("(could not run verify-cmd: {})", ran.error().message)};
    if (ran->status.success()) co_return CheckRun{true, ""};
    // Standard output comes first and standard error after it, not interleaved as they were
    // produced. If both are blank the exit status is described instead, so a silent failure still
    // gives the user something to read.
    std::string report = ran->out + ran->err;
    if (trim(report).empty()) report = fmt::format("(no output; {})", plat::describe(ran->status));
    co_return CheckRun{false, std::string(trim_end(report))};
}

}  // namespace

// The deliverer that really sends to a session; the verbs take it as a parameter, so a caller can
// pass another. The lambda captures nothing and takes its strings by value, so the coroutine owns
// what it uses after a suspension. Captures would live in the lambda object rather than the
// coroutine frame and could dangle.
TurnDeliverer workspace_deliverer() {
    return [](std::string session, std::string text) -> asio::awaitable<remote::DeliveryOutcome> {
        co_return co_await remote::deliver_to_session(std::move(session), std::move(text));
    };
}

// Puts the sha between title and text in a fixed shape. With title "✗ CLAIM REFUTED", sha "
// abc1234 " and text "still fails", the result is "✗ CLAIM REFUTED: abc1234 — still fails".
std::string claim_note(std::string_view title, std::string_view sha, std::string_view text) {
    return fmt::format("{}: {} — {}", title, trim(sha), trim(text));
}

// Returns the refusal text, or nullopt when the sha is long enough. Only the length is tested, not
// whether the characters are hexadecimal or the commit exists. `reason` completes the sentence
// with what too short a prefix would do, which differs between the two flags.
std::optional<std::string> claim_sha_floor(std::string_view flag, std::string_view sha, std::string_view reason) {
    if (utf8_length(sha) >= kShaFloor) return std::nullopt;
    return fmt::format("Refusing: `{} {}` is shorter than {} characters, and a \nshort coordinate is a prefix of "
                       "commits it was never meant to name — it would \n{}, silently. Pass the sha `tarn issue "
                       "pending` printed.",
                       flag, sha, kShaFloor, reason);
}

// Builds the follow-up from whichever parts are present. Blocked "no key" with question "Which?"
// and options A and B gives the BLOCKED line, a blank line, the question line, then "Options: A ·
// B". A blank `blocked` counts as absent, and with neither part a generic waiting line is
// returned, so the follow-up is never empty.
std::string pause_followup_text(const std::optional<std::string>& blocked, const std::optional<Json>& question) {
    std::optional<std::string> block_line, question_line;
    if (blocked && !trim(*blocked).empty()) block_line = fmt::format("⏸ Paused — BLOCKED: {}", trim(*blocked));
    if (question) {
        std::string choices;
        if (const Json* options = json_arr(*question, "options"); options && !options->empty()) {
            std::vector<std::string> names;
            // An option that is not a string is shown as its JSON text instead of throwing, as
            // `get<std::string>` would.
            for (const Json& o : *options) names.push_back(o.is_string() ? o.get<std::string>() : o.dump());
            choices = fmt::format("\nOptions: {}", fmt::join(names, " · "));
        }
        question_line = fmt::format("⏸ Paused — needs your input: {}{}", json_str(*question, "text").value_or(""),
                                    choices);
    }
    if (block_line && question_line) return *block_line + "\n\n" + *question_line;
    if (block_line) return *block_line;
    if (question_line) return *question_line;
    return "⏸ Paused — waiting on your input.";
}

// Settles the body, then the claim flags, then runs any check, and only then writes. A refusal
// before the write can therefore truthfully say that nothing was written; keep new validation
// above the `issue_comment` call.
asio::awaitable<uint32_t> issue_comment_verb(const IssueContext& ctx, TurnDeliverer deliver) {
    const Words words = ctx.rest;
    const auto positionals = issue_positionals(words);
    // Two layers: the outer one is an error to report, and the inner one is empty when no file
    // body was given. Hence `*file_body` below asks whether there is a body and `**file_body` is
    // its text.
    auto file_body = issue_body_file(words, "comment");
    if (!file_body) co_return refuse_text(file_body.error().message);
    if (positionals.empty()) co_return refuse_text(kCommentUsage);
    const std::string& id = positionals[0];

    std::string text;
    if (positionals.size() >= 2) {
        if (*file_body)
            co_return refuse_text(fmt::format(
                "refusing: a positional body and --body-file are two sources for one comment, and \nboth were given. "
                "Nothing was written.\n  the file:  tarn issue comment {0} --body-file <path>\n  the text:  tarn "
                "issue comment {0} \"<the note>\"\n",
                id));
        // Only the positional body is tested, since there a path would be stored as if it were the
        // comment. Text read through --body-file is taken as it is.
        if (auto path = looks_like_path(positionals[1]))
            co_return refuse_text(fmt::format(
                "refusing: the comment body looks like a PATH, not comment text ({1} exists on \ndisk). Nothing was "
                "written. The positional body takes TEXT and will not read \na file for you.\n  did you mean:     "
                "tarn issue comment {0} --body-file {1}\n  or pass the text: tarn issue comment {0} \"$(cat {1})\"\n",
                id, *path));
        text = positionals[1];
    } else if (*file_body) {
        text = **file_body;
    } else {
        co_return refuse_text("usage: tarn issue comment <id> \"<text>\" | --body-file <path>\nNothing was written — a "
                              "comment with no body is the content-free note #0786 is \nabout. Run `tarn issue comment "
                              "--help` for the flags this verb accepts.\n");
    }

    // Distinguishes an absent flag (nullopt) from a blank value (an empty string). A blank sha
    // therefore still reaches the length check and is refused with length 0, instead of being
    // treated as if the flag had not been given.
    auto trimmed_value = [&](std::string_view flag) -> std::optional<std::string> {
        auto v = args_next_after(words, flag);
        if (!v) return std::nullopt;
        return std::string(trim(*v));
    };
    const auto refutes = trimmed_value("--refutes");
    if (refutes)
        if (auto r = claim_sha_floor("--refutes", *refutes,
                                     "suppress the close-advice for every future fix of this issue"))
            co_return refuse_text(*r);
    const auto confirms = trimmed_value("--confirms");
    const auto confirm_cmd = trimmed_value("--confirm-cmd");
    if (refutes && confirms)
        co_return refuse_text("refusing: --refutes and --confirms contradict each other on the same comment, and "
                              "\nnothing was written. File the one you measured; if a check passed on one commit and "
                              "\nfailed on another, that is two comments naming two coordinates.\n");
    // Must stay ahead of the check run further down, because the message promises that the command
    // was not executed.
    if (confirm_cmd && !confirms)
        co_return refuse_text(fmt::format(
            "refusing: --confirm-cmd names a check but --confirms names no COMMIT for it to be \nabout, so nothing "
            "could be recorded against a coordinate. Nothing was written, and \nthe check was NOT run.\n  spell it: "
            "tarn issue comment {} --confirms <sha> --confirm-cmd \"<the check>\" \"<what it proves>\"\n",
            id));
    if (confirms)
        if (auto r = claim_sha_floor("--confirms", *confirms, "mark every future claim on this issue verified"))
            co_return refuse_text(*r);

    // The check runs in the caller's working directory, and the confirmation names that directory.
    // The store root is used only when the working directory cannot be read.
    std::error_code ec;
    fs::path dir = fs::current_path(ec);
    if (ec) dir = ctx.root;

    std::string recorded = text;
    if (refutes) {
        recorded = claim_note("✗ CLAIM REFUTED", *refutes, text);
    } else if (confirms && confirm_cmd) {
        // Running the check before the store is touched means a failed one leaves the issue
        // unchanged. It also means an unknown issue id is reported only after the check has
        // passed.
        const CheckRun check = co_await confirm_check_run(*confirm_cmd, dir);
        if (!check.passed)
            co_return refuse_text(fmt::format(
                "refusing: the --confirm-cmd FAILED, so nothing was written and no \nconfirmation was "
                "recorded.\n{}\nA check that ran and failed is a REFUTATION — record it as one, which is the \nflag "
                "that makes `pending` stop advising this commit:\n  tarn issue comment {} --refutes {} \"<why it is "
                "not done>\"\n",
                check.report, id, *confirms));
        recorded = claim_note("✓ CLAIM CONFIRMED", *confirms,
                              fmt::format("{} — it PASSED in {}: `{}`", trim(text), dir.string(), *confirm_cmd));
    } else if (confirms) {
        // A confirmation without a command gets its own title and the suffix "(nothing was run)",
        // so a reader cannot mistake it for one backed by a passing check.
        recorded =
            claim_note("⚠ CLAIM REVIEWED, NOTHING RUN", *confirms, fmt::format("{} (nothing was run)", trim(text)));
    }

    // The result has two layers: an error means the store call failed, and an empty value means
    // there is no such issue. Both must be ruled out before `**updated` is read.
    auto updated = issue_comment(ctx.root, id, recorded);
    if (!updated) co_return refuse_text(updated.error().message);
    if (!*updated) co_return refuse_text(fmt::format("Issue not found: {}", id));
    const Issue& issue = **updated;
    // Reported before delivery starts, so the user sees that the comment was stored even if waking
    // the holder then fails.
    emit_issue(ctx.json, issue, fmt::format("Commented on #{}", issue.id));
    co_return co_await wake_holder(ctx, issue, recorded, {"comment", args_have_flag(words, "--dispatch")},
                                   comment_wake_text(issue.id, issue.title, sender_of(ctx), recorded), deliver);
}

// Differs from commenting in that it always tries to reach another session working the issue, with
// no flag needed, because that session may be acting on the withdrawn claim.
asio::awaitable<uint32_t> issue_retract_verb(const IssueContext& ctx, TurnDeliverer deliver) {
    const Words words = ctx.rest;
    const auto positionals = issue_positionals(words);
    if (positionals.size() < 2)
        co_return refuse_text("usage: tarn issue retract <id> \"<what is no longer true>\" [--supersedes \"<the "
                              "claim it replaces>\"]\n");
    const std::string& id = positionals[0];
    const std::string& text = positionals[1];
    // Catches a body of nothing but whitespace, which the count of positionals lets through.
    if (trim(text).empty())
        co_return refuse_text("tarn issue retract: the retraction is empty. Nothing was written — re-run with what "
                              "is no longer true.\n");
    auto updated = issue_retract(ctx.root, id, text, args_next_after(words, "--supersedes"));
    if (!updated) co_return refuse_text(updated.error().message);
    if (!*updated) co_return refuse_text(fmt::format("Issue not found: {}", id));
    const Issue& issue = **updated;
    emit_issue(ctx.json, issue,
               fmt::format("Retracted on #{} — the correction is now at the TOP of the description, the previous "
                           "text is kept below it under `## Superseded`",
                           issue.id));
    // Looked up here only to choose the notice printed before delivery; `wake_holder` makes the
    // same lookup with the same arguments and acts on it. When nobody holds the issue, no extra
    // notice is printed.
    const auto target = issue_notify_target(issue, sender_of(ctx), text);
    if (target.kind == NotifyTarget::Kind::self)
        print_err(fmt::format("note: #{} is in_progress and you ({}) are the session working it — no turn sent. "
                              "Re-read your own plan against the correction before your next change.\n",
                              issue.id, target.session));
    else if (target.kind == NotifyTarget::Kind::worker)
        print_err(fmt::format("warning: #{} is in_progress and {} is working it — it may already be acting on what "
                              "you just retracted. Telling it now; if that fails, re-brief it yourself.\n",
                              issue.id, target.session));
    co_return co_await wake_holder(ctx, issue, text, {"retraction", true},
                                   retraction_wake_text(issue.id, issue.title, sender_of(ctx), text), deliver);
}

// Not a coroutine, and it wakes nobody: the pause is complete once the store write succeeds.
uint32_t issue_pause_verb(const IssueContext& ctx) {
    const Words words = ctx.rest;
    const auto positionals = issue_positionals(words);
    if (positionals.empty())
        return refuse_text("usage: tarn issue pause <id> --blocked \"<reason>\" [--question \"…\"] [--option \"A\" "
                           "--option \"B\"]\n");
    const std::string& id = positionals[0];
    const auto blocked = args_next_after(words, "--blocked");

    // A loop must not empty its own queue by parking finished work: inside one, only a declared
    // block pauses. A session id that is not one path component finds no loop state.
    if (ctx.current_session && !args_have_flag(words, "--blocked"))
        if (auto state = session::loop_state_read(ctx.root, *ctx.current_session);
            state && json_bool(*state, "active") == true)
            return refuse_text(fmt::format(
                "Refusing to pause #{0}: a loop is active and no genuine block was declared.\nFinished work should "
                "be CLOSED, not paused for verification — self-verify (cite the\ncommit/tests, note anything you "
                "couldn't check), `tarn issue close {0}`, and the user\nreopens with a follow-up if it's wrong. Only "
                "pause for a REAL block you cannot resolve by\nany default (missing secret/access, a destructive "
                "action needing sign-off, or a decision\nthe user explicitly reserved): re-run with `--blocked \"<the "
                "specific blocker>\"`.\n",
                id));

    // A blank question counts as none, and options are read only when there is a question.
    // `--question " Which? " --option A --option " "` yields the text "Which?" and the single
    // option "A".
    const auto question = args_next_after(words, "--question");
    std::optional<Json> asked;
    if (question && !trim(*question).empty()) {
        Json options = Json::array();
        for (const std::string& o : flag_values(words, "--option"))
            if (!trim(o).empty()) options.push_back(std::string(trim(o)));
        asked = Json::object();
        (*asked)["text"] = std::string(trim(*question));
        (*asked)["options"] = std::move(options);
        (*asked)["askedAt"] = now_iso();
    }

    // The follow-up and the fields land in one write under one hold of the lock: no other writer
    // comes between them, and a crash leaves either both or neither. A lock that cannot be taken
    // refuses, rather than writing over a concurrent comment or close.
    auto lock = issue_store_lock(ctx.root);
    if (!lock) return refuse_text(lock.error().message);
    // Loaded after the lock is taken, because the new body is built from this one. A copy read
    // earlier could miss a comment added in between, and writing it back would erase that comment.
    auto current = issue_load(ctx.root, id);
    if (!current) return refuse_text(fmt::format("Issue not found: {}", id));
    IssuePatch patch;
    patch.status = "paused";
    patch.body = followup_body(current->body, pause_followup_text(blocked, asked), now_iso());
    // Assigned whether or not there is a blocker, with an empty optional when the value is missing
    // or blank. The question and the answer below are likewise assigned on every pause.
    patch.blocked = blocked && !trim(*blocked).empty() ? std::optional<std::string>(std::string(trim(*blocked)))
                                                       : std::optional<std::string>();
    patch.question = Change<Json>(asked);
    patch.answer = std::optional<std::string>();
    auto updated = issue_update(ctx.root, id, patch);
    // Released as soon as the write returns, so other writers do not wait for the printing below.
    lock->reset();
    if (!updated) return refuse_text(updated.error().message);
    if (!*updated) return refuse_text(fmt::format("Issue not found: {}", id));
    const Issue& issue = **updated;
    // Taken from the stored issue rather than the command line, so the line shows what was
    // actually saved.
    const std::string blocked_part = issue.blocked ? fmt::format(" — BLOCKED: {}", *issue.blocked) : std::string();
    const std::string asked_part = question ? fmt::format(" — asked: {}", *question) : std::string();
    emit_issue(ctx.json, issue, fmt::format("Paused #{}{}{}", issue.id, blocked_part, asked_part));
    return 0;
}

// The answer may come from --answer or from the second positional, and the flag wins when both are
// present. `resume 12 "use B"` resumes issue 12 with the answer "use B"; with neither, the store
// call receives an empty optional.
uint32_t issue_resume_verb(const IssueContext& ctx) {
    const Words words = ctx.rest;
    const auto positionals = issue_positionals(words);
    if (positionals.empty()) return refuse_text("usage: tarn issue resume <id> [--answer \"…\"]\n");
    const std::string& id = positionals[0];
    std::optional<std::string> answer = args_next_after(words, "--answer");
    if (!answer && positionals.size() >= 2) answer = positionals[1];
    auto updated = issue_resume(ctx.root, id, answer);
    if (!updated) return refuse_text(updated.error().message);
    if (!*updated) return refuse_text(fmt::format("Issue not found: {}", id));
    emit_issue(ctx.json, **updated, fmt::format("Resumed #{}", (*updated)->id));
    return 0;
}

}  // namespace tarn::issue
