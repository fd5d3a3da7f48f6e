/*
 * Turns chat records of several nested shapes into a role, a sender and text, and waits on a live
 * session until an agent's answer can be returned. The record readers try one place after another,
 * ending in a fallback or an empty optional. wait_for_reply polls two connections, a document for
 * the session's state and a log for its rows. Opened rows go through reply_text_of_row, and the
 * latest hit becomes the reply. Nothing is kept between calls: the cursor, the reply and the quiet
 * timer live in the waiting coroutine.
 */
#include "remote/transcript.hpp"

#include <cstdio>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/text.hpp"
#include "base/timer.hpp"
#include "foundation/http/url.hpp"
#include "mesh/sockets/docwire.hpp"
#include "mesh/sockets/e2elog.hpp"
#include "mesh/sockets/logwire.hpp"
#include "remote/delivery.hpp"
#include "remote/fanout.hpp"
#include "remote/roster.hpp"
#include "remote/sealedkey.hpp"
#include "remote/servicecall.hpp"
#include "session/chatlog/sessionkey.hpp"

namespace tarn::remote {

namespace asio = boost::asio;

namespace {

constexpr auto kDial = std::chrono::seconds(30);
constexpr uint32_t kQueryRows = 1000;
constexpr size_t kLineClip = 200;

// Pieces are appended with nothing between them, and an array is read one level deep:
// {"message":{"content":[{"text":"a"},{"text":"b"}]}} gives "ab", where content_text gives "a b".
void collect_text(const Json& v, std::string& out) {
    if (v.is_string()) {
        out += v.get<std::string>();
    } else if (v.is_array()) {
        for (const Json& e : v)
            if (auto t = json_str(e, "text")) out += *t;
    } else if (v.is_object()) {
        if (auto t = json_str(v, "text")) out += *t;
        else if (v.contains("message")) collect_text(v["message"], out);
        else if (v.contains("content")) collect_text(v["content"], out);
    }
}

}  // namespace

std::string message_text(const Json& value) {
    std::string out;
    collect_text(value, out);
    return std::string(trim_unicode(out));
}

// The inner message's role wins over the outer fields, so
// {"type":"assistant","message":{"role":"user"}} is "user".
std::string message_role(const Json& record) {
    if (const Json* m = json_obj(record, "message"))
        if (auto r = json_str(*m, "role")) return *r;
    if (auto r = json_str(record, "role")) return *r;
    if (auto t = json_str(record, "type")) return *t;
    return "?";
}

std::optional<Json> message_sender(const Json& record) {
    if (const Json* meta = json_obj(record, "meta"))
        if (const Json* s = json_obj(*meta, "sender")) return *s;
    return std::nullopt;
}

std::optional<std::string> content_text(const Json& record) {
    if (record.is_string()) return record.get<std::string>();
    if (record.is_array()) {
        std::vector<std::string> texts, types;
        for (const Json& e : record) {
            if (auto t = json_str(e, "text")) texts.push_back(*t);
            if (auto t = json_str(e, "type")) types.push_back(*t);
        }
        if (!texts.empty()) return fmt::format("{}", fmt::join(texts, " "));
        // Without any text the element types stand in, so an image and a file element print as
        // "[image, file]".
        if (!types.empty()) return fmt::format("[{}]", fmt::join(types, ", "));
        return std::nullopt;
    }
    if (record.is_object()) {
        if (auto t = json_str(record, "text")) return t;
        // A message that yields nothing does not end the search; the record's own content is still
        // tried.
        if (record.contains("message"))
            if (auto t = content_text(record["message"])) return t;
        if (record.contains("content")) return content_text(record["content"]);
    }
    return std::nullopt;
}

std::string clipped_text(const Json& record, std::optional<size_t> limit) {
    std::string text = content_text(record).value_or(json_compact(record));
    if (limit) return std::string(utf8_prefix(text, *limit));
    return text;
}

std::optional<std::string> reply_text_of_row(const Json& row) {
    // Peels up to three wrappers: the row around its content, a role around an object, and an
    // "output" around its data. For example
    // {"id":7,"content":{"role":"agent","content":{"type":"output","data":{"role":"assistant","text":"Done"}}}}
    // ends as the data object and yields "Done".
    Json u = row.is_object() && row.contains("content") && (row.contains("id") || row.contains("createdAt"))
                 ? row["content"]
                 : row;
    // Tested before the next unwrapping, which would drop this outer role and leave only what the
    // inner object says.
    if (json_str(u, "role") == "user") return std::nullopt;
    // The part is copied out first because it belongs to the value being overwritten.
    if (json_str(u, "role") && json_obj(u, "content")) u = Json(u["content"]);
    if (u.is_object() && u.contains("data") && json_str(u, "type") == "output") u = Json(u["data"]);
    std::optional<std::string> role;
    if (const Json* m = json_obj(u, "message")) role = json_str(*m, "role");
    if (!role) role = json_str(u, "role");
    if (!role) role = json_str(u, "type");
    // A row without any role compares unequal too, so it is never taken for a reply.
    if (role != "assistant") return std::nullopt;
    std::string text = message_text(u);
    if (text.empty()) return std::nullopt;
    return text;
}

std::string message_line(uint64_t seq, const Json& value) {
    // A value without content becomes a null record, and clipped_text then prints that as its
    // JSON.
    const Json record = value.is_object() && value.contains("content") ? value["content"] : Json(nullptr);
    const std::string role = message_role(record);
    std::string note;
    if (auto s = message_sender(record)) {
        std::string name = json_str(*s, "name").value_or(json_str(*s, "id").value_or(std::string("?")));
        // Only an explicit true counts; a missing flag reads as unverified. A sender with kind
        // "agent", id "a1" and no name gives " (agent a1, unverified)".
        note = fmt::format(" ({} {}{})", json_str(*s, "kind").value_or(std::string("?")), name,
                           json_bool(*s, "verified") == true ? "" : ", unverified");
    } else if (role == "user") {
        note = " (unattributed)";
    }
    return fmt::format("[{}] {}{}: {}", seq, role, note, clipped_text(record, kLineClip));
}

asio::awaitable<Result<std::optional<std::string>>> wait_for_reply(Credentials creds, std::string workspace,
                                                                   std::string session_id, std::string label,
                                                                   uint64_t after, std::chrono::seconds timeout,
                                                                   ReplyTimings timings) {
    using Clock = std::chrono::steady_clock;
    const std::string ws_url = http_to_ws_url(creds.server);
    auto doc = co_await mesh::doc_connect(kDial, ws_url, workspace, "session-" + session_id, nullptr, creds.token);
    if (!doc) co_return fail(doc.error());
    auto log = co_await mesh::log_connect(kDial, ws_url, workspace, "chat-" + session_id, nullptr, creds.token);
    if (!log) {
        co_await mesh::doc_close(*doc);
        co_return fail(log.error());
    }
    auto key = co_await session_reader_key(creds, workspace, session_id);
    // A failed key lookup does not end the wait: an empty key is used, and rows that do not open
    // with it are skipped below.
    const HeldKey k = key ? *key : HeldKey{};
    const std::string context = session::chat_log_subject(workspace, session_id);

    // Set after both connections and the key lookup, so the time they take is not charged to the
    // caller's timeout.
    const auto deadline = Clock::now() + timeout;
    bool seen_running = false;
    std::optional<std::string> reply;
    std::optional<Clock::time_point> quiet_since;
    uint64_t cursor = after;
    for (;;) {
        const auto before = reply;
        std::optional<std::string> state;
        // The state is read before the log. In the other order, an idle state could be paired with
        // a log read made before the turn's last rows were there. A failed read leaves the state
        // empty for this pass.
        if (auto got = co_await mesh::doc_get(*doc)) state = json_str(got->first, "lifecycleState");
        if (state == "running") seen_running = true;
        // Every row written since the last poll, page by page: a turn may write more than a page
        // between two polls, and its reply is the last of them.
        for (bool more = true; more;) {
            Json filter = Json::object();
            filter["afterSeq"] = cursor;
            auto page = co_await mesh::log_read_page(*log, std::move(filter), kQueryRows);
            if (!page) {
                note_line(fmt::format("[{}] cannot read the session log: {}", label, page.error().message));
                // Leaves only the paging loop; the reply found so far stays, and the next poll
                // asks again from the same cursor.
                break;
            }
            const uint64_t from = cursor;
            for (const mesh::LogEntry& row : page->entries) {
                if (row.seq <= from) continue;
                // Moved on before the row is opened, so a row that cannot be opened is not
                // requested again.
                cursor = std::max(cursor, row.seq);
                auto value = open_log_row(k, context, row);
                if (!value) continue;
                if (auto text = reply_text_of_row(*value)) reply = std::move(text);
            }
            // Demanding progress stops an endless loop on a page that claims more but holds no
            // newer row. From 40, a page with rows 41 to 1040 moves the cursor to 1040 and the
            // next request starts there.
            more = page->has_more && cursor > from;
        }
        if (reply != before) quiet_since.reset();
        // Idle alone may mean the turn has not begun, so it counts only after a running state or a
        // reply. With no readable state, a reply alone starts the quiet period.
        const bool candidate = (state == "idle" && (seen_running || reply)) || (!state && reply);
        if (candidate) {
            if (!quiet_since) quiet_since = Clock::now();
        } else {
            quiet_since.reset();
        }
        if (reply && state == "idle") break;
        // Reached without a reply when the session ran and then stayed idle, or with one when the
        // state cannot be read. A changed reply restarts the count.
        if (quiet_since && Clock::now() - *quiet_since >= timings.settle) break;
        // Tested last, so a reply that completes in the final pass returns without the timeout
        // note. On timeout the latest reply, if there is one, is still returned.
        if (Clock::now() > deadline) {
            note_line(fmt::format("[{}] timed out waiting for the turn to finish — it may still be running", label));
            break;
        }
        co_await sleep_for(timings.poll);
    }
    co_await mesh::doc_close(*doc);
    co_await mesh::log_close(*log);
    co_return reply;
}

asio::awaitable<Result<HeldKey>> session_reader_key(const Credentials& creds, const std::string& workspace,
                                                    const std::string& session_id) {
    co_return co_await session_sealed_key(creds.server, http_to_ws_url(creds.server), creds.token, workspace,
                                          session_id, false);
}


}  // namespace tarn::remote
