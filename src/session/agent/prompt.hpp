// The system prompt an agent is started with: the built-in session prompt, then the workspace's
// prompt (document `workspace-settings`, with its revision), the backend account's and the
// session's own, one blank line between layers. Thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/experimental/concurrent_channel.hpp>

#include "session/manager.hpp"

namespace tarn::session {

// The built-in prompt with the session id filled in.
std::string base_system_prompt(std::string_view session_id);

// The workspace layer (trimmed, none when empty or absent) and `promptRevision` (0 when absent or
// not an unsigned integer) of a `workspace-settings` document value.
std::pair<std::optional<std::string>, uint64_t> workspace_settings_from(const Json& doc);
// Reads the document; an unreachable or unreadable one gives no layer and revision 0.
asio::awaitable<std::pair<std::optional<std::string>, uint64_t>> workspace_settings_read(ManagerHandle m);

// The metadata member as text, trimmed, when it is non-empty; none without a live row.
std::optional<std::string> session_metadata_str(const SessionManager& m, const std::string& session_id,
                                                std::string_view key);

// The layers joined with "\n\n", each trimmed and only when non-empty.
std::string system_prompt_join(std::string_view session_id, const std::optional<std::string>& workspace,
                               const std::optional<std::string>& account,
                               const std::optional<std::string>& custom);
// The assembled prompt and the workspace revision it was built under.
asio::awaitable<std::pair<std::string, uint64_t>> session_system_prompt(ManagerHandle m, std::string session_id);

// The sessions whose running agent was started under an older workspace prompt revision (with the
// revision each started under; 0 when none was recorded), and the current revision. None when the
// current revision is 0 or the settings cannot be read.
struct PromptLag {
    std::vector<std::pair<std::string, uint64_t>> behind;
    uint64_t revision = 0;
};
asio::awaitable<PromptLag> sessions_behind_prompt_revision(ManagerHandle m);
// The same for a revision already read.
PromptLag sessions_behind_revision(const SessionManager& m, uint64_t revision);

// The workspace prompt revision read beside other work: the read starts on the caller's executor
// at once, and `take` waits for its answer (0 when the settings cannot be read). A read nobody
// takes ends on its own.
class RevisionRead {
public:
    static asio::awaitable<RevisionRead> start(ManagerHandle m);
    asio::awaitable<uint64_t> take() const;

private:
    using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, uint64_t)>;
    std::shared_ptr<Channel> answer_;
};

}  // namespace tarn::session
