/*
 * Turns a method name into a handler run: the dispatcher finds the name's row in a constant table,
 * packs the arguments into one call object and awaits the row's handler on it. Small templates
 * adapt methods of three common shapes to the one handler type, and the remaining handlers are
 * written out because they build a request, choose a folder or return a fixed error. Handlers may
 * move the arguments out of the call, so one call object serves one handler run. The mailbox flag
 * sits in the same rows, so the question which methods work on a mailbox is answered from the
 * table that also runs them.
 */
#include "sessionrpc/dispatch.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "base/buildinfo.hpp"
#include "base/runtime.hpp"
#include "issue/workflows/command.hpp"
#include "session/console/summary.hpp"
#include "session/life/holds.hpp"
#include "session/livetable.hpp"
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

// One call as the table's handlers take it.
struct Call {
    // A handler may move the members below into the method it calls. After that a member must not
    // be read again, not even to name the session in an error text.
    session::ManagerHandle m;
    std::string session_id;
    std::string method;
    Json params;
    session::CallerIdentity caller;
};
// The call stays in the dispatcher's frame for as long as the handler runs.
using Handler = asio::awaitable<Result<Json>> (*)(Call& c);

// Adapters from a method's own shape to a handler: the session id alone, with the parameters, and
// with the parameters and the caller.
template <auto Fn>
asio::awaitable<Result<Json>> by_id(Call& c) {
    // The parameters and the caller stop here: a method adapted this way never sees them, so extra
    // parameters from a client are ignored rather than refused.
    co_return co_await Fn(c.m, std::move(c.session_id));
}
template <auto Fn>
asio::awaitable<Result<Json>> with_params(Call& c) {
    // The caller is not handed on, so a method that must judge who is calling cannot use this
    // adapter; it needs the one below.
    co_return co_await Fn(c.m, std::move(c.session_id), std::move(c.params));
}
template <auto Fn>
asio::awaitable<Result<Json>> with_caller(Call& c) {
    co_return co_await Fn(c.m, std::move(c.session_id), std::move(c.params), std::move(c.caller));
}

// The caller goes with the message, so the send path judges a person, never the daemon.
asio::awaitable<Result<Json>> send_message(Call& c) {
    co_return co_await session::session_send(c.m, std::move(c.session_id), std::move(c.params),
                                             session::SendCaller(std::move(c.caller)), false);
}

asio::awaitable<Result<Json>> get_inbox(Call& c) {
    // The listing takes the folder rather than the id, so no live session is needed. It is a plain
    // function, so the mailbox is read on the thread that runs this coroutine.
    co_return inbox_get(session::session_mail_dir(*c.m, c.session_id), c.params);
}

// The owner's channel methods, told apart by name.
asio::awaitable<Result<Json>> channel_method(Call& c) {
    // Twelve rows share this handler, so the name has to travel with the call: it is the only
    // thing that tells the channel method which operation is meant.
    co_return co_await chanrpc_call(c.m, std::move(c.session_id), std::move(c.method), std::move(c.params));
}

// Retired names keep their rows for this answer. Without a row, a caller would get the
// unknown-method text, which advises updating the daemon and would not help here.
asio::awaitable<Result<Json>> retired_method(Call& c) { co_return fail(retired_method_text(c.method)); }

// One workflow operation in the session's project directory, under the `issue` method's rule: a
// session with no directory here runs nothing, and a caller's own `cwd` never chooses the project.
// It may run a whole workflow, so it runs on the blocking pool.
asio::awaitable<Result<Json>> session_workflow(Call& c) {
    auto row = session::session_registry_get(*c.m->live, c.session_id);
    // Checked before the request is built, since an empty directory would make
    // `issue_request_build` leave the caller's own `cwd` in place.
    if (!row || row->directory.empty()) {
        Json r = Json::object();
        r["error"] = fmt::format("session {} has no project directory on this machine", c.session_id);
        co_return r;
    }
    const Json request = issue_request_build(c.params, row->directory);
    // The request is captured by reference. That holds because this coroutine stays suspended,
    // with its frame alive, until the blocking pool has finished the call.
    auto run = [&request] { return issue::workflow_engine(request); };
    try {
        // An exception from the engine ends here as the method's error, so it does not travel up
        // through the dispatcher.
        co_return co_await run_blocking(run);
    } catch (const std::exception& e) {
        co_return fail(e.what());
    }
}

struct Entry {
    std::string_view name;
    Handler run;
    bool mailbox = false;  // works on the mailbox folder named after the id (see the header)
};

