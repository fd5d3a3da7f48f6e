#include "machine/sessions/history.hpp"

#include "base/runtime.hpp"
#include "base/text.hpp"
#include "machine/dispatch.hpp"
#include "session/claude/overflow.hpp"
#include "session/claude/transcript.hpp"
#include "session/livetable.hpp"

namespace tarn::machine {

boost::asio::awaitable<MachineReply> session_recovered_history_method(const mesh::MeshIncomingCall& call,
                                                                      const MachineCallContext& ctx) {
    std::string id;
    if (const Json* first = call_first_arg(call); first && first->is_string())
        id = std::string(trim(first->get_ref<const std::string&>()));
    if (id.empty())
        co_return std::unexpected(svc_error("invalid_args", "sessionRecoveredHistory requires [sessionId]"));

    auto row = connection_session_row(ctx, id);
    if (!row) co_return std::unexpected(svc_error("not_found", "no such session on this machine"));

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
