/*
 * Answers the mailbox methods from the letter files on disk: every call lists the active folder
 * anew and keeps no copy between calls. A letter is found by id in that list, and retiring or
 * clearing moves it out of the active folder. After such a change the folder is listed once more,
 * and that fresh list both updates the state document of a session living here and decides what
 * the reply reports, so the reply describes the folder and not the intention.
 */
#include "sessionrpc/inbox.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "session/life/holds.hpp"
#include "session/mail/mailbox.hpp"
#include "session/statewriter.hpp"

namespace tarn::sessionrpc {

namespace fs = std::filesystem;

namespace {

// The waiting letters, mirrored into the state document of a session living here.
asio::awaitable<std::vector<session::InboxLetter>> remaining_mirrored(session::ManagerHandle m,
                                                                      const std::string& session_id,
                                                                      const fs::path& mailbox) {
    // One listing serves both the document and the caller, so the two cannot disagree. For a
    // session that does not live here the mirror step is skipped and only the list is returned.
    auto waiting = session::mail_list_active(mailbox);
    if (m->live->has(session_id))
        co_await session::inbox_mirror_to_doc(m, session_id, session::mail_letters_json(waiting));
    co_return waiting;
}

}  // namespace

Json inbox_get(const fs::path& mailbox, const Json& params) {
    // A call may nest its options, as in `{"opts": {"limit": 2}}`, or give `{"limit": 2}`
    // directly. When `opts` is an object, a `limit` beside it is not looked at.
    const Json* opts_member = json_obj(params, "opts");
    const Json& opts = opts_member ? *opts_member : params;
    const std::optional<uint64_t> limit = json_u64(opts, "limit");

    Json messages = session::mail_letters_json(session::mail_list_active(mailbox));
    // Counted before the cut, so a client can tell that more letters wait: with 5 letters and a
    // limit of 2, `messages` holds 2 and `total` is 5.
    const size_t total = messages.size();
    auto stamp = [](const Json& m) -> int64_t {
        auto it = m.find("timestamp");
        // A letter whose timestamp is missing or not an integer counts as 0, so it sorts behind
        // the letters with a real time instead of failing the listing.
        return it != m.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
    };
    std::vector<Json> sorted(messages.begin(), messages.end());
    // The stable sort leaves letters with equal timestamps in the order the mailbox listed them,
    // so repeated calls show them alike.
    std::stable_sort(sorted.begin(), sorted.end(), [&](const Json& a, const Json& b) { return stamp(a) > stamp(b); });
    // A limit of 0 means no limit, the same as leaving it out. The cut follows the sort, so the
    // oldest letters are the ones dropped.
    if (limit && *limit != 0 && sorted.size() > *limit) sorted.resize(*limit);

    Json out = Json::object();
    out["messages"] = Json(sorted);
    out["total"] = total;
    out["folder"] = session::mail_active_dir(mailbox).string();
    return out;
}

asio::awaitable<Json> inbox_read(session::ManagerHandle m, std::string session_id, Json params) {
    const std::string id = json_str(params, "messageId").value_or("");
    const bool retire = json_bool(params, "retire") == true;
    const fs::path mailbox = session::session_mail_dir(*m, session_id);
    Json out = Json::object();

    // The waiting letters are searched first, so a prefix that fits a waiting letter and an
    // archived one gives the waiting one.
    auto found = session::inbox_message_resolve(session::mail_letters_json(session::mail_list_active(mailbox)), id);
    if (!found) {
        auto archived = session::mail_read_folder(session::mail_archive_dir(mailbox));
        session::mail_sort(archived);
        auto old = session::inbox_message_resolve(session::mail_letters_json(archived), id);
        std::optional<std::pair<fs::path, std::string>> file;
        // The archive is searched with the same id, but the letter counts as found only when its
        // file can be read as well. An archived letter is just shown: `retire` has no effect on
        // it.
        if (old) file = session::mail_find_letter_file(mailbox, (*old)["messageId"].get<std::string>());
        if (file) {
            out["success"] = true;
            out["messageId"] = (*old)["messageId"];
            out["body"] = session::letter_body(file->second);
            out["file"] = file->first.string();
            out["archived"] = true;
        } else {
            out["success"] = false;
            // When the archive does not help either, the caller gets the error of the first
            // search, the one among the waiting letters.
            out["error"] = found.error().message;
        }
        co_return out;
    }

    const std::string full = (*found)["messageId"].get<std::string>();
    auto file = session::mail_find_letter_file(mailbox, full);
    // The listing and this read are two steps, so another call can move the file in between. The
    // reply then says so instead of returning an empty body.
    if (!file) {
        out["success"] = false;
        out["error"] = fmt::format("Message {} resolved in this mailbox but its file could not be read", full);
        co_return out;
    }
    bool archived = false;
    if (retire) {
        // The letter's text is already in `file` at this point, so the body in the reply does not
        // depend on where the move puts the file.
        session::mail_retire_letter(mailbox, full, "read", now_ms());
        auto waiting = co_await remaining_mirrored(m, session_id, mailbox);
        // Archived means gone from the queue, whichever retire moved it: a letter that could not be
        // moved is still owed an answer and must not be reported as done.
        archived = std::none_of(waiting.begin(), waiting.end(),
                                [&](const session::InboxLetter& l) { return l.id == full; });
    }
    auto member_or_null = [&](std::string_view key) {
        auto it = found->find(key);
        return it != found->end() ? *it : Json(nullptr);
    };
    out["success"] = true;
    out["messageId"] = full;
    out["from"] = member_or_null("from");
    out["subject"] = member_or_null("subject");
    out["body"] = session::letter_body(file->second);
    out["file"] = file->first.string();
    out["archived"] = archived;
    co_return out;
}

asio::awaitable<Json> inbox_clear(session::ManagerHandle m, std::string session_id, Json params) {
    // `all` wins over a `messageId` sent along with it, and only a real true counts; anything else
    // falls through to the single letter.
    const bool all = json_bool(params, "all") == true;
    const std::optional<std::string> id = json_str(params, "messageId");
    const bool has_id = id.has_value();
    const fs::path mailbox = session::session_mail_dir(*m, session_id);
    const auto waiting = session::mail_list_active(mailbox);
    // Taken once, so every letter archived by this call gets the same time.
    const uint64_t now = now_ms();

    auto refusal = [&](std::string error) {
        Json out = Json::object();
        out["success"] = false;
        out["error"] = std::move(error);
        out["removed"] = 0;
        out["remaining"] = waiting.size();
        return out;
    };
    std::vector<std::string> chosen;
    std::string reason;
    if (all) {
        for (const auto& l : waiting) chosen.push_back(l.id);
        reason = "cleared (--all)";
    } else if (!has_id) {
        co_return refusal(
            "clearInbox needs `--all` (RPC: { all: true }) or one { messageId } — there is no read flag any more, so "
            "there is no set of letters this could mean. Every letter in active/ is still owed an answer; tidy them "
            "all with `tarn session inbox clear --all`.");
    } else {
        auto found = session::inbox_message_resolve(session::mail_letters_json(waiting), *id);
        if (!found) co_return refusal(found.error().message);
        chosen.push_back((*found)["messageId"].get<std::string>());
        reason = "cleared";
    }
    // Counts the letters this call archived itself. With 3 waiting, `all` set and one that cannot
    // be moved, the reply has `removed` 2 and `remaining` 1.
    size_t removed = 0;
    for (const auto& l : waiting)
        if (std::find(chosen.begin(), chosen.end(), l.id) != chosen.end() &&
            session::letter_archive(mailbox, l, reason, now))
            ++removed;
    // Listed again rather than computed as waiting minus removed, because letters may have arrived
    // or been retired by others meanwhile.
    auto remaining = co_await remaining_mirrored(m, session_id, mailbox);
    Json out = Json::object();
    out["success"] = true;
    out["removed"] = removed;
    out["remaining"] = remaining.size();
    co_return out;
}

}  // namespace tarn::sessionrpc
