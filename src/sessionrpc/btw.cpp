/*
 * Puts a question to a throwaway fork of a session's Claude transcript and returns what it prints.
 * Both session methods take the same path: `fork_target` checks that the session can be forked,
 * `fork_side_question` builds the command line, and `side_question_run` runs it under a time
 * limit. `session_btw` hands the answer back as it is, while `session_regenerate_summary` picks
 * two labelled lines out of it and stores them. Refusals and failed runs come back as replies with
 * `success` false, but a session without a known directory is an error.
 */
#include "sessionrpc/btw.hpp"

#include <mutex>
#include <variant>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/runtime.hpp"
#include "base/text.hpp"
#include "platform/process.hpp"
#include "session/agent/start.hpp"
#include "session/claude/overflow.hpp"
#include "session/claude/start.hpp"
#include "session/life/links.hpp"
#include "session/livetable.hpp"
#include "session/statewriter.hpp"
#include "tunnel/io.hpp"

namespace tarn::sessionrpc {

namespace fs = std::filesystem;

namespace {

// The labels TOPIC and PROJECT must match the ones `session_regenerate_summary` searches for.
// Tools are ruled out because that run gets a single turn, and a tool call would use it up before
// the answer.
constexpr std::string_view kTopicPrompt =
    "Rely only on the conversation you can already see and use no tools. Output exactly two lines and nothing "
    "else:\nTOPIC: one sentence of 10 to 18 words on what this session is working on now.\nPROJECT: one sentence "
    "on what this project or folder is about as a whole, its purpose rather than this session's task.";

Json answer_error(std::string error) { return Json{{"success", false}, {"error", std::move(error)}}; }

// A value that is missing, not a string or not usable as a file name gives none, and callers
// report all three as having no transcript yet.
std::optional<std::string> resume_id_of(const session::SessionManager& m, const std::string& session_id) {
    auto v = session::session_meta_value(*m.live, session_id, "claudeResumeId");
    if (!v || !v->is_string() || !session::resume_id_is_file_name(v->get_ref<const std::string&>())) return std::nullopt;
    return v->get<std::string>();
}

struct ForkTarget {
    std::string resume_id;
    std::string directory;
};

// What a forked run of the session needs, or the refusal reply: a flavour without forkable
// transcripts (`flavor_refusal` names it), no conversation yet. No directory is an error.
Result<std::variant<ForkTarget, Json>> fork_target(const session::SessionManager& m, const std::string& session_id,
                                                   fmt::format_string<std::string> flavor_refusal,
                                                   std::string_view no_transcript) {
    // The flavour is checked first, so a session of another backend is told that it cannot fork
    // rather than that it has no transcript. The flavour fills the `{}` of `flavor_refusal`.
    std::string flavor = session::session_flavor(m, session_id);
    using Target = std::variant<ForkTarget, Json>;
    if (flavor != "claude") return Target(answer_error(fmt::format(flavor_refusal, std::move(flavor))));
    auto resume_id = resume_id_of(m, session_id);
    if (!resume_id) return Target(answer_error(std::string(no_transcript)));
    auto dir = session::session_directory(*m.live, session_id);
    if (!dir) return fail(dir.error());
    return Target(ForkTarget{std::move(*resume_id), std::move(*dir)});
}

// For the log: a value `abc` is shown as Some("abc"), an absent one as None.
std::string shown(const std::optional<std::string>& v) {
    return v ? fmt::format("Some(\"{}\")", *v) : std::string("None");
}

// Compares plain characters because `isspace` is undefined for negative values, which the bytes of
// non-ASCII UTF-8 text are where `char` is signed.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Holds the session's place in the running-regeneration set for the method's life.
class TopicRegenMark {
public:
    TopicRegenMark(session::ManagerHandle m, std::string sid) : m_(std::move(m)), sid_(std::move(sid)) {
        std::lock_guard lock(m_->topic_regen_mu);
        // `second` is false when the session is already in the set. The new object then holds
        // nothing, and its owner is expected to ask `held()` and give up.
        held_ = m_->topic_regen_running.insert(sid_).second;
    }
    ~TopicRegenMark() {
        // A refused mark must leave the set alone, or it would erase the entry of the run that is
        // still going.
        if (!held_) return;
        std::lock_guard lock(m_->topic_regen_mu);
        m_->topic_regen_running.erase(sid_);
    }
    // A copy would erase the same entry a second time, perhaps after another run had taken it.
    TopicRegenMark(const TopicRegenMark&) = delete;
    TopicRegenMark& operator=(const TopicRegenMark&) = delete;
    bool held() const { return held_; }

private:
    session::ManagerHandle m_;
    std::string sid_;
    bool held_ = false;
};

}  // namespace

// Returns the value from the first line where the label is followed by a colon and some text. Case
// is ignored and the label need not start the line: "**Topic: fix the parser**" with TOPIC gives
// "fix the parser**". A label with nothing after its colon is passed over and the search goes on.
std::optional<std::string> labelled_line_value(std::string_view text, std::string_view label) {
    const std::string want = to_lower_ascii(label);
    while (true) {
        const size_t nl = text.find('\n');
        const std::string_view line = text.substr(0, nl);
        // Lowering ASCII letters keeps the length, so a position found in `lower` is also right in
        // `line`, from which the value is taken in its original case.
        const std::string lower = to_lower_ascii(line);
        if (const size_t at = lower.find(want); !want.empty() && at != std::string::npos) {
            std::string_view rest = trim_start(line.substr(at + want.size()));
            if (!rest.empty() && rest.front() == ':')
                if (std::string_view value = trim(rest.substr(1)); !value.empty()) return std::string(value);
        }
        // Tested after the line was examined, so a last line without a newline is searched too.
        if (nl == std::string_view::npos) return std::nullopt;
        text.remove_prefix(nl + 1);
    }
}

// Folds the text to one line, strips quotes and Markdown marks from its ends, then clips it. `"Fix
// the parser"**` becomes `Fix the parser`.
std::optional<std::string> one_line_preview(std::string_view text, size_t limit) {
    std::string one;
    bool space = false;
    for (char c : text) {
        if (is_space(c)) {
            space = true;
            continue;
        }
        // The space is written only when another character follows, so a run of blanks becomes one
        // space and blanks at either end leave nothing.
        if (space && !one.empty()) one += ' ';
        space = false;
        one += c;
    }
    // Spaces count as edge characters too, so that nested marks come off in one pass: `* "Fix" *`
    // gives `Fix`.
    auto edge = [](char c) { return c == '"' || c == '\'' || c == '*' || c == '`' || is_space(c); };
    size_t b = 0, e = one.size();
    while (b < e && edge(one[b])) ++b;
    while (e > b && edge(one[e - 1])) --e;
    std::string_view kept = std::string_view(one).substr(b, e - b);
    // Text made up of nothing but blanks, quotes and marks gives none, not an empty preview.
    if (kept.empty()) return std::nullopt;
    return utf8_clip(kept, limit);
}

asio::awaitable<Result<std::string>> side_question_run(std::vector<std::string> argv, fs::path cwd,
                                                       session::AgentEnv env, std::chrono::milliseconds limit) {
    plat::SpawnOptions opts;
    opts.argv = std::move(argv);
    opts.cwd = std::move(cwd);
    // Entered before `env` is laid over it, so an entry of the same name in `env` replaces this
    // one.
    opts.env["CLAUDECODE"] = std::nullopt;
    for (auto& [k, v] : env) opts.env.insert_or_assign(k, std::move(v));
    plat::CaptureOptions copts;
    // The time-out kills the run's whole group and reaps it: the fork runs with every permission
    // and must not go on unwatched.
    copts.timeout = limit;
    auto ran = co_await plat::async_run_capture(std::move(opts), std::move(copts));
    if (!ran) co_return fail(fmt::format("Could not run the agent: {}", ran.error().message));
    // Tested before the exit status: a run killed at the limit did not succeed either, and would
    // be reported as having exited by signal.
    if (ran->timed_out)
        co_return fail(fmt::format("The agent did not answer within {}s \u2014 the conversation may be too long to "
                                   "re-read.",
                                   std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
    if (!ran->status.success()) {
        std::string text = fmt::format("The agent exited {} without answering",
                                       ran->status.signal ? std::string("by signal") : std::to_string(ran->status.code));
        // Made valid UTF-8 first, since the counting and cutting below go by whole characters.
        const std::string err = utf8_lossy(trim(ran->err));
        if (!err.empty()) {
            const size_t chars = utf8_length(err);
            std::string_view tail = err;
            // The last 300 characters.
            for (size_t drop = chars > 300 ? chars - 300 : 0; drop > 0; --drop) {
                // Each round drops one character, its first byte and the continuation bytes
                // (10xxxxxx) after it, so the cut never falls inside a character. With 1000
                // characters 700 rounds are made; an é takes a step of 2 bytes.
                size_t step = 1;
                while (step < tail.size() && (static_cast<unsigned char>(tail[step]) & 0xC0) == 0x80) ++step;
                tail.remove_prefix(step);
            }
            text += ": ";
            text += tail;
        }
        co_return fail(std::move(text));
    }
    // A run that succeeds but prints nothing gives an empty string, not a failure.
    co_return std::string(trim(utf8_lossy(ran->out)));
}

asio::awaitable<Result<std::string>> fork_side_question(session::ManagerHandle m, std::string session_id,
                                                        std::string resume_id, std::string directory,
                                                        std::string prompt, int max_turns,
                                                        std::chrono::milliseconds limit) {
    // Each element is an argument of its own, so a prompt with spaces or line breaks needs no
    // quoting. `--fork-session` makes the resumed run continue under a new session id, which keeps
    // the exchange out of the session's own transcript. The prompt goes last and must not start
    // with "-", which the caller has to see to.
    std::vector<std::string> argv{session::claude_command(*m),
                                  "--print",
                                  "--resume",
                                  std::move(resume_id),
                                  "--fork-session",
                                  "--max-turns",
                                  std::to_string(max_turns),
                                  "--permission-mode",
                                  "bypassPermissions",
                                  std::move(prompt)};
    session::AgentEnv env = session::claude_agent_env(*m, session_id);
    co_return co_await side_question_run(std::move(argv), fs::path(directory), std::move(env), limit);
}

asio::awaitable<Result<Json>> session_btw(session::ManagerHandle m, std::string session_id, Json params) {
    std::string question;
    if (params.is_object())
        if (auto q = json_str(params, "question")) question = std::string(trim(*q));
    // Covers parameters that are not an object, a missing question and a blank one, before
    // anything about the session is looked up.
    if (question.empty()) co_return answer_error("A question is required.");
    auto target = fork_target(*m, session_id,
                              "Asking a session off the record needs a forked one-shot of its own transcript, which "
                              "only the `claude` backend offers. This session runs `{}`.",
                              "This session has no Claude transcript yet \u2014 there is nothing to ask about.");
    if (!target) co_return fail(target.error());
    if (auto* refused = std::get_if<Json>(&*target)) co_return std::move(*refused);
    // The names refer to the members inside `target`, so moving from them below empties `target`,
    // which is not read again.
    auto& [resume_id, dir] = std::get<ForkTarget>(*target);
    // The question is the run's last argument: one that starts with "-" would be read as an option
    // of the agent's command line (a permission mode, a settings file), so it is led by a space.
    if (question.front() == '-') question.insert(0, " ");
    auto answer = co_await fork_side_question(m, session_id, std::move(resume_id), std::move(dir),
                                              std::move(question), 6);
    // A run that failed or timed out becomes an ordinary reply with its message, unlike the
    // missing directory above.
    if (!answer) co_return answer_error(answer.error().message);
    co_return Json{{"success", true}, {"answer", std::move(*answer)}};
}

asio::awaitable<Result<Json>> session_regenerate_summary(session::ManagerHandle m, std::string session_id) {
    auto target = fork_target(*m, session_id,
                              "Regenerating the topic needs a forked one-shot of the agent's own transcript, which "
                              "only the `claude` backend offers. This session runs `{}`.",
                              "This session has no Claude transcript yet \u2014 send a turn first, then try again.");
    if (!target) co_return fail(target.error());
    if (auto* refused = std::get_if<Json>(&*target)) co_return std::move(*refused);
    auto& [resume_id, dir] = std::get<ForkTarget>(*target);
    // Taken after the checks, so a refused request never occupies the place. It needs a name: an
    // unnamed temporary would release the place at the end of this line instead of when the method
    // returns. A second request is turned away, not queued.
    TopicRegenMark mark(m, session_id);
    if (!mark.held()) co_return answer_error("A topic regeneration is already running for this session.");

    // `dir` is passed as a copy because the project file is located from it further down.
    auto answer = co_await fork_side_question(m, session_id, resume_id, dir, std::string(kTopicPrompt), 1);
    if (!answer) co_return answer_error(answer.error().message);
    std::optional<std::string> topic, project;
    if (auto v = labelled_line_value(*answer, "TOPIC")) topic = one_line_preview(*v, 140);
    if (auto v = labelled_line_value(*answer, "PROJECT")) project = one_line_preview(*v, 240);
    // One label is enough to go on; whichever was not found stays unset through the rest of the
    // method.
    if (!topic && !project) {
        log_line(fmt::format("[tarnkit:summary:{}] fork answered but neither label parsed; got: {}", session_id,
                             utf8_prefix(*answer, 200)));
        co_return answer_error("The agent's answer did not contain a TOPIC or PROJECT line.");
    }
    // Taken once, so the project file and the session's summary carry the same time.
    const uint64_t now = now_ms();
    if (project) {
        // Other members of the project file are kept: only the description and its source change.
        auto write = [&dir, &project, now]() -> Result<Json> {
            // The file belongs to the repository's top folder, so sessions started in different
            // subfolders share it. A top folder `/work/app` gives the name "app", while `/` has no
            // file name and falls back to "project".
            const fs::path root = session::repo_toplevel(fs::path(dir));
            std::string name = root.filename().string();
            if (name.empty()) name = "project";
            auto change = [&](Json& obj) {
                // A name already in the file is kept, and the folder name is used only when there
                // is none or it is not a string.
                if (!obj.contains("name") || !obj["name"].is_string()) obj["name"] = name;
                obj["description"] = *project;
                obj["source"] = "btw";
                obj["updatedAt"] = now;
            };
            return session::json_file_update(session::project_json_path(root), change);
        };
        // A failed write is only logged: the description still goes into the session's metadata
        // and the reply.
        if (auto wrote = co_await run_blocking(write); !wrote)
            log_line(fmt::format("[tarnkit:summary:{}] project.json write failed: {}", session_id,
                                 wrote.error().message));
    }
    // A value that was not found is left out of the patch, not set to null, so the patch says
    // nothing about it. The reply below differs: it has both members, with null for the missing
    // one.
    Json patch = Json::object();
    if (topic) patch["summary"] = Json{{"text", *topic}, {"updatedAt", now}};
    if (project) patch["projectDescription"] = *project;
    co_await session::session_touch_activity(m, session_id, patch);
    log_line(fmt::format("[tarnkit:summary:{}] regenerated \u2014 topic={} description={}", session_id, shown(topic),
                         shown(project)));
    Json reply = Json::object();
    reply["success"] = true;
    reply["topic"] = topic ? Json(*topic) : Json();
    reply["projectDescription"] = project ? Json(*project) : Json();
    co_return reply;
}

}  // namespace tarn::sessionrpc
