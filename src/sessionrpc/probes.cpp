/*
 * Answers small questions about a session, gates a shared-project start on a usable sandbox, and
 * clears old encryption banners. The probes each await one lookup and turn it into a verdict,
 * while the sandbox gate runs its checks in order and turns the first failure into one long
 * refusal text. The sweep first collects matching session ids from the live table, then handles
 * them one by one, using two id sets that the manager holds under `banner_mu`.
 */
#include "sessionrpc/probes.hpp"

#include <fmt/format.h>

#include "base/text.hpp"
#include "channel/record.hpp"
#include "sandbox/docker.hpp"
#include "sandbox/guard/settings.hpp"
#include "foundation/credentials/workspacekey.hpp"
#include "session/chatlog/notices.hpp"
#include "session/chatlog/sessionkey.hpp"
#include "session/livetable.hpp"
#include "session/send/path.hpp"
#include "session/statewriter.hpp"

namespace tarn::sessionrpc {

asio::awaitable<bool> session_is_live(session::ManagerHandle m, std::string session_id) {
    co_return (co_await session::session_registry_get_after_restore(m, std::move(session_id))).has_value();
}

asio::awaitable<session::ActivityReport> session_busy_probe(session::ManagerHandle m, std::string session_id) {
    const auto lifecycle = co_await session::session_doc_lifecycle_state(m, session_id);
    // A state document that yields no lifecycle gives unknown rather than no, so a missing answer
    // is not passed on as an idle agent. Any lifecycle other than "running" counts as no.
    const session::Tri running =
        !lifecycle ? session::Tri::unknown : (*lifecycle == "running" ? session::Tri::yes : session::Tri::no);
    co_return session::session_activity_verdict(*m, session_id, running);
}

std::string sandbox_refusal_text(std::string_view reason, std::string_view label) {
    return fmt::format(
        "a session started through this shared project is started by somebody outside this workspace, so it must run "
        "inside a sandbox — and that sandbox could not be provided on the owner's machine: {}. No session was started, "
        "and none will be started unsandboxed: an agent on the owner's filesystem holds the owner's credentials, so it "
        "could message every other session in their workspace (docs/design/collaboration-model.md §6.1, issue #0369). "
        "The owner of `{}` can fix this by starting their container runtime and making a sandbox image available "
        "(`TARN_SANDBOX_IMAGE`, `$TARN_HOME/sandbox.json`, or an `image` pinned on the channel).",
        reason, label);
}

asio::awaitable<std::expected<std::optional<Json>, std::string>> shared_project_sandbox_ensure(session::ManagerHandle,
                                                                                               Json record,
                                                                                               std::string label) {
    using Refusal = std::unexpected<std::string>;
    // An armed guardian never makes the stored member enough on its own: with none stored the
    // session still runs in the default sandbox, never bare.
    auto field = channel::channel_sandbox_field(record);
    // A record that requires no sandbox ends here with its stored member, before any image check.
    // Past this line the settings are dereferenced unchecked, so a required field must carry them.
    if (!field.required) co_return std::move(field.settings);
    const Json& settings = *field.settings;
    if (!settings.contains("image") && !hosting::sandbox_default_image())
        co_return Refusal(sandbox_refusal_text(
            "this machine has no sandbox image configured (set `TARN_SANDBOX_IMAGE`, or `image` in "
            "$TARN_HOME/sandbox.json, or pin one on the channel)",
            label));
    auto plan = hosting::sandbox_spec_with_default(settings);
    if (auto* error = std::get_if<hosting::SandboxError>(&plan))
        co_return Refusal(sandbox_refusal_text(hosting::sandbox_error_text(*error), label));
    auto* wanted = std::get_if<hosting::SandboxSpec>(&plan);
    if (!wanted) co_return Refusal(sandbox_refusal_text("sandbox config: the channel's sandbox names no sandbox", label));
    std::string program = "docker";
    auto present = co_await hosting::sandbox_image_ensure(std::move(program), *wanted, false);
    if (!present) co_return Refusal(sandbox_refusal_text(hosting::sandbox_error_text(present.error()), label));
    // The caller gets the settings as the channel gave them, not the plan; a default image used
    // for the check is not written into them.
    co_return std::optional<Json>(settings);
}

asio::awaitable<void> encryption_banner_sweep(std::string workspace, session::ManagerHandle m, bool home) {
    // The live table is listed only once below, so a reconcile already under way gets up to a day
    // to finish first; on timeout the sweep goes on with the rows present by then.
    if (m->reconcile_started.load()) (void)co_await m->reconcile_finished.wait_for(std::chrono::hours(24));
    std::vector<std::string> ids;
    for (const std::string& id : m->live->ids()) {
        auto row = m->live->get(id);
        // A row can vanish between `ids()` and `get`, hence the null check. With `home` true, a
        // row naming no workspace is taken; one naming another workspace is not.
        if (row && (row->workspace ? *row->workspace == workspace : home)) ids.push_back(id);
    }
    if (ids.empty()) co_return;
    // Nothing changes while this machine cannot read the keys: the banner may still be true.
    auto client = co_await session::workspace_keys_client(*m);
    if (!client) co_return;
    if (!co_await workspace_keys_fetch(std::move(*client), std::nullopt)) co_return;
    size_t withdrawn = 0;
    for (const std::string& id : ids) {
        {
            // A checked session is skipped unless it is in `encryption_error_sessions`, which
            // makes it due again. The lock ends with this block because the code below suspends,
            // and a std::mutex must be released by the thread that took it.
            std::lock_guard lock(m->banner_mu);
            if (m->stale_error_checked.contains(id) && !m->encryption_error_sessions.contains(id)) continue;
        }
        const bool present = co_await session::encryption_error_present(m, id);
        {
            std::lock_guard lock(m->banner_mu);
            if (present) m->encryption_error_sessions.erase(id);
            m->stale_error_checked.insert(id);
        }
        if (!present) continue;
        Json patch = Json::object();
        patch["encryptionError"] = "";
        co_await session::session_touch_activity(m, id, std::move(patch));
        ++withdrawn;
    }
    if (withdrawn > 0)
        log_line(fmt::format("[tarnkit:e2ee] withdrew a stale undeliverable-replies banner from {} session(s) — this "
                             "machine can read the workspace keys again",
                             withdrawn));
}

}  // namespace tarn::sessionrpc
