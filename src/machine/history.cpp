#include "machine/history.hpp"

#include "base/runtime.hpp"
#include "base/text.hpp"
#include "machine/dispatch.hpp"
#include "session/livetable.hpp"
#include "session/overflow.hpp"
#include "session/transcriptread.hpp"

namespace tarn::machine {

boost::asio::awaitable<MachineReply> session_recovered_history_method(const mesh::MeshIncomingCall& call,
                                                                      const MachineCallContext& ctx) {
    std::string id;
    if (const Json* first = call_first_arg(call); first && first->is_string())
        id = std::string(trim(first->get_ref<const std::string&>()));
    if (id.empty())
        co_return std::unexpected(svc_error("invalid_args", "sessionRecoveredHistory requires [sessionId]"));

    std::optional<std::string> workspace = ctx.sessions ? std::optional(ctx.sessions->workspace) : std::nullopt;
    bool home = false;
    if (ctx.state) {
        std::lock_guard lock(ctx.state->mu);
        workspace = ctx.state->state.workspace;
        home = ctx.state->state.ownWorkspace;
    }
    std::optional<session::SessionRow> row;
    if (ctx.sessions) row = session::session_registry_get(*ctx.sessions->live, id);
    if (!row || !session::session_in_workspace(*row, workspace, home))
        co_return std::unexpected(svc_error("not_found", "no such session on this machine"));

    const Json resume_id = row->metadata.is_object() ? row->metadata.value("claudeResumeId", Json()) : Json();
    std::string workdir = ".";
    if (row->metadata.is_object())
        if (auto p = json_str(row->metadata, "path")) workdir = *p;
    const auto projects = session::session_claude_projects(*ctx.sessions);
    auto read = [&projects, &workdir, &resume_id] {
        return session::claude_transcript_history(projects, workdir, resume_id);
    };
    co_return co_await run_blocking(read);
}

}  // namespace tarn::machine
