// Mailboxes of letters: each session has a folder of letter files in the state directory
// (`sessions/<safe id>/mail/`), with the waiting letters in `active/` and the retired ones in
// `archive/`. A letter is a small text file with a front matter of one-line `key: value` lines and
// a body; it is written whole under a temporary name and moved into place, so a reader never sees
// half a letter, and retiring moves it before stamping it, so a crash never truncates one.
// Letters are 0600 and the folders 0700. Also the reader of a folder, the JSON listing of letters,
// the one-line notice an agent is handed, and the resolution of a typed (possibly short) letter id.
// Thread-safe: no state of its own; stores into one mailbox take turns on a lock file beside
// `active/` (`.active.writelock`, held for the write and the placing only, across processes too),
// and retires meet them only in atomic renames.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "session/manager.hpp"

namespace tarn::session {

// One letter as the reader holds it; the body stays in the file.
struct InboxLetter {
    std::string id;
    std::string from;
    std::string to;
    std::string subject;
    std::string urgency = "normal";
    std::filesystem::path file;
    uint64_t sent_ms = 0;
    std::map<std::string, std::string> extra;  // every other front-matter key, by key
};

// Older waiting letters than this are archived when a new one is stored.
inline constexpr uint64_t kLetterMaxAgeMs = 259'200'000;  // 3 days
// The longest stored subject, and the longest the notice shows (in characters).
inline constexpr size_t kSubjectMaxChars = 120;
inline constexpr size_t kNoticeSubjectChars = 60;

std::filesystem::path mail_active_dir(const std::filesystem::path& mailbox);
std::filesystem::path mail_archive_dir(const std::filesystem::path& mailbox);

// Every carriage return and line feed becomes a blank; the result is trimmed.
std::string fold_line(std::string_view text);
// `&`, `<`, `>` and `"` as their XML entities.
std::string notice_escape(std::string_view text);
// "YYYY-MM-DDTHHMMZ-<safe id>.md" for the UTC minute of sent_ms. Ids of one safe name share it: a
// letter finding its name held by a letter of another id is stored as "<name>-2.md", "-3" and so
// on, while one of the same id replaces its own.
std::string letter_file_name(uint64_t sent_ms, std::string_view id);
// The name a letter is known by in `.notified`: its file's name when that is letter_file_name with
// a "-<k>" suffix (the stored name of an id that shares its safe name), else letter_file_name. A
// file named by hand is never taken at its word: its name goes into a line-per-name file.
std::string letter_stored_name(const InboxLetter& letter);
// A folded subject with a run of two or more leading "re:" (any case) made one "Re: ", cut to
// 120 characters (a longer one: its first 119 and "…").
std::string subject_clean(std::string_view folded);
// The tag name a body opens with (after leading white space): 2 to 32 characters of a-z, 0-9
// and "-", not ending in "-", followed by a blank, tab, line feed, "/" or ">".
std::optional<std::string> letter_envelope(std::string_view body);
// Urgent, or carrying an envelope that asks for action.
bool letter_actionable(const InboxLetter& letter);

// The letter of one file's text, or nothing when it has no readable front matter or no id.
std::optional<InboxLetter> letter_parse(std::string_view text, const std::filesystem::path& file);
// The letters of one folder (".md" files not starting with "."), in directory order. A folder that
// cannot be listed reads as empty (logged unless it is simply missing); unreadable files and files
// without front matter are logged and skipped.
std::vector<InboxLetter> mail_read_folder(const std::filesystem::path& folder);
// Sorted by sent-ms, then id (byte order), ascending; stable.
void mail_sort(std::vector<InboxLetter>& letters);
// The waiting letters of a mailbox, sorted.
std::vector<InboxLetter> mail_list_active(const std::filesystem::path& mailbox);
// The listing of letters: messageId, from, to, subject, urgency, timestamp, file, then the extra
// members ("true"/"false" as booleans, numbers as numbers, other text as strings). An extra member
// never replaces one of the first seven.
Json mail_letters_json(const std::vector<InboxLetter>& letters);
// File names named by `.notified` and `.last-bell`.
std::set<std::string> mail_notified_set(const std::filesystem::path& mailbox);
// The file names listed in `.notified`, one a line; none when it is missing or unreadable.
std::set<std::string> mail_notified_read(const std::filesystem::path& mailbox);
// Removes `.held`; a failure other than a missing file is logged.
void mail_held_clear(const std::filesystem::path& mailbox);
// Records that `letters` (the ones the agent was told of, not whatever waits now: a letter that
// arrived during the announcement is still fresh) were announced: `.notified` names each of them
// (by letter_stored_name), `.last-bell` is touched and `.held` removed. Nothing is done when the
// list is empty; a `.notified` that cannot be written is logged (the mailbox is then announced again).
void mail_mark_announced(const std::filesystem::path& mailbox, const std::vector<InboxLetter>& letters);
// The one-line notice of waiting letters, ending in a line feed. A letter counts as stale when
// its letter_stored_name is among the mailbox's announced names.
std::string inbox_notice_render(const std::vector<InboxLetter>& letters);

// Moves the letter into `archive/` and then appends "> archived <time> — <reason>" to the moved
// file. True when this call moved it; false when it could not be moved (logged) or another retire
// moved it first. A letter is never rewritten where it waits.
bool letter_archive(const std::filesystem::path& mailbox, const InboxLetter& letter, std::string_view reason,
                    uint64_t now_ms);
// Archives the waiting letter whose id is exactly `id`; false when none waits or it was not moved.
bool mail_retire_letter(const std::filesystem::path& mailbox, std::string_view id, std::string_view reason,
                        uint64_t now_ms);
// The path and whole text of the letter file of exactly `id`, looked for in `active/` then
// `archive/`; nothing when none matches or it cannot be read.
std::optional<std::pair<std::filesystem::path, std::string>> mail_find_letter_file(
    const std::filesystem::path& mailbox, std::string_view id);
// The body of a letter's text: what follows the front matter's closing line, with leading "-"
// and then leading line feeds removed; a text without front matter is all body.
std::string letter_body(std::string_view text);

// Picks one message of a listing (objects with `messageId`) by an exact id, else by a prefix
// that exactly one id starts with; otherwise the text the caller is shown (empty id, ambiguous,
// not found, empty inbox). The client's inbox commands use the same resolution.
Result<Json> inbox_message_resolve(const Json& messages, std::string_view id);

// A letter stored by inbox_store.
struct StoredLetter {
    std::string id;
    std::string from;
    std::string subject;
    bool urgent = false;
    std::filesystem::path file;
};
// Stores `args.message` as a letter to `to` in `<sessions folder>/<safe to>/mail/active/` (under a
// suffixed name when a letter of another id holds its own; see letter_file_name), then archives the
// letters older than three days. The error is the text the sender is shown; nothing is written on a
// refusal. Blocks while another store into the same mailbox places its letter.
Result<StoredLetter> inbox_store(const std::filesystem::path& sessions_folder, std::string_view to, const Json& args,
                                 uint64_t now_ms);
// The session method that posts a letter: stores it, mirrors the waiting letters into the
// session's state document (live sessions only) and rings a live session at once for an urgent
// letter. {success, messageId, delivery, queued, file}, or the refusal as the error.
asio::awaitable<Result<Json>> inbox_send(ManagerHandle m, std::string session_id, Json args);

}  // namespace tarn::session
