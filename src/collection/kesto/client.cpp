/*
 * Talks to the kesto server and translates between its JSON and this program's types. Both
 * kesto_call, for JSON bodies, and kesto_upload_file, for raw bytes, go through kesto_send, which
 * finds the token, checks the address and sets the deadline. The other functions send nothing:
 * they build request bodies, or read a reply that kesto_reply_json has parsed. For a submit,
 * kesto_submit makes the body from a manifest and kesto_submit_outcome judges the answer with the
 * help of kesto_state. No state is kept between calls; the token is read from the environment
 * again for each request.
 */
#include "collection/kesto/client.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "base/debugfmt.hpp"
#include "base/text.hpp"
#include "collection/artifact/bundle.hpp"
#include "foundation/http/client.hpp"
#include "foundation/http/url.hpp"

namespace tarn::collection {

namespace {

// A variable set to nothing counts as unset, so an empty KESTO_AGENT falls back to the default and
// an empty KESTO_TOKEN is reported as missing. The value is copied because the pointer from getenv
// may stop being valid once the environment changes.
std::optional<std::string> env_set(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !*v) return std::nullopt;
    return std::string(v);
}

// A missing member reads as "", and so does one made of spaces alone, which lets callers test for
// both with empty(). The copy has to be made within this expression, as the trimmed view points
// into a temporary string.
std::string trimmed_member(const Json& j, std::string_view key) {
    return std::string(trim_unicode(json_str(j, key).value_or("")));
}

// One exchange with the server, bounded by the request deadline so a server that never answers
// cannot hold the publish command forever.
asio::awaitable<Result<KestoReply>> kesto_send(std::string method, std::string path, std::optional<std::string> body,
                                               std::optional<std::string> content_type) {
    auto token = kesto_token();
    if (!token) co_return fail(token.error());
    const std::string url = kesto_server_url() + path;
    // Must stay ahead of the send: the token goes along with the request, so the address has to
    // pass this check before the token is handed over.
    if (auto allowed = token_url_check(url, "kesto"); !allowed) co_return fail(allowed.error());
    const uint64_t secs = request_timeout_secs();
    // The answer has two layers. The outer one is empty when the deadline passed first, and the
    // inner one holds either the reply or the error of the exchange. `method` and `url` are not
    // moved into the request because the deadline message still needs them.
    auto answer = co_await request_timeout_poll(request_timeout_new(
        secs, send_request(method, url, {}, std::move(*token), std::move(body), std::move(content_type))));
    if (!answer)
        co_return failf("no reply within {}s (client deadline) for {} {} — the request may have been delivered and "
                        "acted on; only the answer is missing",
                        secs, method, url);
    if (!*answer) co_return fail(answer->error());
    // The HTTP status is passed on unjudged, so a refusal by the server arrives here as a
    // successful result. Callers have to test the status themselves, as kesto_upload_file does
    // with kesto_ok.
    co_return KestoReply{(*answer)->status, std::move((*answer)->body)};
}

}  // namespace

Result<std::string> kesto_token() {
    if (auto t = env_set("KESTO_TOKEN")) return *t;
    return fail(std::string(kKestoTokenMissing));
}

// A flag wins over the environment for both names, but only the agent has a default. With no
// flags, KESTO_OWNER set to "lab" and KESTO_AGENT unset, the result is owner "lab" and agent
// "assistant"; without any owner the call fails, since none can be assumed.
Result<KestoOwner> kesto_owner(std::string_view owner_flag, std::string_view agent_flag) {
    KestoOwner out;
    if (!owner_flag.empty())
        out.owner = owner_flag;
    else if (auto env = env_set("KESTO_OWNER"))
        out.owner = *env;
    else
        return fail(std::string(kKestoOwnerMissing));
    out.agent = !agent_flag.empty() ? std::string(agent_flag) : env_set("KESTO_AGENT").value_or("assistant");
    return out;
}

