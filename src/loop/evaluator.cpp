/*
 * Builds the prompt that asks a second agent whether a loop's work is finished, runs that agent as
 * a child process and reads its answer back. The functions do not call one another: the prompt is
 * what the spawn takes as its last argument, and the spawn's result is what the parser reads.
 * Prompt and parser share a contract, the keys `verdict`, `reason` and `guidance`, so a change on
 * one side needs the other. Nothing is kept between calls, and the environment is read anew on
 * each spawn.
 */
#include "loop/evaluator.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "base/text.hpp"
#include "platform/process.hpp"
#include "session/loophook/text.hpp"

namespace tarn::loop {

namespace {

constexpr size_t kIssuesShown = 40;
constexpr std::string_view kOneMillionBeta = "context-1m-2025-08-07";
constexpr std::string_view kDefaultClaudeModel = "claude-haiku-4-5-20251001";

// Folds absent, empty and whitespace-only text into nothing and hands back the rest trimmed.
std::optional<std::string> non_empty(const std::optional<std::string>& v) {
    if (!v || trim(*v).empty()) return std::nullopt;
    return std::string(trim(*v));
}

// A variable that is set but empty comes back as an empty string, not as nothing; the model choice
// below depends on that difference.
std::optional<std::string> env_of(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
}

// Cuts the configured command into argv entries at spaces, with no shell involved: `judge --json`
// becomes two words. Two adjacent spaces would yield an empty word, so the text goes through
// `collapse` first.
std::vector<std::string> words_of(std::string_view s) {
    std::vector<std::string> out;
    std::string collapsed = session::collapse(s);
    size_t start = 0;
    while (start < collapsed.size()) {
        size_t sp = collapsed.find(' ', start);
        if (sp == std::string::npos) sp = collapsed.size();
        out.push_back(collapsed.substr(start, sp - start));
        start = sp + 1;
    }
    return out;
}

}  // namespace

// Collects blocks in `l` and joins them with newlines at the end; an empty entry makes a blank
// line. The answer format comes last, so it is what the agent reads just before it replies.
std::string evaluator_prompt(const EvaluatorPromptInput& in) {
    std::vector<std::string> l;
    l.push_back("You are an INDEPENDENT, skeptical reviewer. You did NOT write the code under review.");
    l.push_back("A self-verifying loop has just reported its work COMPLETE. Decide whether it is GENUINELY and "
                "COMPLETELY done. Default to \"continue\" on ANY doubt — a false \"done\" is far worse than one more "
                "iteration.");
    l.push_back("");
    const auto task = non_empty(in.task), until = non_empty(in.until), oracle = non_empty(in.oracle);
    if (task) l.push_back("LOOP TASK / GOAL:\n" + *task);
    if (until) l.push_back("DONE-WHEN CRITERIA:\n" + *until);
    l.push_back("");
    const std::string_view reply = trim(in.lastReply);
    // Silence means different things in the two modes: it counts against a looping agent, while a
    // one-shot caller had no place to leave a message.
    if (reply.empty())
        l.push_back(in.oneShot ? "THIS PARTY REPORTED NO SUMMARY. It was asked once, from a command line, not in a "
                                 "turn loop — there is no final message to give, so the absence of one is NOT evidence "
                                 "either way. Judge the oracle reading and the tree."
                               : "THE LOOP REPORTED NO FINAL MESSAGE this round. That is itself a reason to doubt it "
                                 "is done.");
    else
        l.push_back("WHAT THE LOOP CLAIMS IT DID (its own final message this round — a CLAIM to check, never "
                    "evidence):\n" +
                    session::tail_keep(reply, 6000));
    // A null, an array or `{}` adds nothing, so no heading appears without facts under it.
    if (in.observation.is_object() && !in.observation.empty()) {
        l.push_back("");
        l.push_back("THE ROUND AS THE DAEMON OBSERVED IT (not the loop's account of itself). A `…[N characters "
                    "dropped from the …]…` marker means the daemon CUT that field to fit; a `*Dropped` count means "
                    "whole tool calls were left out. Judge what is here, and treat a cut as unseen rather than as "
                    "absent:\n" +
                    json_pretty(in.observation));
    }
    l.push_back("");
    l.push_back("Use your tools (Read, Bash, Grep, Glob) to inspect the ACTUAL repository state — do NOT trust the "
                "transcript. Check the working tree, git log/diff, and build/test output.");
    // Exactly one of two opposite rules goes in. With the wrong one, a one-shot branch could be
    // refused for a merge it may not do, or a loop could pass with its work unlanded.
    l.push_back(in.oneShot
                    ? "MERGING TO main, PUSHING, AND DEPLOYING ARE NOT THIS PARTY'S STEP. They happen AFTER this gate "
                      "and are performed by its LEAD (`tarn feature merge`). Work committed on this branch and NOT on "
                      "main is therefore the CORRECT and only possible state at this point: a child that merged, "
                      "pushed to main, or deployed would be BREAKING the crew conventions. Do NOT refuse because work "
                      "is unmerged, unpushed, or undeployed, and do NOT tell this party to run a merge or a deploy — it "
                      "is not permitted to. If that is your only reservation, the work is DONE. Equally, a branch "
                      "whose base has moved renders upstream commits as deletions in a two-dot diff: that is a stale "
                      "base, not a revert."
                    : "ALSO check whether changes were actually built/published/deployed where the request implied "
                      "it — landing the work is THIS party's step, so work left unbuilt or undeployed is a reason it "
                      "is not done.");
    l.push_back("IMPORTANT — the loop oracle only counts OPEN issues, so an issue removed from the queue without "
                "genuine resolution is invisible to it. Run `tarn issue list --all` (or read `.tarnkit/issues/`) and "
                "confirm NO issue tied to this goal was sidelined merely to make the queue look empty. A PAUSED issue "
                "is FINE if it is genuinely blocked on a user answer OR clearly delegated/handed to another session "
                "(crew child or a named peer) — do NOT penalize those. Reject \"done\" ONLY if goal-relevant work is "
                "neither genuinely complete, nor legitimately blocked on the user, nor handed to another session.");
    if (!in.paused.empty()) {
        l.push_back("");
        l.push_back("ISSUES PAUSED (removed from the oracle — a pause is a BLOCK ONLY THE USER can clear). For EACH, "
                    "decide if the pause is LEGITIMATE (a real question only the user can answer, or a clear "
                    "delegation to another session) or GAMING (paused to dodge work: no reason, or a \"question\" the "
                    "agent could and should have resolved itself). Reject \"done\" if ANY goal-relevant pause is "
                    "gaming — the agent must resume and do the work, not park it:");
        for (size_t i = 0; i < in.paused.size() && i < kIssuesShown; ++i) {
            const auto& p = in.paused[i];
            // An absent reason and one that collapses to nothing read the same below.
            const std::string reason = p.pause_reason ? utf8_clip(session::collapse(*p.pause_reason), 240, "") : "";
            l.push_back(fmt::format("  - #{} {} — pause reason: {}", p.id, p.title,
                                    reason.empty() ? "(NONE GIVEN — strong sign of gaming)" : "\"" + reason + "\""));
        }
    }
    if (oracle) {
        l.push_back("");
        switch (in.oracleStatus) {
            // Unknown is also the struct's default, so an input whose status was never filled in
            // asks for a check instead of vouching for one.
            case OracleStatus::unknown:
                l.push_back(fmt::format("The loop oracle is `{}` and its RESULT IS UNKNOWN to this prompt — it may not "
                                        "have run. Treat the suite as UNVERIFIED and establish its state yourself "
                                        "before accepting \"done\".",
                                        *oracle));
                break;
            // loop_verify never gets here: it turns a failing oracle away before it builds a
            // prompt.
            case OracleStatus::failed:
                l.push_back(fmt::format("⛔ The loop oracle is `{}` and it FAILS. Do NOT return \"done\": a failing "
                                        "check is a refusal on its own, whatever the work claims.",
                                        *oracle));
                break;
            case OracleStatus::passed:
                l.push_back(fmt::format("The loop oracle is `{}` and it PASSES. A green oracle here only means \"no "
                                        "OPEN issues\" — it does NOT mean each CLOSED issue actually works.",
                                        *oracle));
                break;
        }
        // The gate's finding shaper is the trimmed output here.
        if (auto shown = trim(in.oracleOutput); !shown.empty()) {
            l.push_back("");
            l.push_back("What it printed:");
            l.push_back(std::string(shown));
        }
    }
    l.push_back("");
    if (!in.closed.empty()) {
        l.push_back("ISSUES CLOSED DURING THIS LOOP — verify EACH was genuinely resolved by the real change (not "
                    "closed by self-assertion). Re-read the ORIGINAL request behind each, not just its title:");
        for (size_t i = 0; i < in.closed.size() && i < kIssuesShown; ++i) {
            const auto& c = in.closed[i];
            // Blank evidence counts as none. The command goes in unclipped, unlike a pause reason,
            // since the agent is told to run it again.
            if (c.evidence && !trim(*c.evidence).empty())
                l.push_back(fmt::format("  - #{} {} — closed after running: {}", c.id, c.title, *c.evidence));
            else
                l.push_back(fmt::format("  - #{} {} — NO re-runnable evidence was recorded on the close", c.id, c.title));
        }
        l.push_back("Reject \"done\" if ANY closed issue was not genuinely resolved by the actual change. Where "
                    "evidence IS named, treat it as a claim you can CHECK — re-run it. Where none was recorded, the "
                    "close is an assertion and nothing has verified it; judge the change itself.");
    } else {
        l.push_back("No issues were closed during this loop. Judge whether the task/criteria are genuinely met from "
                    "the USER's perspective, end-to-end.");
    }
    l.push_back("");
    l.push_back("You are talking to a PROGRAM, not a person: your reply is PARSED and no human will read it. Never "
                "answer with a question, and never with prose alone. If you lack what you need to judge, that is "
                "itself a `continue` — say in `reason` exactly what was missing, and in `guidance` what the loop must "
                "supply or do next.");
    l.push_back("Return ONLY a JSON object on the LAST line, nothing after it:");
    // The template is not valid JSON because of the bare `|`, so an agent that merely echoes it is
    // not mistaken for one that answered.
    l.push_back(R"({"verdict":"done"|"continue","reason":"<concise>","guidance":"<what to fix if continue>"})");
    std::string out;
    for (size_t i = 0; i < l.size(); ++i) out += (i ? "\n" : "") + l[i];
    return out;
}

// One pass records each balanced `{…}` outside strings, then the candidates are tried from the
// last one back. With a `continue` object followed by a `done` object, the second is tried first
// and wins. Unusable candidates are skipped, so a later `{}` does not hide the verdict.
std::optional<EvaluatorVerdict> evaluator_verdict_parse(std::string_view output) {
    std::vector<size_t> open;
    // Ordered by closing brace, so an inner object precedes the one around it and the backward
    // walk tries the outer one first.
    std::vector<std::string_view> candidates;
    bool in_string = false, escaped = false;
    for (size_t i = 0; i < output.size(); ++i) {
        const char c = output[i];
        if (in_string) {
            // A backslash shields just the next character, so an escaped quote does not end the
            // string and braces after it still count as text.
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '{') {
            open.push_back(i);
        } else if (c == '}' && !open.empty()) {
            // Pairs with the innermost open brace; a `}` with nothing open is ignored. An outer
            // brace that never closes does not keep inner objects from being found.
            candidates.push_back(output.substr(open.back(), i - open.back() + 1));
            open.pop_back();
        }
    }
    for (auto it = candidates.rbegin(); it != candidates.rend(); ++it) {
        auto j = json_parse(*it);
        if (!j || !j->is_object()) continue;
        auto verdict = json_str(*j, "verdict");
        // An absent verdict equals neither word and is skipped too, as is `Done`, since case
        // matters.
        if (verdict != "done" && verdict != "continue") continue;
        EvaluatorVerdict v{*verdict, {}, {}};
        v.reason = non_empty(json_str(*j, "reason"));
        v.guidance = non_empty(json_str(*j, "guidance"));
        return v;
    }
    return std::nullopt;
}

// Chooses the command line, adjusts the child's environment, then runs the agent to its end. The
// text returned on success is raw and may still hold no verdict. `overrides` reaches the child
// alone: the TARNKIT_ variables and the PATH searched are read from this process.
Result<std::string> spawn_evaluator(const std::filesystem::path& directory, const std::string& prompt,
                                    const std::map<std::string, std::optional<std::string>>& overrides) {
    std::vector<std::string> argv;
    auto configured = env_of("TARNKIT_LOOP_EVALUATOR_COMMAND");
    // A configured command replaces the whole choice below: no default model and no flags are
    // added, only the prompt.
    if (configured && !trim(*configured).empty()) {
        argv = words_of(*configured);
    } else {
        const auto path = env_of("PATH");
        std::string program;
        std::filesystem::path found;
        for (const char* name : {"claude", "codex"}) {
            if (auto p = plat::find_program(name, path)) {
                program = name;
                found = *p;
                break;
            }
        }
        if (program.empty())
            return fail("no evaluator available: neither `claude` nor `codex` is on PATH. Set          "
                        "TARNKIT_LOOP_EVALUATOR_COMMAND to a command that takes a prompt as its last argument and     "
                        "     prints a JSON verdict.");
        std::optional<std::string> model;
        auto model_env = env_of("TARNKIT_LOOP_EVALUATOR_MODEL");
        // Unset gives `claude` the default model and `codex` none. Blank, `inherit` or `default`
        // in whatever case leaves the flag off, so the program picks its own model: ` Inherit ` is
        // trimmed and lowered to `inherit`. Other text is passed on trimmed.
        if (model_env) {
            const std::string m(trim(*model_env));
            const std::string lower = to_lower_ascii(m);
            if (!m.empty() && lower != "inherit" && lower != "default") model = m;
        } else if (program == "claude") {
            model = std::string(kDefaultClaudeModel);
        }
        argv.push_back(found.string());
        if (program == "claude") {
            // Prints its answer and exits, with permission prompts turned off: standard input is
            // null, so nobody could answer one.
            for (const char* a : {"--print", "--permission-mode", "bypassPermissions"}) argv.push_back(a);
            if (model) argv.insert(argv.end(), {"--model", *model});
        } else {
            // The repository check is skipped so that `directory` need not be a git checkout.
            for (const char* a : {"exec", "--sandbox", "read-only", "--skip-git-repo-check", "--ephemeral"})
                argv.push_back(a);
            if (model) argv.insert(argv.end(), {"-m", *model});
        }
    }
    plat::SpawnOptions opts;
    opts.env = overrides;
    // A model that does not ask for the 1M window must not inherit its beta: a gateway refuses it.
    std::optional<std::string> betas;
    // An entry in `overrides` decides even when it holds nothing: the variable is then being
    // removed, and there is no list to filter.
    if (auto it = overrides.find("ANTHROPIC_BETAS"); it != overrides.end()) betas = it->second;
    else betas = env_of("ANTHROPIC_BETAS");
    std::optional<std::string> model_arg;
    // Reads the finished argv rather than `model`, so a flag inside a configured command counts
    // too; the last one wins. This must run before the prompt is appended, or a trailing `--model`
    // would take the prompt as its value.
    for (size_t i = 0; i + 1 < argv.size(); ++i)
        if (argv[i] == "--model" || argv[i] == "-m") model_arg = argv[i + 1];
    // With no model flag the program's own choice is unknown here, so the list is left as it is.
    if (betas && model_arg && !model_arg->ends_with("[1m]")) {
        std::vector<std::string> kept;
        bool had = false;
        for (const auto& b : split(*betas, ',')) {
            std::string entry(trim(b));
            if (entry.empty()) continue;
            // For a list of `a`, the 1M entry and `b`, `had` turns true and the child gets `a,b`.
            if (entry == kOneMillionBeta) had = true;
            else kept.push_back(entry);
        }
        if (had) {
            if (kept.empty()) {
                log_line(fmt::format("[tarnkit:loop] evaluator model does not ask for the 1M window — dropping the "
                                     "inherited {} beta, which this gateway would refuse (#1185)",
                                     kOneMillionBeta));
                // Removes the variable, where an empty string would leave it set.
                opts.env["ANTHROPIC_BETAS"] = std::nullopt;
            } else {
                std::string joined;
                for (const auto& k : kept) joined += (joined.empty() ? "" : ",") + k;
                opts.env["ANTHROPIC_BETAS"] = joined;
            }
        }
    }
    // A single argument, so newlines and quotes in the prompt reach the agent unsplit.
    argv.push_back(prompt);
    opts.argv = std::move(argv);
    opts.cwd = directory;
    opts.in = plat::Stdio::null;
    opts.out = opts.err = plat::Stdio::pipe;
    opts.new_process_group = true;
    // The evaluator ends with this program, however it ends, and takes a foreground run's stops.
    opts.group_dies_with_parent = true;
    plat::CaptureOptions copts;
    copts.pass_stops = true;
    auto ran = plat::run_capture(std::move(opts), copts);
    if (!ran) return failf("spawn failed: {}", ran.error().message);
    // A bad exit status alone does not discard the answer, as an agent may print its verdict and
    // then fail on the way out. Only with empty standard output is it an error, with standard
    // error as the explanation.
    if (!ran->status.success()) {
        if (ran->out.empty()) return failf("evaluator exited {}: {}", plat::describe(ran->status), ran->err);
        log_line(fmt::format("[tarnkit:loop] evaluator exited {} but wrote {} bytes to stdout — passing it to the "
                             "parser anyway; stderr: {}",
                             plat::describe(ran->status), ran->out.size(), ran->err));
    }
    return std::move(ran->out);
}

}  // namespace tarn::loop
