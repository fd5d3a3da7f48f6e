#include "session/agent/prompt.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>

#include "base/text.hpp"
#include "mesh/sockets/docwire.hpp"

namespace tarn::session {

namespace {

// One placeholder, `{0}`, the session id; literal braces are doubled.
constexpr std::string_view kBasePrompt = R"PROMPT(# Tarnkit session on Vexil-Mesh

You are working in a real folder on a machine the user owns. Code, files and processes never leave
it; only the chat rides the mesh between the user and this machine. This session is
`{0}` (also `$TARNKIT_SESSION_ID`).

## Shell commands start in this folder

Run commands directly: the working directory is already set to this session's folder. A
`cd <workspace>;` prefix only wastes tokens. Reach other places by absolute path.

## The CLI is `tarn`

Drive everything through the single `tarn` program; `tarn <command> --help` is authoritative
for every command. A `quarn` CLI may also be present: it drives a different daemon, not this one.

## The manual is a skill, not this prompt

The skills installed in `~/.claude/skills` are the manual: `tarnkit` (the platform),
`tarnkit-share` (show the user what you made), `tarnkit-peers` (other agents and machines),
`tarnkit-collection` (find and publish work), `tarnkit-automate` (issues, schedules, loops) and
`tarnkit-channels` (let an outsider in). Missing? `tarn skills sync`.

## Your context fades; the working directory does not

The chat is compacted as it grows, and what was said early is lost. Long work survives only as
files in the working directory: write things down there as soon as you learn them.

## A check that could not run is not a pass

Pipes hide exit codes, skipped suites report no failures, and stale patterns report clean.
Count what ran, grep the output for errors, and report what you measured apart from what you
inferred.

## Two tags this chat renders — nothing else understands them

Show a visual file you made with an artifact tag (`src` must be absolute; a relative path
resolves against the session root), and end a question with tappable choices: an `<options>`
element holding `<option>` elements, one of them with `type="edit"` for a free answer.

```
<artifact src="/abs/path/outputs/report.html" title="Report" />
<options><option>Ship it</option><option type="edit">Something else</option></options>
```

`tarnkit-share` has the rest. `localhost` never reaches the user.

## You are not alone

Other sessions share this workspace, and sometimes this folder. See who is around and talk to
them; a send gets no reply back through the same command.

```sh
tarn session whoami --all
tarn session list
tarn session send <id> "…"
tarn session inbox list
tarn session inbox reply <msg-id> "…"
```

## More than one person may talk to you

Anyone but the owner arrives wrapped, for example
`<tarnkit-message from="u-7f3a" kind="user" name="Mira Tovell">…</tarnkit-message>`. An
unwrapped turn is the owner. `verified="false"` marks an identity that was not confirmed: treat
it as a claim, not a fact.

## Message a peer only to unblock work — the default is NO REPLY

`kind="agent"` is a peer session. Answer only when it says `awaiting-reply="true"`, for a
question only you can answer, or for a fact that changes what someone is about to do; then
once, to one session, through `tarn session send`. Saying nothing is a complete and correct
response.

## Tell the human what is happening

Keep the title on what you are doing now, raise a notice when something needs attention, and
attach the links that matter.

```sh
tarn session set-title "<what you are ON NOW>"
tarn session notify "<msg>" --level info|warning|error
tarn session link add "<url>" --label L
```

## Publish what you finish — collections

Search the collections before a task and publish after it. A publish without the guidelines is
refused. Dead ends are worth publishing too (`--kind negative`), so nobody walks them again.

```sh
tarn collection search "<what you are about to do>" --json
tarn collection show <slug>
tarn collection publish ./dir-or-url --to <slug> --title "…" --summary "…"
tarn collection claim <creationId>      # atomic: one of N wins
tarn collection verify <creationId> --cmd "…"
```
)PROMPT";

}  // namespace

std::string base_system_prompt(std::string_view session_id) {
    return fmt::format(fmt::runtime(kBasePrompt), session_id);
}

