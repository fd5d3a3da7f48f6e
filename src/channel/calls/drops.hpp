// Reply drops and the calls a turn left owed. A Claude session may answer a call by leaving a small
// file in its outgoing mail (`<state>/sessions/<safe id>/mail/outgoing/`): "call: <id>" on its first
// line (or in `---` front matter), the answer after it. At each turn's end every drop is released
// and filed under `drained/` with a `.outcome` beside it; then every call still owed to a caller
// gets a failure answer, so nobody is left waiting on a turn that produced nothing.
// The outgoing folder is writable by the agent, which may run in a sandbox: `drained` is opened
// without following a link and everything is moved and created relative to the opened folders.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "session/manager.hpp"

namespace tarn::channel {

inline constexpr std::string_view kTurnEndFailureText =
    "this session finished without producing an answer. Nothing was released for this call — send your question "
    "again, or ask the owner of this channel.";

struct ReplyDrop {
    std::string call_id;
    std::string body;
};
struct DropUnusable {
    std::string reason;
};
// A drop's text read as a reply, or why it cannot be one.
std::variant<ReplyDrop, DropUnusable> reply_drop_parse(std::string_view text);

// `<mail>/outgoing`.
std::filesystem::path reply_drop_folder(const std::filesystem::path& mail_dir);

// Releases the drops in `outgoing`, then answers the calls still owed; blocking parts run on the
// blocking pool, one drop at a time.
boost::asio::awaitable<void> chanrelease_reply_drop_in(std::shared_ptr<session::LiveSessions> live,
                                                       std::string session_id, std::filesystem::path outgoing);

// The hook the event loop calls at a turn's end.
boost::asio::awaitable<void> chanrelease_reply_drop(session::ManagerHandle m, std::string session_id);

}  // namespace tarn::channel
