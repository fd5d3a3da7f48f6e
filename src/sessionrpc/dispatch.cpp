#include "sessionrpc/dispatch.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "base/buildinfo.hpp"
#include "session/console/summary.hpp"
#include "session/life/holds.hpp"
#include "session/mail/mailbox.hpp"
#include "session/send/path.hpp"
#include "session/turn/permission.hpp"
#include "sessionrpc/abort.hpp"
#include "sessionrpc/btw.hpp"
#include "sessionrpc/chanreply.hpp"
#include "sessionrpc/chanrpc.hpp"
#include "sessionrpc/inbox.hpp"
#include "sessionrpc/issuemethod.hpp"
#include "sessionrpc/lifecycle.hpp"
#include "sessionrpc/metadata.hpp"
#include "sessionrpc/retraction.hpp"
#include "sessionrpc/sharing.hpp"
#include "sessionrpc/shellmethods.hpp"
#include "sessionrpc/sysprompt.hpp"

namespace tarn::sessionrpc {

namespace {

enum class Row {
    send_message,
    send_inbox_message,
    get_inbox,
    read_inbox_message,
    clear_inbox,
    permission,
    summarize_session,
    abort,
    unlock,
    delete_session,
    archive_session,
    restart_session,
    hibernate,
    resume_session,
    apply_system_prompt,
    get_system_prompt,
    set_claude_chrome,
    get_metadata,
    update_metadata,
    update_config,
    get_sharing,
    update_sharing,
    session_link,
    bash,
    ripgrep,
    edit_message,
    refine_last_reply,
    undo_last_edit,
    btw,
    regenerate_summary,
    channel,  // the owner's channel methods (chanrpc)
    channel_reply,
    issue,
    retired,
    unavailable,  // a known method that is refused with its own text, not as an unknown one
};

struct Entry {
    std::string_view name;
    Row row;
};

// In the order of comparison; the first equal name wins.
constexpr std::array kTable = {
    Entry{"sendMessage", Row::send_message},
    Entry{"sendInboxMessage", Row::send_inbox_message},
    Entry{"getInbox", Row::get_inbox},
    Entry{"readInboxMessage", Row::read_inbox_message},
    Entry{"clearInbox", Row::clear_inbox},
    Entry{"chanShare", Row::channel},
    Entry{"chanList", Row::channel},
    Entry{"chanCreate", Row::channel},
    Entry{"chanUpdate", Row::channel},
    Entry{"chanSetEnabled", Row::channel},
    Entry{"chanRemove", Row::channel},
    Entry{"chanCalls", Row::channel},
    Entry{"chanThread", Row::channel},
    Entry{"chanCompile", Row::channel},
    Entry{"chanEmbedRequests", Row::channel},
    Entry{"chanEmbedDecide", Row::channel},
    Entry{"chanInvite", Row::channel},
    Entry{"channelReply", Row::channel_reply},
    Entry{"channelList", Row::retired},
    Entry{"channelSend", Row::retired},
    Entry{"channelReceive", Row::retired},
    Entry{"channelUpload", Row::retired},
    Entry{"channelDescribe", Row::retired},
    Entry{"listChannels", Row::retired},
    Entry{"createChannel", Row::retired},
    Entry{"saveChannel", Row::retired},
    Entry{"removeChannel", Row::retired},
    Entry{"setChannelEnabled", Row::retired},
    Entry{"addChannelCaller", Row::retired},
    Entry{"getChannelSkill", Row::retired},
    Entry{"deleteSession", Row::delete_session},
    Entry{"archiveSession", Row::archive_session},
    Entry{"restartSession", Row::restart_session},
    Entry{"hibernate", Row::hibernate},
    Entry{"restart-claude", Row::restart_session},
    Entry{"applySystemPrompt", Row::apply_system_prompt},
    Entry{"getSystemPrompt", Row::get_system_prompt},
    Entry{"setClaudeChrome", Row::set_claude_chrome},
    Entry{"resumeSession", Row::resume_session},
    Entry{"summarizeSession", Row::summarize_session},
    Entry{"getMetadata", Row::get_metadata},
    Entry{"updateMetadata", Row::update_metadata},
    Entry{"updateConfig", Row::update_config},
    Entry{"getSharing", Row::get_sharing},
    Entry{"updateSharing", Row::update_sharing},
    Entry{"sessionLink", Row::session_link},
    Entry{"abort", Row::abort},
    Entry{"unlock", Row::unlock},
    Entry{"editMessage", Row::edit_message},
    Entry{"refineLastReply", Row::refine_last_reply},
    Entry{"undoLastEdit", Row::undo_last_edit},
    Entry{"permission", Row::permission},
    Entry{"bash", Row::bash},
    Entry{"ripgrep", Row::ripgrep},
    Entry{"btw", Row::btw},
    Entry{"regenerateSummary", Row::regenerate_summary},
    Entry{"issue", Row::issue},
    Entry{"workflow", Row::unavailable},
};
static_assert(kTable.size() == 58);

}  // namespace

bool session_rpc_mailbox_method(std::string_view method) {
    auto it = std::find_if(kTable.begin(), kTable.end(), [&](const Entry& e) { return e.name == method; });
    if (it == kTable.end()) return false;
    switch (it->row) {
        case Row::send_inbox_message:
        case Row::get_inbox:
        case Row::read_inbox_message:
        case Row::clear_inbox: return true;
        default: return false;
    }
}

std::string retired_method_text(std::string_view method) {
    return fmt::format(
        "sessionRPC '{}' is retired (#0400). It belonged to the v1 channel plane, where a          channel minted a "
        "`ck_…` and possession of that string admitted the holder. A channel now          issues NO credential: every "
        "caller binds their own Tarnkit account and presents a token          confined to the channel, which the "
        "daemon attests with the mesh on each call. Use the          `chan*` methods for the owner's surface, and the "
        "channel's own HTTP site          (`/send`, `/replies`, `/skill.md`) for a caller's.",
        method);
}

std::string unknown_method_text(std::string_view method) {
    return fmt::format("sessionRPC '{}' is not implemented by this daemon (tarn {}, {}). If the app offers this "
                       "action, this daemon is older than the app — update it with `tarn machine swap <binary> --yes`.",
                       method, buildinfo::version, buildinfo::commit_short());
}

std::string unavailable_method_text(std::string_view method) {
    return fmt::format("sessionRPC '{}' is not available in this build", method);
}

asio::awaitable<Result<Json>> session_rpc_dispatch(session::ManagerHandle m, std::string session_id,
                                                   std::string method, Json params, session::CallerIdentity caller) {
    auto it = std::find_if(kTable.begin(), kTable.end(), [&](const Entry& e) { return e.name == method; });
    if (it == kTable.end()) co_return fail(unknown_method_text(method));
    switch (it->row) {
        case Row::send_message:
            // The caller goes with the message, so the send path judges a person, never the daemon.
            co_return co_await session::session_send(m, std::move(session_id), std::move(params),
                                                     session::SendCaller(std::move(caller)), false);
        case Row::send_inbox_message:
            co_return co_await session::inbox_send(m, std::move(session_id), std::move(params));
        case Row::get_inbox:
            co_return inbox_get(session::session_mail_dir(*m, session_id), params);
        case Row::read_inbox_message:
            co_return co_await inbox_read(m, std::move(session_id), std::move(params));
        case Row::clear_inbox:
            co_return co_await inbox_clear(m, std::move(session_id), std::move(params));
        case Row::permission:
            co_return co_await session::session_permission(m, std::move(session_id), std::move(params));
        case Row::summarize_session:
            co_return co_await session::session_summarize(m, std::move(session_id), std::move(params));
        case Row::abort:
            co_return co_await session_abort(m, std::move(session_id), std::move(params));
        case Row::unlock:
            co_return co_await session_unlock(m, std::move(session_id));
        case Row::delete_session:
            co_return co_await session_delete_rpc(m, std::move(session_id));
        case Row::archive_session:
            co_return co_await session_archive_rpc(m, std::move(session_id));
        case Row::restart_session:
            co_return co_await restart_session(m, std::move(session_id));
        case Row::hibernate:
            co_return co_await session_hibernate_rpc(m, std::move(session_id));
        case Row::resume_session:
            co_return co_await resume_session(m, std::move(session_id));
        case Row::apply_system_prompt:
            co_return co_await session_system_prompt_apply(m, std::move(session_id), std::move(params));
        case Row::get_system_prompt:
            co_return co_await session_system_prompt_get(m, std::move(session_id));
        case Row::set_claude_chrome:
            co_return co_await session_claude_chrome_set(m, std::move(session_id), std::move(params));
        case Row::get_metadata:
            co_return co_await session_metadata_get(m, std::move(session_id));
        case Row::update_metadata:
            co_return co_await session_metadata_update(m, std::move(session_id), std::move(params));
        case Row::update_config:
            co_return co_await session_config_update(m, std::move(session_id), std::move(params));
        case Row::get_sharing:
            co_return co_await session_sharing_get(m, std::move(session_id));
        case Row::update_sharing:
            co_return co_await session_sharing_update(m, std::move(session_id), std::move(params));
        case Row::session_link:
            co_return co_await session_link_rpc(m, std::move(session_id), std::move(params));
        case Row::bash:
            co_return co_await session_bash(m, std::move(session_id), std::move(params));
        case Row::ripgrep:
            co_return co_await session_ripgrep(m, std::move(session_id), std::move(params));
        case Row::edit_message:
            co_return co_await session_edit_message(m, std::move(session_id), std::move(params), std::move(caller));
        case Row::refine_last_reply:
            co_return co_await session_refine_last_reply(m, std::move(session_id), std::move(params),
                                                         std::move(caller));
        case Row::undo_last_edit:
            co_return co_await session_undo_last_edit(m, std::move(session_id));
        case Row::btw:
            co_return co_await session_btw(m, std::move(session_id), std::move(params));
        case Row::regenerate_summary:
            co_return co_await session_regenerate_summary(m, std::move(session_id));
        case Row::channel:
            co_return co_await chanrpc_call(m, std::move(session_id), std::move(method), std::move(params));
        case Row::channel_reply:
            co_return co_await channel_reply_rpc(m, std::move(session_id), std::move(params));
        case Row::issue:
            co_return co_await session_issue(m, std::move(session_id), std::move(params));
        case Row::retired:
            co_return fail(retired_method_text(method));
        case Row::unavailable:
            break;
    }
    co_return fail(unavailable_method_text(method));
}

}  // namespace tarn::sessionrpc
