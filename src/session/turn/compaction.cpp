#include "session/turn/compaction.hpp"

#include <fmt/format.h>

#include "base/text.hpp"

namespace tarn::session {

namespace {

std::optional<uint64_t> compaction_figure(const Json& meta, std::string_view snake, std::string_view camel) {
    if (auto v = json_u64(meta, snake)) return v;
    return json_u64(meta, camel);
}

CompactionNotice compaction_info(std::string message, std::optional<std::string> details = std::nullopt) {
    return {std::move(message), "info", std::move(details)};
}

CompactionNotice compacted_boundary_notice(const Json& line) {
    CompactMetadata meta = compact_metadata_read(line);
    std::vector<std::string> parts;
    if (meta.trigger) parts.push_back(fmt::format("Trigger: {}.", *meta.trigger));
    if (meta.pre_tokens && meta.post_tokens)
        parts.push_back(fmt::format("Context was {} tokens, now {}.", *meta.pre_tokens, *meta.post_tokens));
    else if (meta.pre_tokens)
        parts.push_back(fmt::format("Context was {} tokens.", *meta.pre_tokens));
    else if (meta.post_tokens)
        parts.push_back(fmt::format("Context is now {} tokens.", *meta.post_tokens));
    std::string message(kCompactedText);
    if (!parts.empty()) message += fmt::format(" {}", fmt::join(parts, " "));

    std::vector<std::string> lines;
    if (meta.cumulative_dropped_tokens)
        lines.push_back(
            fmt::format("dropped from context since this session started: {} tokens", *meta.cumulative_dropped_tokens));
    if (meta.duration_ms) lines.push_back(fmt::format("this compaction took: {} ms", *meta.duration_ms));
    std::optional<std::string> details;
    if (!lines.empty()) details = fmt::format("{}", fmt::join(lines, "\n"));
    return compaction_info(std::move(message), std::move(details));
}

}  // namespace

CompactMetadata compact_metadata_read(const Json& line) {
    CompactMetadata meta;
    const Json* m = json_obj(line, "compact_metadata");
    if (!m) m = json_obj(line, "compactMetadata");
    if (!m) return meta;
    if (auto trigger = json_str(*m, "trigger")) {
        std::string_view t = trim_unicode(*trigger);
        if (!t.empty()) meta.trigger = std::string(t);
    }
    meta.pre_tokens = compaction_figure(*m, "pre_tokens", "preTokens");
    meta.post_tokens = compaction_figure(*m, "post_tokens", "postTokens");
    meta.cumulative_dropped_tokens = compaction_figure(*m, "cumulative_dropped_tokens", "cumulativeDroppedTokens");
    meta.duration_ms = compaction_figure(*m, "duration_ms", "durationMs");
    return meta;
}

std::optional<CompactionNotice> compaction_notice(const Json& line) {
    if (json_str(line, "type") != "system") return std::nullopt;
    auto subtype = json_str(line, "subtype");
    if (subtype == "compact_boundary") return compacted_boundary_notice(line);
    if (subtype != "status") return std::nullopt;
    if (auto result = json_str(line, "compact_result")) {
        if (*result == "failed")
            return CompactionNotice{std::string(kCompactionFailedText), "error", json_str(line, "compact_error")};
        return compaction_info(std::string(kCompactedText), fmt::format("compact_result: {}", *result));
    }
    if (json_str(line, "status") == "compacting") return compaction_info(std::string(kCompactingText));
    return std::nullopt;
}

std::vector<CompactionNotice> compaction_notices_for_line(CompactionTracker& tracker, const Json& line) {
    std::vector<CompactionNotice> post;
    if (json_str(line, "type") != "system") {
        if (tracker.held) {
            post.push_back(std::move(*tracker.held));
            tracker.held.reset();
            tracker.announced = true;
        }
        return post;
    }
    auto notice = compaction_notice(line);
    if (!notice) return post;
    if (notice->message == kCompactingText) {
        if (tracker.held) post.push_back(std::move(*tracker.held));
        post.push_back(std::move(*notice));
        tracker.held.reset();
        tracker.announced = false;
    } else if (notice->level == "error") {
        if (tracker.held) {
            post.push_back(std::move(*tracker.held));
            tracker.announced = true;
        }
        post.push_back(std::move(*notice));
        tracker.held.reset();
    } else if (tracker.announced) {
        // Already shown for this compaction.
    } else if (compact_metadata_read(line).has_figures()) {
        // The richer notice replaces a bare one still held.
        tracker.held.reset();
        tracker.announced = true;
        post.push_back(std::move(*notice));
    } else if (!tracker.held) {
        tracker.held = std::move(*notice);
    }
    return post;
}

std::vector<CompactionNotice> compaction_notices_at_end(CompactionTracker& tracker) {
    std::vector<CompactionNotice> post;
    if (tracker.held) {
        post.push_back(std::move(*tracker.held));
        tracker.held.reset();
        tracker.announced = true;
    }
    return post;
}

Json session_notice_row(std::string_view message, std::string_view level, const std::optional<std::string>& details) {
    Json content = Json::object();
    content["type"] = "message";
    content["message"] = message;
    content["level"] = level;
    if (details && !trim_unicode(*details).empty()) content["details"] = *details;
    Json row = Json::object();
    row["role"] = "event";
    row["content"] = std::move(content);
    return row;
}

std::string compaction_log_line(std::string_view session_id, std::string_view message) {
    return fmt::format("[tarnkit:agent] {}: {}", session_id, message);
}

}  // namespace tarn::session
