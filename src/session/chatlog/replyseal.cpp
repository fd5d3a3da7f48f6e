#include "session/chatlog/replyseal.hpp"

#include "base/runtime.hpp"
#include "base/text.hpp"
#include "base/timer.hpp"
#include "foundation/e2e.hpp"
#include "mesh/sockets/e2elog.hpp"
#include "session/chatlog/notices.hpp"
#include "session/chatlog/rowfit.hpp"
#include "session/chatlog/sessionkey.hpp"
#include "session/statewriter.hpp"

namespace tarn::session {

namespace {

constexpr int kReplyAttempts = 4;
constexpr auto kReplyRetryWait = std::chrono::milliseconds(150);

// Shortens the chat entry `payload` to what a server that refused it whole may take.
bool shorten_refused(const std::string& session_id, std::string& payload) {
    auto entry = json_parse(payload);
    if (!entry) return false;
    const size_t cut = chat_row_fit(*entry, kChatRowRefusedMost);
    auto text = json_compact_strict(*entry);
    if (cut == 0 || !text) return false;
    log_line(fmt::format("[tarnkit:agent] pump {}: a row of {} bytes was refused twice — offering it with {} bytes "
                         "left out, and a note that says so",
                         session_id, payload.size(), cut));
    payload = std::move(*text);
    return true;
}

// A row longer than this is sealed on the blocking pool: the writer runs on the mesh's thread,
// which every other exchange waits on while a long box is made.
constexpr size_t kSealInlineMost = size_t(64) << 10;

asio::awaitable<E2eResult<Bytes>> row_seal(const SealedLog& log, const std::string& payload) {
    auto seal = [&log, &payload] {
        return e2e_seal(log.key->bytes, std::span(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()),
                        log.context);
    };
    if (payload.size() <= kSealInlineMost) co_return seal();
    co_return co_await run_blocking(seal);
}

std::string_view reply_key_banner(std::string_view error) {
    if (key_material_unreachable(error)) return kBannerKeysUnreachable;
    if (credential_refused(error)) return kBannerSignedOut;
    return kBannerNoKey;
}

}  // namespace

void answering_stamp(SessionManager& m, const std::string& session_id, Json& row) {
    if (!row.is_object()) return;
    if (auto seq = m.tables.answering_seqs.get(session_id)) row["answering"] = *seq;
}

asio::awaitable<void> session_idle_with_error(ManagerHandle m, std::string session_id, std::string text) {
    if (encryption_error_mark(*m, session_id)) co_return;
    Json patch = Json::object();
    patch["lifecycleState"] = "idle";
    patch["encryptionError"] = std::move(text);
    co_await session_doc_write_state(m, session_id, std::move(patch), "pump.doc");
}

asio::awaitable<void> reply_seal_post(ManagerHandle m, std::string session_id, std::string payload, std::string idem) {
    // Key step: only unreachable key material is worth asking again.
    std::optional<SealedLog> log;
    for (int n = 1; n <= kReplyAttempts; ++n) {
        // The key this daemon holds for the session; a retry after a failure reads the document.
        Result<SealedLog> got = fail("no key step yet");
        if (n == 1)
            got = co_await session_dek_get_kept(m, session_id);
        else
            got = co_await session_dek_get(m, session_id);
        if (got) {
            log = std::move(*got);
            break;
        }
        const std::string error = got.error().message;
        log_line(fmt::format("[tarnkit:agent] pump {}: cannot determine session encryption (attempt {}/{}): {}",
                             session_id, n, kReplyAttempts, error));
        const bool unreachable = key_material_unreachable(error);
        if (unreachable && n < kReplyAttempts) {
            co_await sleep_for(kReplyRetryWait);
            continue;
        }
        log_line(fmt::format("[tarnkit:agent] pump {}: dropping line: {}", session_id, error));
        std::string banner(reply_key_banner(error));
        co_await session_idle_with_error(m, session_id, std::move(banner));
        // A signed-out machine can seal the row once it is signed in again, so it is held like a
        // row whose keys were out of reach; a machine with no key for the session never can.
        if (unreachable || credential_refused(error))
            co_await chat_row_hold_unsealed(m, session_id, std::move(idem), std::move(payload));
        co_return;
    }

    // Seal step: an encrypted session's row never goes out in plain form.
    std::string bytes;
    std::optional<std::string> enc;
    auto seal = [&]() -> asio::awaitable<bool> {
        if (!log->key) {
            bytes = payload;
            co_return true;
        }
        auto box = co_await row_seal(*log, payload);
        if (!box) {
            log_line(fmt::format("[tarnkit:agent] pump {}: refusing to append PLAINTEXT to an encrypted log: {}",
                                 session_id, box.error().message()));
            co_return false;
        }
        bytes.assign(box->begin(), box->end());
        enc = "e2e";
        co_return true;
    };
    if (!co_await seal()) {
        co_await session_idle_with_error(m, session_id, std::string(kBannerCannotEncrypt));
        co_return;
    }

    const std::string subject = chat_log_subject(m->workspace, session_id);
    for (int n = 1; n <= kReplyAttempts; ++n) {
        if (n > 1) co_await sleep_for(kReplyRetryWait);
        // A long row refused twice may be past what the server takes (it closes the socket on it,
        // as on any message past its bound): it is offered shortened from then on, rather than
        // held and offered whole again after every later row.
        if (n == 3 && payload.size() > kChatRowRefusedMost && shorten_refused(session_id, payload) && !co_await seal())
            break;
        // The first attempt goes out on the connection the key step has just taken from the pool;
        // a retry asks the pool again, which redials one that has gone.
        Result<mesh::LogHandle> conn = log->conn;
        if (n > 1 || !log->conn) conn = co_await chat_log_reopen(m, session_id);
        if (!conn) {
            log_line(fmt::format("[tarnkit:agent] pump {} log reopen failed (attempt {}/{}): {}", session_id, n,
                                 kReplyAttempts, conn.error().message));
            continue;
        }
        auto r = co_await mesh::log_append(*conn, idem, subject, enc, bytes);
        if (!r) {
            log_line(fmt::format("[tarnkit:agent] pump {} log append failed (attempt {}/{}): {}", session_id, n,
                                 kReplyAttempts, r.error().message));
            continue;
        }
        co_await encryption_error_clear(m, session_id);
        co_await chat_spool_replay(m, session_id);
        co_return;
    }
    co_await chat_row_hold(m, session_id, std::move(idem), std::move(bytes), std::move(enc));
}

}  // namespace tarn::session
