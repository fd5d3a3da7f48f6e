// The client of the kesto sharing service: its settings (server, token, owner), one request, the
// bodies it sends and the readings of its replies. Settings are read from the environment at each
// call; requests are one awaited exchange each; the rest is pure. Thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/json.hpp"
#include "base/result.hpp"
#include "foundation/config.hpp"

namespace tarn::collection {

namespace asio = boost::asio;

// The kesto address is configuration, read by the skills command too.
using tarn::kesto_server_url;
using tarn::kKestoBuiltInServer;


inline constexpr std::string_view kKestoTokenMissing =
    "KESTO_TOKEN is not set. Publishing to kesto needs a user- or link-scoped token; KESTO_INTERNAL_KEY is NOT a "
    "substitute (see the module header).";
inline constexpr std::string_view kKestoOwnerMissing =
    "--kesto-owner (or KESTO_OWNER) is required: kesto scopes a room id by the owning namespace, and a mismatch is "
    "a 403 rather than something it can resolve for us.";

// KESTO_TOKEN when set and non-empty, else kKestoTokenMissing.
Result<std::string> kesto_token();

struct KestoOwner {
    std::string owner;
    std::string agent;
};
// owner: the flag value when non-empty, else KESTO_OWNER when non-empty, else kKestoOwnerMissing;
// agent: the flag value, else KESTO_AGENT, else "assistant".
Result<KestoOwner> kesto_owner(std::string_view owner_flag, std::string_view agent_flag);

struct KestoReply {
    uint16_t status = 0;
    std::string body;  // raw bytes
};
inline bool kesto_ok(uint16_t status) { return status >= 200 && status <= 299; }

// One request to the server with the bearer token (kesto_token is read first); a JSON body goes
// compact as application/json. The status is not judged; a transport failure is the error.
asio::awaitable<Result<KestoReply>> kesto_call(std::string method, std::string path, std::optional<Json> body);

// The body as JSON, null when it does not parse.
Json kesto_reply_json(std::string_view body);
// The reply's `error` string, else "(no detail)".
std::string kesto_error_text(const Json& reply);

// {room_id, name, visibility "private", ensure true}.
Json kesto_ensure_room(std::string_view room_id, std::string_view name);
// {agents: ["<owner>/<agent>"]}.
Json kesto_invite_body(std::string_view owner, std::string_view agent);

// Whether bytes look like a document written out as a JSON string: within the first 512 bytes
// (invalid UTF-8 replaced), after leading white space, a double quote followed somewhere by a
// literal backslash-n or backslash-quote.
bool looks_json_serialised(std::string_view bytes);

// PUTs one file to /rooms/{room}/files/{source_dir}/{relative} as application/octet-stream. An
// ".html" file that looks JSON-serialised is refused before anything is sent; a refused upload
// reads "upload of '{path}' failed ({status}): {detail}".
asio::awaitable<Result<void>> kesto_upload_file(std::string room_id, std::string source_dir, std::string relative,
                                                std::string bytes);

// The submit body from a manifest {title, summary, kind, cover?, tags?, cites?} and the source
// directory: topic, type, source_dir, description?, cover, tags? (the first ten), config
// {sources?, tarnkit_kind}. Refuses a missing title and a kind kesto does not publish.
Result<Json> kesto_submit(const Json& manifest, std::string_view source_dir);

// What a pre-check reply flagged, as the lines to show on standard error (empty when nothing).
std::string kesto_precheck_report(const Json& reply);

// The advisories a submit reply carries (names kesto dropped, a type it rewrote).
std::vector<std::string> kesto_advisories(const Json& reply);

// The moderation state of a creation, from a reply's `status`.
struct KestoState {
    enum class Kind { pending, published, rejected, unknown };
    Kind kind = Kind::unknown;
    std::string detail;  // the reason (rejected) or the status text (unknown)
};
KestoState kesto_state(const Json& reply);
// "Pending", "Published", `Rejected { reason: "…" }` or `Unknown { status: "…" }`, the inner text
// with backslashes, quotes and control characters escaped.
std::string kesto_state_text(const KestoState& state);

struct KestoSubmitOutcome {
    enum class Kind { accepted, refused, busy, failed };
    Kind kind = Kind::failed;
    uint16_t status = 0;
    std::string text;  // the id (accepted), the reason (refused) or the failure text (failed)
};
KestoSubmitOutcome kesto_submit_outcome(uint16_t status, const Json& reply);

}  // namespace tarn::collection
