#include "session/send/idempotent.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <ranges>
#include <vector>

#include "base/clock.hpp"
#include "base/text.hpp"
#include "foundation/config.hpp"
#include "base/runtime.hpp"
#include "session/activity.hpp"
#include "session/chatlog/notices.hpp"
#include "session/claude/overflow.hpp"
#include "session/send/feeding.hpp"
#include "session/send/fedkeys.hpp"
#include "session/turn/resume.hpp"

namespace tarn::session {

namespace {

constexpr uint64_t kIdemDefaultTtlMs = 600000;
constexpr uint64_t kDedupDefaultMs = 3000;
constexpr uint32_t kDedupScanRows = 500;
constexpr uint32_t kDedupScanFirstPage = 2;
constexpr uint32_t kDedupScanPage = 16;
constexpr uint32_t kServedCheckRows = 64;
constexpr size_t kFedKeysMax = 3999;

uint64_t idem_age(uint64_t now, uint64_t at) { return now > at ? now - at : 0; }

std::string idem_local_word(const std::optional<std::string>& local_id) {
    return local_id && !local_id->empty() ? *local_id : "<none>";
}

const Json* idem_content(const Json& entry) {
    auto it = entry.find("content");
    return entry.is_object() && it != entry.end() ? &*it : nullptr;
}

std::optional<std::string> idem_role(const Json& entry) {
    const Json* content = idem_content(entry);
    return content ? json_str(*content, "role") : std::nullopt;
}

// A chat entry's createdAt; 0 (aged the whole of the new message's time) when not a number.
uint64_t idem_created_at(const Json& entry) {
    auto it = entry.find("createdAt");
    if (it == entry.end() || !it->is_number()) return 0;
    if (it->is_number_unsigned()) return it->get<uint64_t>();
    if (it->is_number_integer()) return 0;  // negative
    double d = it->get<double>();
    return d > 0 ? static_cast<uint64_t>(std::min(d, 1.8e19)) : 0;
}

std::optional<uint64_t> idem_answering(const Json& entry) {
    for (const Json* holder : {idem_content(entry), &entry}) {
        if (!holder || !holder->is_object()) continue;
        auto it = holder->find("answering");
        if (it != holder->end() && it->is_number_unsigned()) return it->get<uint64_t>();
    }
    return std::nullopt;
}

// The answer to a copy that arrived while an earlier one is still being delivered: nothing was
// fed, nothing is lost, and the caller may ask again.
Json idem_in_flight_reply(const std::optional<std::string>& local_id, std::string reason) {
    Json reply = Json::object();
    reply["id"] = nullptr;
    reply["seq"] = 0;
    if (local_id) reply["localId"] = *local_id;
    reply["delivered"] = false;
    reply["final"] = false;
    reply["inFlight"] = true;
    reply["reason"] = std::move(reason);
    return reply;
}

// Whether an agent turn followed the message at `seq`: an agent row answering it, or, when no
// agent row says what it answers, any agent row at all.
bool idem_agent_turn_follows(const LogRows& rows, uint64_t seq) {
    bool any_agent = false, any_numbered = false;
    for (const auto& [row_seq, entry] : rows) {
        if (idem_role(entry) != "agent") continue;
        any_agent = true;
        if (auto answering = idem_answering(entry)) {
            any_numbered = true;
            if (*answering == seq) return true;
        }
    }
    return any_agent && !any_numbered;
}

// One call of the send core whose exception, should one escape it, becomes an error result: the
// key it holds is then freed like any failed send's, instead of staying in flight.
asio::awaitable<SendResult> send_core_guarded(const SendCore& core, ManagerHandle m, std::string session_id,
                                              Json params, SendCaller caller, bool internal) {
    const std::string label = session_id;
    std::string what;
    try {
        co_return co_await core(std::move(m), std::move(session_id), std::move(params), std::move(caller), internal);
    } catch (const std::exception& e) {
        what = e.what();
    } catch (...) {
        what = "an unknown exception";
    }
    log_line(fmt::format("[tarnkit:send] {}: internal error while sending: {}", label, what));
    co_return failf("internal error while sending: {}", what);
}

// Whether the agent's transcript ends on a frame of one of these stored user messages.
asio::awaitable<bool> transcript_holds(ManagerHandle m, std::string session_id, LogRows rows) {
    auto row = m->live->get(session_id);
    if (!row) co_return false;
    const auto projects = session_claude_projects(*m);
    const Json meta = row->metadata;
    auto last = co_await run_blocking([&meta, &projects] { return transcript_last_frame(meta, projects); });
    if (!last) co_return false;
    for (const auto& [row_seq, entry] : rows) {
        const Json* content = idem_content(entry);
        if (!content || idem_role(entry) != "user") continue;
        if (fed_text_is(*last, message_text(*content))) co_return true;
    }
    co_return false;
}

}  // namespace

void UnansweredWalk::step(uint64_t seq, const Json& entry) {
    if (done) return;
    auto role = idem_role(entry);
    if (role == "agent") {
        if (auto answering = idem_answering(entry)) answered_up_to = std::max(answered_up_to, *answering);
        else unnumbered = true;
        return;
    }
    if (role != "user") return;
    if (unnumbered || answered_up_to >= seq) {
        done = true;
        return;
    }
    newest_first.push_back({seq, json_str(entry, "localId"), idem_created_at(entry)});
}

std::vector<UnansweredMessage> messages_unanswered(const LogRows& rows) {
    UnansweredWalk walk;
    for (const auto& [seq, entry] : std::views::reverse(rows)) walk.step(seq, entry);
    std::ranges::reverse(walk.newest_first);
    return std::move(walk.newest_first);
}

asio::awaitable<Result<std::vector<UnansweredMessage>>> messages_unanswered_read(SealedLog log, uint64_t since_ms) {
    UnansweredWalk walk;
    std::optional<uint64_t> before;
    bool old = false;
    while (!walk.done && !old) {
        auto page = co_await log_page_before(log, before, kServedCheckRows);
        if (!page) co_return fail(page.error());
        for (const auto& row : std::views::reverse(page->entries)) {
            auto opened = log_row_open_or_skip(log, row);
            if (!opened) continue;
            // Entries are stored in time order: past the first one stored before `since_ms`, none is newer.
            const uint64_t at = idem_created_at(*opened);
            if (at != 0 && at < since_ms) old = true;
            if (old || walk.done) break;
            walk.step(row.seq, *opened);
        }
        if (!page->more || page->oldest <= 1) break;
        before = page->oldest;
    }
    std::ranges::reverse(walk.newest_first);
    co_return std::move(walk.newest_first);
}

std::optional<std::string> idem_key_of(const Json& params) {
    auto key = json_str(params, "idemKey");
    if (!key) return std::nullopt;
    std::string_view t = trim_unicode(*key);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

uint64_t send_idem_ttl_parse(const std::optional<std::string>& value) {
    if (!value) return kIdemDefaultTtlMs;
    return parse_u64_decimal(trim(*value)).value_or(kIdemDefaultTtlMs);
}

std::optional<IdemAnswer> idem_begin(IdemTable& table, const std::string& table_key, const std::string& key,
                                     uint64_t now, uint64_t ttl) {
    std::lock_guard lk(table.mu);
    auto& entries = table.entries;
    if (auto it = entries.find(table_key); it != entries.end()) {
        uint64_t age = idem_age(now, it->second.at);
        if (it->second.reply && age <= ttl) {
            Json reply = *it->second.reply;
            if (reply.is_object()) reply["idempotentReplay"] = true;
            return IdemAnswer{std::move(reply), true};
        }
        if (!it->second.reply && age <= kIdemInFlightMs) {
            return IdemAnswer{
                idem_in_flight_reply(std::nullopt,
                                     fmt::format("an earlier copy of this exact message (idemKey {}) is still being "
                                                 "delivered, {}ms in — this copy was NOT fed, and nothing is lost; "
                                                 "retry under the same key to collect that delivery's answer",
                                                 key, age)),
                false};
        }
    }
    entries.insert_or_assign(table_key, IdemEntry{now, std::nullopt});
    std::erase_if(entries, [&](const auto& kv) {
        uint64_t age = idem_age(now, kv.second.at);
        return kv.second.reply ? age > ttl : age > kIdemInFlightMs;
    });
    if (entries.size() > kIdemMaxEntries) {
        std::vector<std::pair<uint64_t, std::string>> order;
        order.reserve(entries.size());
        for (const auto& [k, e] : entries) order.emplace_back(e.at, k);
        std::ranges::sort(order);
        for (size_t i = 0; i < order.size() - kIdemMaxEntries; ++i) entries.erase(order[i].second);
    }
    return std::nullopt;
}

void idem_finish(IdemTable& table, const std::string& table_key, const SendResult& result, uint64_t now) {
    std::lock_guard lk(table.mu);
    if (result)
        table.entries.insert_or_assign(table_key, IdemEntry{now, *result});
    else
        table.entries.erase(table_key);
}

asio::awaitable<SendResult> session_send_idempotent(ManagerHandle m, std::string session_id, Json params,
                                                    SendCaller caller, bool internal, SendCore core, MsClock clock) {
    auto key = idem_key_of(params);
    if (!key) co_return co_await send_core_guarded(core, std::move(m), std::move(session_id), std::move(params),
                                                   std::move(caller), internal);
    const std::string table_key = session_id + "/" + *key;
    const uint64_t ttl = send_idem_ttl_parse(env_var("TARNKIT_SEND_IDEM_TTL_MS"));
    if (auto answer = idem_begin(m->tables.send_idem, table_key, *key, clock(), ttl)) {
        if (answer->replay)
            log_line(fmt::format("[tarnkit:send] {}: idemKey {} already delivered — replaying that ack, NOT sending "
                                 "again",
                                 session_id, *key));
        co_return std::move(answer->reply);
    }
    auto handle = m;
    auto result =
        co_await send_core_guarded(core, std::move(handle), session_id, std::move(params), std::move(caller), internal);
    idem_finish(m->tables.send_idem, table_key, result, clock());
    co_return result;
}

uint64_t user_send_dedup_window(const std::optional<std::string>& value) {
    if (!value) return kDedupDefaultMs;
    std::string_view t = trim(*value);
    if (t.starts_with('+')) t.remove_prefix(1);
    double d = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), d);
    if (t.empty() || ec != std::errc{} || end != t.data() + t.size() || !std::isfinite(d) || d < 0)
        return kDedupDefaultMs;
    if (d >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
    return static_cast<uint64_t>(d);
}

asio::awaitable<std::optional<Json>> send_duplicate_scan(SealedLog log, std::string session_id, Json record,
                                                         uint64_t created_at, std::optional<std::string> local_id) {
    const uint64_t window = user_send_dedup_window(env_var("TARNKIT_USER_SEND_DEDUP_MS"));
    if (window == 0 || message_is_btw(record)) co_return std::nullopt;
    auto text = user_message_content(record);
    if (!text) co_return std::nullopt;
    // The tail is read newest first, a page at a time: the scan almost always ends at the newest
    // rows (the agent's answer to the last message, or a row older than the window), so the first
    // page is two rows (that answer, or a message sent while the agent worked and the answer before
    // it; each row more is one more frame each way on every send) and the rest of the newest
    // kDedupScanRows is read only while no row has ended it.
    std::optional<uint64_t> before;
    uint32_t read = 0;
    std::optional<std::pair<uint64_t, Json>> found;
    bool ended = false;
    while (!ended && !found && read < kDedupScanRows) {
        const uint32_t limit = std::min(read == 0 ? kDedupScanFirstPage : kDedupScanPage, kDedupScanRows - read);
        auto page = co_await log_page_before(log, before, limit);
        if (!page) {
            log_line(fmt::format("[tarnkit:send] {}: duplicate-send scan skipped (could not read the chat tail): {} — "
                                 "the CONTENT backstop did not run for this send. {}",
                                 session_id, page.error().message,
                                 local_id && !local_id->empty()
                                     ? "It carries a localId, so a retry under that same key is still collapsed "
                                       "durably by the append below"
                                     : "It carries NO localId, so it is NOT deduplicated at all"));
            co_return std::nullopt;
        }
        // Rows are opened newest first and only until one ends the scan.
        for (const auto& row : std::views::reverse(page->entries)) {
            auto opened = log_row_open_or_skip(log, row);
            if (!opened) continue;
            const uint64_t seq = row.seq;
            Json& entry = *opened;
            if (idem_age(created_at, idem_created_at(entry)) > window) {
                ended = true;
                break;
            }
            auto role = idem_role(entry);
            if (role == "event") continue;
            if (role && *role != "user") {
                ended = true;
                break;
            }
            const Json* content = idem_content(entry);
            if (!content || user_message_content(*content) != text) continue;
            found.emplace(seq, std::move(entry));
            break;
        }
        read += limit;
        if (!page->more || page->oldest <= 1) break;
        before = page->oldest;
    }
    if (found) {
        const auto& [seq, entry] = *found;
        Json reply = Json::object();
        reply["id"] = json_str(entry, "id") ? Json(*json_str(entry, "id")) : Json(nullptr);
        reply["seq"] = seq;
        reply["localId"] = json_str(entry, "localId") ? Json(*json_str(entry, "localId")) : Json(nullptr);
        reply["delivered"] = false;
        reply["duplicateOf"] = seq;
        reply["reason"] = fmt::format(
            "identical to an unconsumed send within {}ms — that turn is the one in flight; this copy was not fed",
            window);
        co_return reply;
    }
    co_return std::nullopt;
}

std::string send_append_key(const std::optional<std::string>& local_id, const std::optional<std::string>& idem_key,
                            std::string_view entry_id) {
    if (local_id && !local_id->empty()) return "user:" + *local_id;
    if (idem_key && !idem_key->empty()) return "idem:" + *idem_key;
    return std::string(entry_id);
}

bool fed_text_is(std::string_view fed, std::string_view text) {
    const std::string note = "\n\n" + std::string(kWorkspacePromptNote);
    if (fed.ends_with(note)) fed.remove_suffix(note.size());
    if (fed == text) return true;
    constexpr std::string_view open = "<tarnkit-message ", close = "\n</tarnkit-message>";
    if (!fed.starts_with(open) || !fed.ends_with(close)) return false;
    // Attribute values are escaped, so the first ">" and line end close the opening tag.
    const size_t body_at = fed.find(">\n");
    if (body_at == std::string_view::npos || body_at + 2 > fed.size() - close.size()) return false;
    const std::string_view body = fed.substr(body_at + 2, fed.size() - close.size() - body_at - 2);
    const std::string_view cut = utf8_prefix(text, kEnvelopeBodyChars);
    return body == cut || body == html_escape(cut);
}

void fed_key_insert(FedKeys& fed, const std::string& session_id, const std::string& local_id) {
    std::lock_guard lk(fed.mu);
    if (fed.keys.size() > kFedKeysMax) fed.keys.clear();
    fed.keys.insert(session_id + "/" + local_id);
}

bool fed_key_has(const FedKeys& fed, const std::string& session_id, const std::string& local_id) {
    std::lock_guard lk(fed.mu);
    return fed.keys.contains(session_id + "/" + local_id);
}

asio::awaitable<Result<Json>> stored_entry_at(SealedLog log, uint64_t seq) {
    if (seq == 0) co_return fail("no entry is stored at seq 0");
    auto at = co_await e2elog_read_page(std::move(log), seq - 1, 1, UnopenedRow::skip);
    if (!at) co_return fail(at.error());
    if (at->empty() || at->front().first != seq) co_return failf("the entry at seq {} cannot be read", seq);
    co_return std::move(at->front().second);
}

asio::awaitable<std::variant<Json, StoredMessage>> send_already_stored(ManagerHandle m, SealedLog log,
                                                                       std::string session_id,
                                                                       std::optional<std::string> local_id,
                                                                       uint64_t seq, std::string fresh_id) {
    const bool has_local = local_id && !local_id->empty();
    // Whether it was fed is read from what records feeding, never from what the session is doing
    // now: after a restart the turn that runs, and the rows that follow, may be another message's.
    // The marks on disk outlive this daemon; the rows stamped to the message and the agent's own
    // transcript show what reached an agent whose marks were lost.
    auto following = co_await e2elog_read_page(log, seq, kServedCheckRows, UnopenedRow::skip);
    const bool turn_follows = following && idem_agent_turn_follows(*following, seq);

    std::string id = std::move(fresh_id);
    auto entry = co_await stored_entry_at(log, seq);
    if (entry)
        if (auto stored = json_str(*entry, "id")) id = std::move(*stored);

    // The marks are read after the log, under their lock, and the choice below is made on them with
    // no await between: a feed of this message that went on meanwhile is seen, not decided past.
    const FeedMark mark = co_await run_blocking([&m, &session_id, seq] { return feed_mark_of(*m, session_id, seq); });
    const bool fed_here =
        mark == FeedMark::written || (has_local && fed_key_has(m->tables.fed_keys, session_id, *local_id));

    // The agent's transcript is asked only whether a message that was on its way in arrived: its
    // own frame is the last the agent took. Of a message with no mark it says nothing, for that one
    // never left this machine: a frame of its words there is an earlier message's with the same
    // words, and one of a message stored after it was fed by the daemon that came next.
    bool reached = false;
    if (!(fed_here || turn_follows) && mark == FeedMark::writing && entry) {
        LogRows own;
        own.emplace_back(seq, *entry);
        reached = co_await transcript_holds(m, session_id, std::move(own));
    }

    const std::string local_word = idem_local_word(local_id);
    if (fed_here || turn_follows || reached) {
        log_line(fmt::format("[tarnkit:send] {}: localId {} is already stored at seq {} — replaying that ack, NOT "
                             "feeding the agent again",
                             session_id, local_word, seq));
        Json reply = Json::object();
        reply["id"] = id;
        reply["seq"] = seq;
        reply["delivered"] = true;
        reply["idempotentReplay"] = true;
        reply["duplicateOf"] = seq;
        co_return reply;
    }
    if (mark == FeedMark::writing) {
        // It was on its way into an agent when the daemon that sent it ended, and nothing shows
        // whether the agent had it: fed again it might be answered twice, so the user is told.
        log_line(fmt::format("[tarnkit:send] {}: localId {} is stored at seq {} and was on its way to the agent when "
                             "its daemon ended; nothing shows whether it arrived — NOT feeding it again, the "
                             "session is told",
                             session_id, local_word, seq));
        co_await session_notice(m, session_id, std::string(kMayNotHaveReached), "warning");
        Json reply = Json::object();
        reply["id"] = id;
        reply["seq"] = seq;
        reply["localId"] = local_id ? Json(*local_id) : Json(nullptr);
        reply["delivered"] = false;
        reply["stored"] = true;
        reply["final"] = true;
        reply["duplicateOf"] = seq;
        reply["reason"] = std::string(kMayNotHaveReached);
        co_return reply;
    }
    log_line(fmt::format("[tarnkit:send] {}: localId {} is stored at seq {} but NOTHING ever reached an agent for it "
                         "(fedHere={}, agentTurnFollows={}, midTurn=false) — feeding the STORED entry instead of "
                         "replaying a delivered:true no agent earned (#1074)",
                         session_id, local_word, seq, fed_here, turn_follows));
    co_return StoredMessage{std::move(id), seq};
}

OwnedFeedClaim& OwnedFeedClaim::operator=(OwnedFeedClaim&& o) noexcept {
    if (this != &o) {
        release();
        claims_ = std::exchange(o.claims_, nullptr);
        key_ = std::move(o.key_);
        claim_ = std::move(o.claim_);
    }
    return *this;
}

void OwnedFeedClaim::release() noexcept {
    if (!claims_) return;
    {
        std::lock_guard lk(claims_->mu);
        auto it = claims_->held.find(key_);
        if (it != claims_->held.end() && it->second == claim_) claims_->held.erase(it);
    }
    claims_ = nullptr;
    claim_->done.set();
}

void OwnedFeedClaim::answer(const Json& reply) {
    std::lock_guard lk(claim_->mu);
    claim_->reply = reply;
}

namespace {

// What a copy answers once the copy that held the claim stored the message and gave `first`.
Json feed_claim_duplicate(const std::string& session_id, const std::string& local_id, const Json& first) {
    if (json_bool(first, "delivered") != true) return first;
    uint64_t seq = 0;
    if (auto it = first.find("seq"); it != first.end() && it->is_number_unsigned()) seq = it->get<uint64_t>();
    log_line(fmt::format("[tarnkit:send] {}: localId {} is already stored at seq {} — replaying that ack, NOT feeding "
                         "the agent again",
                         session_id, local_id, seq));
    Json reply = Json::object();
    reply["id"] = first.contains("id") ? first["id"] : Json(nullptr);
    reply["seq"] = seq;
    reply["delivered"] = true;
    reply["idempotentReplay"] = true;
    reply["duplicateOf"] = seq;
    return reply;
}

}  // namespace

asio::awaitable<std::variant<Json, OwnedFeedClaim>> feed_claim_acquire(ManagerHandle m, std::string session_id,
                                                                      std::string local_id,
                                                                      std::chrono::milliseconds limit) {
    const std::string key = session_id + "/" + local_id;
    for (;;) {
        std::shared_ptr<FeedClaim> claim;
        bool fresh = false;
        {
            std::lock_guard lk(m->feed_claims.mu);
            auto [it, made] = m->feed_claims.held.try_emplace(key, nullptr);
            if (made) it->second = std::make_shared<FeedClaim>();
            claim = it->second;
            fresh = made;
        }
        if (fresh) co_return OwnedFeedClaim(&m->feed_claims, key, std::move(claim));
        const auto since = std::chrono::steady_clock::now();
        if (!co_await claim->done.wait_for(limit)) {
            const auto waited =
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since);
            co_return idem_in_flight_reply(
                local_id, fmt::format("an earlier copy of this message (localId {}) is still being stored and fed, "
                                      "{}ms after this copy arrived — this copy was NOT fed, and nothing is lost; send "
                                      "again under the same localId to collect that delivery's answer",
                                      local_id, waited.count()));
        }
        std::optional<Json> first;
        {
            std::lock_guard lk(claim->mu);
            first = claim->reply;
        }
        // The holder stored nothing: this copy tries for itself.
        if (!first) continue;
        co_return feed_claim_duplicate(session_id, local_id, *first);
    }
}

}  // namespace tarn::session
