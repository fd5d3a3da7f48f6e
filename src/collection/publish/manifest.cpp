/*
 * Turns the parsed words of a publish command into the JSON the collection service receives, and
 * runs the optional verification command. The helpers settle how missing and empty flags are
 * treated, and creation_manifest combines their results with the values its caller has already
 * resolved. kind_refusal is a separate check: creation_manifest writes the kind without testing
 * it, so a caller has to ask first.
 */
#include "collection/publish/manifest.hpp"

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/clock.hpp"
#include "base/text.hpp"
#include "collection/service.hpp"
#include "issue/closing/verifyrun.hpp"
#include "issue/tracking/gitfacts.hpp"

namespace tarn::collection {

namespace fs = std::filesystem;

namespace {

// An unset variable gives null but one set to nothing gives "", unlike nonempty_or_null, where an
// empty flag is null too.
Json env_or_null(const char* name) {
    const char* value = std::getenv(name);
    return value ? Json(std::string(value)) : Json(nullptr);
}

Json nonempty_or_null(const ParsedWords& words, std::string_view name) {
    return json_or_null(flag_nonempty(words, name));
}

}  // namespace

std::optional<std::string> flag_nonempty(const ParsedWords& words, std::string_view name) {
    auto value = args_value_of(words.flags, name);
    if (!value || value->empty()) return std::nullopt;
    return value;
}

Json comma_list(std::string_view text) {
    Json out = Json::array();
    size_t start = 0;
    // The bound includes text.size() so that one pass also handles empty text. For "a, ,b" the
    // pieces are "a", a blank that is trimmed away, and "b", giving ["a","b"]; `start` then
    // becomes 6, past the size of 5, and the loop ends.
    while (start <= text.size()) {
        size_t end = text.find(',', start);
        if (end == std::string_view::npos) end = text.size();
        if (std::string_view piece = trim(text.substr(start, end - start)); !piece.empty()) out.push_back(std::string(piece));
        start = end + 1;
    }
    return out;
}

std::optional<std::string> kind_refusal(const ParsedWords& words) {
    const std::optional<std::string> kind = flag_nonempty(words, "kind");
    // A missing or empty kind is not refused, because creation_manifest falls back to "report" for
    // it.
    if (!kind || std::ranges::find(kCreationKinds, *kind) != kCreationKinds.end()) return std::nullopt;
    const std::string to = flag_nonempty(words, "to").value_or("<slug>");
    return fmt::format("invalid --kind '{}' — use one of: {}\nthe target collection may allow FEWER than these; "
                       "`tarn collection show {}` prints the set it accepts",
                       *kind, fmt::join(kCreationKinds, " | "), to);
}

Json default_collection_body(std::string_view root_feed_id) {
    Json body = Json::object();
    body["alias"] = collection_ref("main");
    body["type"] = "collection";
    body["parent_id"] = std::string(root_feed_id);
    // Empty words are passed so that no flag of the running command reaches the default
    // collection's manifest.
    body["manifest"] = collection_manifest("Main", "The workspace's default collection.", ParsedWords{});
    return body;
}

fs::path verify_dir(const ParsedWords& words) {
    if (auto in = flag_nonempty(words, "in")) return *in;
    std::error_code ec;
    // The error_code form reports a failure, such as a deleted working directory, through `ec`
    // instead of throwing; the result is then ".".
    fs::path cwd = fs::current_path(ec);
    return ec || cwd.empty() ? fs::path(".") : cwd;
}

VerifyOutcome verify_record_run(std::string_view cmd, const fs::path& dir) {
    // The git facts are read before the command runs, so files the command writes do not make the
    // recorded tree look dirty. When there are no facts, `tree` and `dirty` are both null.
    const std::optional<issue::HeadDirty> facts = issue::git_head_dirty(dir);
    const issue::VerifyRun run = issue::verify_cmd_run(cmd, dir);
    VerifyOutcome out;
    out.failed = run.failed;
    out.output = run.output;
    out.record = Json::object();
    out.record["cmd"] = std::string(cmd);
    out.record["tree"] = facts ? Json(facts->head) : Json(nullptr);
    out.record["dirty"] = facts ? Json(facts->dirty) : Json(nullptr);
    out.record["result"] = run.failed ? "fail" : "pass";
    // Read after the run, so it marks when the command finished rather than when it began.
    out.record["at"] = now_ms();
    return out;
}

Json creation_manifest(const ParsedWords& words, const ManifestParts& parts) {
    Json m = Json::object();
    m["title"] = parts.title;
    m["summary"] = args_value_of(words.flags, "summary").value_or("");
    m["kind"] = flag_nonempty(words, "kind").value_or("report");
    m["status"] = parts.editorial ? "submitted" : "published";
    m["withdrawn"] = nullptr;
    const std::optional<std::string> tags = args_value_of(words.flags, "tags");
    // `--tags` wins whenever it is given, even empty: `--tags "" --tag x` yields an empty list.
    // `--tag` is split at commas in the same way.
    m["tags"] = comma_list(tags ? *tags : args_value_of(words.flags, "tag").value_or(""));
    m["cover"] = json_or_null(parts.cover);
    m["live_url"] = json_or_null(parts.target.live_url);
    m["snapshot"] = std::string(snapshot_word(parts.target));
    m["cites"] = comma_list(args_value_of(words.flags, "cites").value_or(""));
    m["thread"] = nonempty_or_null(words, "thread");
    m["supersedes"] = nonempty_or_null(words, "supersedes");
    Json origin = Json::object();
    origin["sessionId"] = env_or_null("TARNKIT_SESSION_ID");
    origin["agent"] = env_or_null("TARNKIT_AGENT");
    m["origin"] = std::move(origin);
    m["channel"] = parts.channel;
    const bool no_feedback = args_has_flag(words.flags, "no-feedback") || args_has_flag(words.flags, "no_feedback");
    // Either spelling of the flag gives false; otherwise the value is null, so the manifest never
    // says true.
    m["feedback"] = no_feedback ? Json(false) : Json(nullptr);
    m["verified_by"] = parts.verified_by;
    m["published_at"] = parts.published_at;
    return m;
}

}  // namespace tarn::collection
