// Crew letters: the one writer of inbox messages between a lead and its children, and the brevity
// clamp that every child-to-lead letter passes (a lead's context is one budget shared by every
// child). A clamped letter's full text is spilled to `.claude/crew/sent-<n>.md` in the sender's
// folder and the letter says where. Also the crew's reader of another session's metadata.
// No state kept; thread-safe (the spill takes a free number with an exclusive create).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/json.hpp"
#include "base/result.hpp"
#include "foundation/credentials/login.hpp"

namespace tarn::crew {

// The direction of a letter; it has no default, so every send decides whether it is clamped.
enum class Reach { ToLead, ToChild };

inline constexpr std::string_view CONTROL_URGENT = "urgent";
inline constexpr std::string_view CONTROL_NORMAL = "normal";

namespace brevity {

inline constexpr size_t kMaxLines = 20;
inline constexpr size_t kMaxChars = 1800;
inline constexpr size_t kHeadLines = 12;
inline constexpr size_t kHeadChars = 1300;

// Where a clamped letter's full text went: written at `where`, or lost for `where` (the reason).
struct FullText {
    bool written = false;
    std::string where;
};

// "FULL TEXT: <path>", or the sentence saying the dropped text is gone and why.
std::string full_text_sentence(const FullText& f);

// Writes `text` to the first free `sent-<n>.md` (1 to 9999, then `sent-overflow.md`) under
// `<dir>/.claude/crew`, with a `.gitignore` of "*" there. The path given back is absolute.
FullText spill(const std::filesystem::path& dir, std::string_view text);

// `ToChild` and short bodies unchanged; a long letter to a lead keeps its head (12 lines, 1,300
// characters, cut between characters) and a closing-tag last line, with a notice of what was not
// sent and where the full text is. Never fails.
std::string clamp(std::string_view body, const std::filesystem::path& dir, Reach reach);

}  // namespace brevity

// Delivers one letter through `sendInboxMessage` of the recipient's session on `machine`, after
// the clamp (the sender's folder is the working directory). Not retried; the call's error is
// returned.
boost::asio::awaitable<Result<void>> send_inbox(Credentials creds, std::string workspace, std::string machine,
                                                std::string from_id, std::string to_id, std::string body,
                                                std::string subject, std::string_view urgency, Reach reach);

// The `metadata` of a session's `getMetadata` answer, the whole answer without one, {} on any error.
boost::asio::awaitable<Json> get_meta(Credentials creds, std::string workspace, std::string machine,
                                      std::string session_id);

}  // namespace tarn::crew