// Without a body, no content type is sent either. What counts is whether the optional holds a
// value: one holding a JSON null is still a body and is sent as such.
asio::awaitable<Result<KestoReply>> kesto_call(std::string method, std::string path, std::optional<Json> body) {
    std::optional<std::string> text, type;
    if (body) {
        text = json_compact(*body);
        type = "application/json";
    }
    co_return co_await kesto_send(std::move(method), std::move(path), std::move(text), std::move(type));
}

// A body that does not parse becomes a null value instead of an error, so a caller can still
// report the HTTP status when the server or a proxy answers with something other than JSON.
Json kesto_reply_json(std::string_view body) {
    auto parsed = json_parse(body);
    return parsed ? std::move(*parsed) : Json();
}

std::string kesto_error_text(const Json& reply) { return json_str(reply, "error").value_or("(no detail)"); }

// The visibility is fixed to private here and is not a parameter, so a caller cannot open a room
// to others through this body.
Json kesto_ensure_room(std::string_view room_id, std::string_view name) {
    Json out = Json::object();
    out["room_id"] = room_id;
    out["name"] = name;
    out["visibility"] = "private";
    out["ensure"] = true;
    return out;
}

// The agent is named together with its owner: "lab" and "assistant" give the one-element array
// ["lab/assistant"].
Json kesto_invite_body(std::string_view owner, std::string_view agent) {
    Json out = Json::object();
    out["agents"] = Json::array({fmt::format("{}/{}", owner, agent)});
    return out;
}

// Guesses from the first 512 bytes whether a document was sent as a JSON string. It takes both
// signs: an opening quote after any white space, and a backslash followed by n or by a quote. So
// "<p>Hi</p>\n" with its quotes and a literal backslash is caught, while a page opening with
// quoted prose and no escapes passes. The cut at 512 may split a character, hence the lossy
// decoding; an escape further on is not seen.
bool looks_json_serialised(std::string_view bytes) {
    const std::string text = utf8_lossy(bytes.substr(0, 512));
    const std::string_view rest = trim_unicode(text);
    if (!rest.starts_with('"')) return false;
    return rest.find("\\n") != std::string_view::npos || rest.find("\\\"") != std::string_view::npos;
}

asio::awaitable<Result<void>> kesto_upload_file(std::string room_id, std::string source_dir, std::string relative,
                                                std::string bytes) {
    // Refused before any request is made. The test is limited to names ending in ".html", in lower
    // case, because other files, such as a .json file, may rightly consist of a quoted string with
    // escapes.
    if (relative.ends_with(".html") && looks_json_serialised(bytes))
        co_return failf("'{}' looks JSON-SERIALISED rather than raw: it opens with a quote and carries literal \\n or "
                        "\\\" escapes. kesto's scan hard-refuses this. Upload the document's own bytes, not a JSON "
                        "string containing them.",
                        relative);
    // The room id keeps its "/" (owner/room); every segment is encoded so a name cannot reach
    // another route.
    const std::string path = fmt::format("/rooms/{}/files/{}/{}", encode_file_path(room_id),
                                         encode_file_path(source_dir), encode_file_path(relative));
    // The bytes are moved away here, so whatever inspects them has to come before. The content
    // type is the same for all files, whatever their extension.
    auto reply = co_await kesto_send("PUT", path, std::move(bytes), "application/octet-stream");
    if (!reply) co_return fail(reply.error());
    if (!kesto_ok(reply->status))
        co_return failf("upload of '{}' failed ({}): {}", relative, reply->status,
                        kesto_error_text(kesto_reply_json(reply->body)));
    co_return Result<void>{};
}

