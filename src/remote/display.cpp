#include "remote/display.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include "base/text.hpp"
#include "remote/servicecall.hpp"

namespace tarn::remote {

namespace {

std::optional<bool> bool_member(const Json& j, std::string_view key) {
    if (!j.is_object()) return std::nullopt;
    auto it = j.find(key);
    if (it == j.end() || !it->is_boolean()) return std::nullopt;
    return it->get<bool>();
}

// The string member `key` of the object member `object` of `value`, trimmed, when not blank.
std::optional<std::string> trimmed_member(const Json& value, std::string_view object, std::string_view key) {
    const Json* inner = value.is_object() ? json_obj(value, object) : nullptr;
    auto text = inner ? json_str(*inner, key) : std::nullopt;
    if (!text) return std::nullopt;
    std::string_view t = trim_unicode(*text);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

std::optional<std::string> summary_text(const Json& metadata) { return trimmed_member(metadata, "summary", "text"); }

bool utf8_lead(unsigned char c) { return (c & 0xC0) != 0x80; }

std::string painted(std::string_view label, int code) { return fmt::format("\x1b[{}m{}\x1b[0m", code, label); }

}  // namespace

std::optional<std::string> nonempty_str_field(const Json& object, std::string_view key) {
    if (!object.is_object()) return std::nullopt;
    auto v = json_str(object, key);
    if (!v || v->empty()) return std::nullopt;
    return v;
}

std::string session_display_title(const Json& metadata, std::optional<std::string_view> fallback_path) {
    if (auto custom = nonempty_str_field(metadata, "customTitle")) {
        std::string_view t = trim_unicode(*custom);
        if (!t.empty()) return std::string(t);
    }
    if (auto summary = summary_text(metadata)) return *summary;
    std::string path;
    if (auto p = metadata.is_object() ? json_str(metadata, "path") : std::nullopt) path = *p;
    else if (fallback_path) path = std::string(*fallback_path);
    while (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.pop_back();
    const size_t cut = path.find_last_of("/\\");
    std::string last = cut == std::string::npos ? path : path.substr(cut + 1);
    return last.empty() ? "untitled" : last;
}

std::optional<std::string> session_handle(const Json& metadata) {
    auto friendly = nonempty_str_field(metadata, "friendlyName");
    if (!friendly) return std::nullopt;
    std::string project = metadata.is_object() ? json_str(metadata, "projectName").value_or("") : "";
    std::string slug;
    bool in_run = false;
    for (size_t i = 0; i < project.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(project[i]);
        const char lower = char(c >= 'A' && c <= 'Z' ? c + 32 : c);
        const bool keep = c < 0x80 && (std::isalnum(c) || c == '-' || c == '.' || c == '_');
        if (keep) {
            slug += lower;
            in_run = false;
        } else if (utf8_lead(c) && !in_run) {
            slug += '-';
            in_run = true;
        }
    }
    const size_t b = slug.find_first_not_of('-');
    slug = b == std::string::npos ? "" : slug.substr(b, slug.find_last_not_of('-') - b + 1);
    return slug.empty() ? *friendly : slug + ":" + *friendly;
}

std::string machine_display_name(const Json& record) {
    for (const char* ptr : {"/metadata/displayName", "/metadata/host", "/metadata/hostname"}) {
        const Json::json_pointer p(ptr);
        if (record.is_object() && record.contains(p)) {
            const Json& v = record.at(p);
            if (v.is_string() && !v.get<std::string>().empty()) return v.get<std::string>();
        }
    }
    if (auto id = nonempty_str_field(record, "machineId")) return *id;
    return "unknown";
}

std::optional<uint64_t> title_set_time(const Json& metadata, std::optional<std::string_view> fallback_path) {
    auto summary = summary_text(metadata);
    if (!summary || *summary != session_display_title(metadata, fallback_path)) return std::nullopt;
    return non_negative_field(*json_obj(metadata, "summary"), "updatedAt");
}

std::string format_age(uint64_t ms) {
    if (ms <= 90'999) return fmt::format("{}s", ms / 1000);
    if (ms <= 5'400'999) return fmt::format("{}m", ms / 60'000);
    if (ms <= 172'800'999) return fmt::format("{}h", ms / 3'600'000);
    return fmt::format("{}d", ms / 86'400'000);
}

std::string format_age_ago(uint64_t ms) { return format_age(ms) + " ago"; }

std::string code_span(std::string_view text) {
    std::string out = "`";
    for (char c : text) {
        if (c == '`') out += '\\';
        out += c;
    }
    return out + "`";
}

std::optional<std::string> session_touching(const Json& row) { return trimmed_member(row, "metadata", "touching"); }

std::string list_filter_note(std::optional<std::string_view> machine, bool active, std::optional<std::string_view> grep) {
    std::vector<std::string> parts;
    if (machine) parts.push_back(fmt::format("machine={}", *machine));
    if (active) parts.emplace_back("active");
    if (grep) parts.push_back(fmt::format("grep={}", *grep));
    if (parts.empty()) return "";
    return fmt::format(" ({})", fmt::join(parts, ", "));
}

bool stdout_is_terminal() { return ::isatty(1) == 1; }

std::string session_row_line(const Json& row, uint64_t now_ms) {
    static const Json kEmpty = Json::object();
    const Json* found = row.is_object() ? json_obj(row, "metadata") : nullptr;
    const Json& metadata = found ? *found : kEmpty;
    const std::string id = row.is_object() ? json_str(row, "sessionId").value_or("") : "";
    const std::optional<std::string> directory = row.is_object() ? json_str(row, "directory") : std::nullopt;
    std::optional<std::string_view> fallback;
    if (directory) fallback = *directory;

    const std::string title = session_display_title(metadata, fallback);
    const auto handle = session_handle(metadata);
    std::string marker = " [set ?]";
    if (auto set = title_set_time(metadata, fallback); set && now_ms >= *set) {
        const uint64_t age = now_ms - *set;
        marker = fmt::format(" [set {}{}]", format_age(age), age > 7'199'999 ? "⚠" : "");
    }
    const std::string title_part = handle ? fmt::format("{} · {}{}", *handle, utf8_clip(title, 20), marker)
                                          : fmt::format("{}{}", utf8_clip(title, 24), marker);

    const auto active = bool_member(metadata, "active");
    const auto hibernated = bool_member(metadata, "hibernated");
    const auto lifecycle = json_str(metadata, "lifecycleState");
    std::string state;
    if (!active) state = painted("cannot tell", 35);
    else if (*active && lifecycle == "running") state = painted("running", 32);
    else if (*active && lifecycle) state = painted("awake", 36);
    else if (*active) state = painted("awake?", 35);
    else if (!hibernated) state = painted("cannot tell", 35);
    else if (*hibernated && non_negative_field(metadata, "agentExitedAt")) state = painted("exited", 31);
    else if (*hibernated) state = painted("hibernating", 33);
    else state = painted("idle", 90);

    const std::string agent = json_str(metadata, "flavor").value_or("claude");
    std::string path = json_str(metadata, "path").value_or(directory.value_or("-"));
    const auto touching = session_touching(row);
    return fmt::format("  {} · {} — {} · {} · {}{}", id, title_part, state, agent, path,
                       touching ? " · touching " + *touching : "");
}

std::pair<std::string, std::optional<uint64_t>> activity_word_of_row(const Json* row) {
    if (!row || !row->is_object() || json_bool(*row, "found") != true) return {"unknown", std::nullopt};
    const std::string word = json_str(*row, "activity").value_or("unknown");
    auto idle = non_negative_field(*row, "idleMs");
    if (word == "idle" && !idle) {
        auto mid = json_bool(*row, "midTurn");
        if (!mid) return {"unknown", std::nullopt};
        return {*mid ? "mid-turn" : "no-process", std::nullopt};
    }
    return {word, idle};
}

}  // namespace tarn::remote