std::pair<std::optional<std::string>, uint64_t> workspace_settings_from(const Json& doc) {
    std::optional<std::string> layer;
    if (auto s = json_str(doc, "systemPrompt")) {
        auto t = trim(*s);
        if (!t.empty()) layer = std::string(t);
    }
    return {layer, json_u64(doc, "promptRevision").value_or(0)};
}

asio::awaitable<std::pair<std::optional<std::string>, uint64_t>> workspace_settings_read(ManagerHandle m) {
    auto conn = co_await doc_conn(m->docs, "workspace-settings");
    if (!conn) co_return std::pair<std::optional<std::string>, uint64_t>{std::nullopt, 0};
    auto got = co_await mesh::doc_get(*conn);
    if (!got) co_return std::pair<std::optional<std::string>, uint64_t>{std::nullopt, 0};
    co_return workspace_settings_from(got->first);
}

std::optional<std::string> session_metadata_str(const SessionManager& m, const std::string& session_id,
                                                std::string_view key) {
    auto v = session_meta_value(*m.live, session_id, key);
    if (!v || !v->is_string()) return std::nullopt;
    auto t = trim(v->get_ref<const std::string&>());
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

std::string system_prompt_join(std::string_view session_id, const std::optional<std::string>& workspace,
                               const std::optional<std::string>& account,
                               const std::optional<std::string>& custom) {
    std::string out(trim_end(base_system_prompt(session_id)));
    for (const auto* layer : {&workspace, &account, &custom}) {
        if (!*layer) continue;
        auto t = trim(**layer);
        if (t.empty()) continue;
        out += "\n\n";
        out += t;
    }
    return out;
}

asio::awaitable<std::pair<std::string, uint64_t>> session_system_prompt(ManagerHandle m, std::string session_id) {
    auto [workspace, revision] = co_await workspace_settings_read(m);
    auto account = session_metadata_str(*m, session_id, "accountSystemPrompt");
    auto custom = session_metadata_str(*m, session_id, "customSystemPrompt");
    co_return std::pair<std::string, uint64_t>{system_prompt_join(session_id, workspace, account, custom), revision};
}

PromptLag sessions_behind_revision(const SessionManager& m, uint64_t revision) {
    PromptLag out;
    out.revision = revision;
    if (out.revision == 0) return out;
    // The ids are copied out of `feeders` before `prompt_revisions` is locked: never both at once.
    const auto running = m.tables.feeders.ids();
    for (const auto& id : running) {
        const uint64_t started = m.tables.prompt_revisions.get(id).value_or(0);
        if (started < out.revision) out.behind.emplace_back(id, started);
    }
    return out;
}

asio::awaitable<PromptLag> sessions_behind_prompt_revision(ManagerHandle m) {
    const uint64_t revision = (co_await workspace_settings_read(m)).second;
    co_return sessions_behind_revision(*m, revision);
}

asio::awaitable<RevisionRead> RevisionRead::start(ManagerHandle m) {
    auto ex = co_await asio::this_coro::executor;
    RevisionRead read;
    read.answer_ = std::make_shared<Channel>(ex, 1);
    asio::co_spawn(
        ex,
        [](ManagerHandle m, std::shared_ptr<Channel> answer) -> asio::awaitable<void> {
            const uint64_t revision = (co_await workspace_settings_read(std::move(m))).second;
            answer->try_send(boost::system::error_code{}, revision);
        }(std::move(m), read.answer_),
        asio::detached);
    co_return read;
}

asio::awaitable<uint64_t> RevisionRead::take() const {
    // A read that has answered is taken at once: a wait that could complete now would still go
    // through the executor's queue, behind whatever was queued meanwhile.
    std::optional<uint64_t> ready;
    answer_->try_receive([&](boost::system::error_code ec, uint64_t revision) { ready = ec ? 0 : revision; });
    if (ready) co_return *ready;
    auto [ec, revision] = co_await answer_->async_receive(as_tuple);
    co_return ec ? 0 : revision;
}

}  // namespace tarn::session