// Checks the manifest and shapes the submit body without sending it. Title and kind are required
// and are tested first, so a manifest kesto cannot take fails before anything else is built; the
// remaining members are optional and are left out or given a default.
Result<Json> kesto_submit(const Json& manifest, std::string_view source_dir) {
    const std::string title = trimmed_member(manifest, "title");
    if (title.empty()) return fail("a title is required — kesto stores it as the creation's topic");
    const std::string kind = trimmed_member(manifest, "kind");
    // Maps a manifest kind to the type kesto files it under. Three names differ: app becomes
    // application, slides becomes presentation and note becomes article. A kind absent from this
    // table, such as task or negative, leaves `type` empty and is refused below, as is a missing
    // kind, so a new publishable kind needs its row here.
    static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
        {"report", "report"}, {"dashboard", "dashboard"}, {"dataset", "dataset"},
        {"app", "application"}, {"slides", "presentation"}, {"note", "article"},
    };
    std::string_view type;
    for (const auto& [k, t] : kTypes)
        if (k == kind) type = t;
    if (type.empty())
        return failf("kind '{0}' is workspace-only — kesto publishes finished formats, and '{0}' is not one. Publish a "
                     "report, dashboard, dataset, app, slides or note.",
                     kind);

    Json out = Json::object();
    out["topic"] = title;
    out["type"] = type;
    out["source_dir"] = source_dir;
    if (std::string summary = trimmed_member(manifest, "summary"); !summary.empty()) out["description"] = summary;
    const std::string cover = trimmed_member(manifest, "cover");
    // The cover is always present in the body: without one in the manifest, the name "cover.svg"
    // is sent.
    out["cover"] = cover.empty() ? std::string("cover.svg") : cover;
    if (const Json* tags = json_arr(manifest, "tags")) {
        Json first = Json::array();
        // Takes the first ten tags in their order and drops the rest, so 13 tags become 10. An
        // empty list is sent as an empty list, while a manifest without tags sends no such member.
        for (size_t i = 0; i < tags->size() && i < 10; ++i) first.push_back((*tags)[i]);
        out["tags"] = std::move(first);
    }
    Json config = Json::object();
    if (const Json* cites = json_arr(manifest, "cites"); cites && !cites->empty()) config["sources"] = *cites;
    // Keeps the kind as the manifest had it, since `type` may carry another word: slides are
    // submitted as "presentation", and "slides" survives here.
    config["tarnkit_kind"] = kind;
    out["config"] = std::move(config);
    return out;
}

// Returns text ready to print, or "" when the reply has neither reasons nor a score. The two parts
// are independent, so a flagged creation can show its score as well.
std::string kesto_precheck_report(const Json& reply) {
    std::string out;
    // The presence of `reasons` decides which list is read. With an empty `reasons`,
    // `scan_reasons` is not consulted and nothing is reported as flagged.
    const Json* reasons = reply.is_object() && reply.contains("reasons") ? json_arr(reply, "reasons")
                                                                          : json_arr(reply, "scan_reasons");
    if (reasons && !reasons->empty()) {
        out += "⚠ kesto pre-check flagged, and these WILL refuse the submit:\n";
        // A reason that is not a string is printed as compact JSON, because get<std::string>()
        // throws on any other type.
        for (const Json& r : *reasons) out += fmt::format("    {}\n", r.is_string() ? r.get<std::string>() : json_compact(r));
    }
    if (auto score = json_u64(reply, "quality_score")) out += fmt::format("   kesto quality_score (pre-check): {}\n", *score);
    return out;
}

// Collects remarks on a reply without failing anything: an empty vector means there is nothing to
// tell. Both tests are independent, so one reply can give two remarks.
std::vector<std::string> kesto_advisories(const Json& reply) {
    std::vector<std::string> out;
    if (const Json* unknown = json_arr(reply, "_unknown_top_level")) {
        std::vector<std::string> names;
        for (const Json& n : *unknown)
            if (n.is_string()) names.push_back(n.get<std::string>());
        // Tested on the collected names, not on the array, so a list without a single string in it
        // does not produce a sentence that names nothing.
        if (!names.empty())
            out.push_back(fmt::format("kesto did not recognise {}: the value was DROPPED, not stored. Check it against "
                                      "docs/PRODUCT-SPLIT-TARNKIT-KESTO.md section 3.1.",
                                      fmt::join(names, ", ")));
    }
    if (auto from = json_str(reply, "_content_type_alias_from"); from && !from->empty())
        out.push_back(fmt::format("kesto rewrote our type from '{}'. We send canonical values, so something changed what "
                                  "we sent — the creation may be filed as a format nobody chose.",
                                  *from));
    return out;
}