// In the order of comparison; the first equal name wins.
constexpr std::array kTable = {
    Entry{"sendMessage", &send_message},
    Entry{"sendInboxMessage", &with_params<&session::inbox_send>, true},
    Entry{"getInbox", &get_inbox, true},
    Entry{"readInboxMessage", &with_params<&inbox_read>, true},
    Entry{"clearInbox", &with_params<&inbox_clear>, true},
    Entry{"chanShare", &channel_method},
    Entry{"chanList", &channel_method},
    Entry{"chanCreate", &channel_method},
    Entry{"chanUpdate", &channel_method},
    Entry{"chanSetEnabled", &channel_method},
    Entry{"chanRemove", &channel_method},
    Entry{"chanCalls", &channel_method},
    Entry{"chanThread", &channel_method},
    Entry{"chanCompile", &channel_method},
    Entry{"chanEmbedRequests", &channel_method},
    Entry{"chanEmbedDecide", &channel_method},
    Entry{"chanInvite", &channel_method},
    Entry{"channelReply", &with_params<&channel_reply_rpc>},
    Entry{"channelList", &retired_method},
    Entry{"channelSend", &retired_method},
    Entry{"channelReceive", &retired_method},
    Entry{"channelUpload", &retired_method},
    Entry{"channelDescribe", &retired_method},
    Entry{"listChannels", &retired_method},
    Entry{"createChannel", &retired_method},
    Entry{"saveChannel", &retired_method},
    Entry{"removeChannel", &retired_method},
    Entry{"setChannelEnabled", &retired_method},
    Entry{"addChannelCaller", &retired_method},
    Entry{"getChannelSkill", &retired_method},
    Entry{"deleteSession", &by_id<&session_delete_rpc>},
    Entry{"archiveSession", &by_id<&session_archive_rpc>},
    Entry{"restartSession", &by_id<&restart_session>},
    Entry{"hibernate", &by_id<&session_hibernate_rpc>},
    Entry{"restart-claude", &by_id<&restart_session>},
    Entry{"applySystemPrompt", &with_params<&session_system_prompt_apply>},
    Entry{"getSystemPrompt", &by_id<&session_system_prompt_get>},
    Entry{"setClaudeChrome", &with_params<&session_claude_chrome_set>},
    Entry{"resumeSession", &by_id<&resume_session>},
    Entry{"summarizeSession", &with_params<&session::session_summarize>},
    Entry{"getMetadata", &by_id<&session_metadata_get>},
    Entry{"updateMetadata", &with_params<&session_metadata_update>},
    Entry{"updateConfig", &with_params<&session_config_update>},
    Entry{"getSharing", &by_id<&session_sharing_get>},
    Entry{"updateSharing", &with_params<&session_sharing_update>},
    Entry{"sessionLink", &with_params<&session_link_rpc>},
    Entry{"abort", &with_params<&session_abort>},
    Entry{"unlock", &by_id<&session_unlock>},
    Entry{"editMessage", &with_caller<&session_edit_message>},
    Entry{"refineLastReply", &with_caller<&session_refine_last_reply>},
    Entry{"undoLastEdit", &by_id<&session_undo_last_edit>},
    Entry{"permission", &with_params<&session::session_permission>},
    Entry{"bash", &with_params<&session_bash>},
    Entry{"ripgrep", &with_params<&session_ripgrep>},
    Entry{"btw", &with_params<&session_btw>},
    Entry{"regenerateSummary", &by_id<&session_regenerate_summary>},
    Entry{"issue", &with_params<&session_issue>},
    Entry{"workflow", &session_workflow},
};
// A row added or lost by accident, for example in a merge, stops the build. Whoever changes the
// table on purpose changes this number with it.
static_assert(kTable.size() == 58);

}  // namespace

bool session_rpc_mailbox_method(std::string_view method) {
    // An unknown name gives false, just like a known method that needs a live session, so this
    // answer alone does not tell the two apart.
    auto it = std::find_if(kTable.begin(), kTable.end(), [&](const Entry& e) { return e.name == method; });
    return it != kTable.end() && it->mailbox;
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

asio::awaitable<Result<Json>> session_rpc_dispatch(session::ManagerHandle m, std::string session_id,
                                                   std::string method, Json params, session::CallerIdentity caller) {
    // The lookup and the unknown-method text both read `method`, so they come before the move into
    // the call. The row found lies in the constant table, so it stays valid while the handler is
    // suspended.
    auto it = std::find_if(kTable.begin(), kTable.end(), [&](const Entry& e) { return e.name == method; });
    if (it == kTable.end()) co_return fail(unknown_method_text(method));
    Call call{std::move(m), std::move(session_id), std::move(method), std::move(params), std::move(caller)};
    co_return co_await it->run(call);
}

}  // namespace tarn::sessionrpc