// Sorts the reply by its status word. A word not handled here is kept in the detail of `unknown`,
// and a missing status gives `unknown` with an empty detail, so a new server status is shown and
// not mistaken for a known one.
KestoState kesto_state(const Json& reply) {
    const std::string status = json_str(reply, "status").value_or("");
    if (status == "draft" || status == "pending_review") return {KestoState::Kind::pending, ""};
    if (status == "published") return {KestoState::Kind::published, ""};
    if (status != "rejected") return {KestoState::Kind::unknown, status};

    const Json* found = nullptr;
    // Goes from the most specific name to the least and stops at the first one present. A reply
    // with both "reason" and "code" therefore reports the reason. The entry with the dot is not a
    // literal key but stands for `message` inside the `hold_reason` object.
    for (std::string_view key : {"rejection_reason", "hold_reason.message", "moderation_reason", "reason", "code"}) {
        if (key == "hold_reason.message") {
            const Json* hold = json_obj(reply, "hold_reason");
            if (hold && hold->contains("message")) found = &(*hold)["message"];
        } else if (reply.contains(key)) {
            // Reached only when the key exists, which matters because indexing a const Json object
            // with a missing key is undefined behaviour. The pointer stays valid as `reply`
            // outlives the function.
            found = &reply[std::string(key)];
        }
        if (found) break;
    }
    // If no key was found, or the value found is not a string, the whole reply becomes the reason,
    // so a rejection does not reach the user without its details.
    if (found && found->is_string()) return {KestoState::Kind::rejected, found->get<std::string>()};
    auto whole = json_compact_strict(reply);
    return {KestoState::Kind::rejected,
            fmt::format("no named reason field; full response: {}", whole ? *whole : std::string("<unserialisable>"))};
}

// The doubled braces are fmt's escape for single ones, so a rejection prints in the form Rejected
// { reason: … }. `unknown` leaves the switch to reach the last line, which gives the function a
// result on all paths.
std::string kesto_state_text(const KestoState& state) {
    switch (state.kind) {
    case KestoState::Kind::pending: return "Pending";
    case KestoState::Kind::published: return "Published";
    case KestoState::Kind::rejected: return fmt::format("Rejected {{ reason: {} }}", debug_quoted(state.detail));
    case KestoState::Kind::unknown: break;
    }
    return fmt::format("Unknown {{ status: {} }}", debug_quoted(state.detail));
}

KestoSubmitOutcome kesto_submit_outcome(uint16_t status, const Json& reply) {
    using K = KestoSubmitOutcome::Kind;
    if (kesto_ok(status)) {
        KestoState state = kesto_state(reply);
        // Comes before the id is looked at, since a rejected creation may carry one too. A good
        // HTTP status with {"status":"rejected","id":"x1","reason":"spam"} is thus refused with
        // "spam", not accepted as x1.
        if (state.kind == KestoState::Kind::rejected) return {K::refused, status, std::move(state.detail)};
        // Pending, published and unknown states all count as accepted once there is an id, so
        // acceptance does not mean the creation is already visible.
        if (auto id = json_str(reply, "id"); id && !id->empty()) return {K::accepted, status, *id};
        return {K::failed, status, "kesto accepted the submit but returned no creation id"};
    }
    // 429 (too many requests) and 503 (service unavailable) concern the server's load and not the
    // submission, so they get a kind of their own that callers can tell from a real failure. No
    // detail is kept for them.
    if (status == 429 || status == 503) return {K::busy, status, ""};
    return {K::failed, status, json_str(reply, "error").value_or("kesto gave no error text")};
}

}  // namespace tarn::collection
