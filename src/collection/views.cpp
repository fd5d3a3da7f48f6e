#include "collection/views.hpp"

#include <unistd.h>

#include <array>
#include <cstdlib>

#include <fmt/format.h>

#include "base/text.hpp"
#include "platform/files.hpp"

namespace tarn::collection {

namespace {

// Guidelines and descriptions are prose; anything larger than this is not one.
constexpr size_t kFlagFileMax = 4u << 20;

// A named environment value that is set, non-empty and UTF-8.
std::optional<std::string> env_value(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !*v || !is_valid_utf8(v)) return std::nullopt;
    return std::string(v);
}

std::string this_host_name() {
    std::array<char, 256> buf{};
    if (::gethostname(buf.data(), buf.size() - 1) != 0) return "unknown";
    std::string_view name = trim(std::string_view(buf.data()));
    if (name.empty() || !is_valid_utf8(name)) return "unknown";
    return std::string(name);
}

struct AudienceChoice {
    std::string_view flag;
    std::array<std::string_view, 3> words;
};

constexpr AudienceChoice kAudienceChoices[] = {
    {"audience", {"humans", "agents", "both"}},
    {"submit", {"open", "editors", ""}},
    {"review", {"post", "editorial", ""}},
};

}  // namespace

const Json& object_member(const Json& record, std::string_view key) {
    static const Json kEmpty = Json::object();
    const Json* found = json_obj(record, key);
    return found ? *found : kEmpty;
}

std::string shown_text(const Json& record, std::string_view key, std::string_view fallback) {
    auto text = json_str(record, key);
    return text ? terminal_safe(*text) : std::string(fallback);
}

std::vector<std::string> shown_texts(const Json& record, std::string_view key) {
    std::vector<std::string> out;
    if (const Json* list = json_arr(record, key))
        for (const Json& v : *list)
            if (v.is_string()) out.push_back(terminal_safe(v.get<std::string>()));
    return out;
}

std::string creation_manifest_view(const Json& item) {
    const Json& m = object_member(item, "manifest");
    std::string status = json_str(m, "status").value_or("published");
    uint64_t comments = json_u64(item, "comment_count").value_or(0);
    uint64_t likes = json_u64(item, "reaction_count").value_or(0);

    std::string out = fmt::format("{}{}  [{}]{}{}\n", status == "published" ? "" : "⊘ ",
                                  shown_text(m, "title", "(untitled)"), shown_text(m, "kind"),
                                  comments > 0 ? fmt::format("  💬{}", comments) : "",
                                  likes > 0 ? fmt::format("  ♥{}", likes) : "");
    if (auto summary = json_str(m, "summary"); summary && !summary->empty()) {
        std::string_view first(*summary);
        first = first.substr(0, first.find('\n'));
        if (first.ends_with('\r')) first.remove_suffix(1);
        out += fmt::format("   {}\n", terminal_safe(trim(first)));
    }
    std::string tags;
    for (const std::string& tag : shown_texts(m, "tags")) tags += (tags.empty() ? "#" : " #") + tag;
    out += fmt::format("   {}  {}  {}{}\n", shown_text(item, "created_by"), shown_text(item, "id"), tags,
                       json_str(m, "snapshot") == "cover-only" ? "  (live-only)" : "");
    return out;
}

Json creation_schema() {
    Json s = Json::object();
    s["type"] = "object";
    s["description"] = "A creation is a deliverable somebody else should be able to act on.";
    s["required"] = Json::array({"title", "summary"});
    Json rule = Json::object();
    rule["field"] = "kind";
    rule["in"] = Json::array({"report", "dataset", "app", "slides", "dashboard"});
    rule["require"] = Json::array({"verified_by"});
    s["requiredWhen"] = Json::array({rule});

    auto text_property = [](uint64_t min, uint64_t max, const char* description) {
        Json p = Json::object();
        p["type"] = "string";
        p["minLength"] = min;
        p["maxLength"] = max;
        p["description"] = description;
        return p;
    };
    Json props = Json::object();
    props["title"] = text_property(3, 120, "What this is, in one line.");
    props["summary"] = text_property(20, 600, "What changed and why it matters. No preamble.");
    Json kind = Json::object();
    kind["type"] = "string";
    kind["enum"] = Json::array({"report", "app", "slides", "dashboard", "dataset", "note", "task", "negative"});
    kind["description"] =
        "What sort of deliverable this is. `task` = a unit of work others can claim; `negative` = an approach that "
        "did NOT work, with the evidence — publish these, they are what stop a teammate redoing dead work.";
    props["kind"] = kind;
    Json tags = Json::object();
    tags["type"] = "array";
    tags["items"] = Json::object({{"type", "string"}});
    tags["description"] = "Lowercase, one per subsystem touched.";
    props["tags"] = tags;
    Json verified = Json::object();
    verified["type"] = "object";
    verified["description"] =
        "What makes this true, from a REAL run: publish with --verify-cmd \"…\", or add it later with `tarn creations "
        "verify <creationId>`. Prose in the summary does not count. Required for every kind that ASSERTS something — "
        "report, dataset, app, slides, dashboard. What the command is depends on the kind: a report or dataset checks "
        "its own claim (an assertion over the numbers, a row count); an app, deck or dashboard checks that the thing "
        "BUILDS or SERVES (`npm run build`, `test -f dist/index.html`, a curl of the live url returning 200). Exempt: "
        "task (nothing to verify yet), negative (its evidence IS the prose and files), note.";
    props["verified_by"] = verified;
    s["properties"] = props;
    return s;
}

Json cover_prompt() {
    Json style = Json::object();
    style["prompt"] = "flat editorial illustration, geometric, calm muted palette, generous negative space";
    style["negative"] = "photorealistic, text, words, letters, logos, watermark, cluttered";
    return style;
}

Result<void> collection_audience(const ParsedWords& args) {
    for (const AudienceChoice& choice : kAudienceChoices) {
        auto value = args_value_of(args.flags, choice.flag);
        if (!value || value->empty()) continue;
        std::string allowed;
        bool ok = false;
        for (std::string_view w : choice.words) {
            if (w.empty()) continue;
            ok = ok || *value == w;
            if (!allowed.empty()) allowed += " | ";
            allowed += w;
        }
        if (!ok) return fail(fmt::format("invalid --{} '{}' — use one of: {}", choice.flag, *value, allowed));
    }
    return {};
}

void collection_visibility(Json& permissions, Json& config, std::string_view word,
                           const std::optional<std::string>& org) {
    if (!permissions.is_object()) permissions = Json::object();
    if (!config.is_object()) config = Json::object();
    if (word == "public" || word == "unlisted") {
        permissions["*"] = "r";
        config["listed"] = word == "public";
        return;
    }
    Json kept = Json::object();
    for (const auto& [key, value] : permissions.items()) {
        if (key == "*" || key == "@" || key.starts_with("org:")) continue;
        kept[key] = value;
    }
    if (word == "org" && org) kept["org:" + *org] = "r";
    permissions = std::move(kept);
    config["listed"] = true;
}

bool feedback_off(const Json* artifact) {
    if (!artifact) return false;
    const Json* m = json_obj(*artifact, "manifest");
    if (!m) return false;
    auto it = m->find("feedback");
    if (it == m->end()) return false;
    return (it->is_boolean() && !it->get<bool>()) || (it->is_string() && it->get<std::string>() == "off");
}

std::string count_or_unknown(std::optional<uint64_t> count) { return count ? std::to_string(*count) : "?"; }

Result<std::optional<std::string>> flag_or_file(const ParsedWords& args, std::string_view name) {
    if (auto path = args_value_of(args.flags, fmt::format("{}-file", name)); path && !path->empty()) {
        auto bytes = plat::read_untrusted_file(*path, kFlagFileMax);
        if (!bytes) return fail(fmt::format("read {}: {}", *path, bytes.error().message));
        if (!*bytes) return fail(fmt::format("read {}: no such file", *path));
        if (!is_valid_utf8(**bytes)) return fail(fmt::format("read {}: the file is not UTF-8 text", *path));
        return std::move(*bytes);
    }
    if (auto value = args_value_of(args.flags, name); value && !value->empty()) return value;
    return std::optional<std::string>{};
}

std::string stamp_age(uint64_t stamped_ms, uint64_t now_ms) {
    if (stamped_ms >= now_ms || now_ms - stamped_ms < 60'000) return "just now";
    uint64_t age = now_ms - stamped_ms;
    if (age < 3'600'000) return fmt::format("{}m ago", age / 60'000);
    if (age < 86'400'000) return fmt::format("{}h ago", age / 3'600'000);
    return fmt::format("{}d ago", age / 86'400'000);
}

std::string creation_channel_state(const Json& channel, uint64_t now_ms) {
    auto url = json_str(channel, "url");
    bool guarded = json_bool(channel, "guarded").value_or(false);
    bool sandboxed = json_bool(channel, "sandboxed").value_or(false);
    auto stamped = json_u64(channel, "stamped_at");
    std::string out = fmt::format("  url       {}\n", url ? terminal_safe(*url) : "(none)");
    out += fmt::format("  guardian  {}\n",
                       guarded ? "on — every message in and every reply out is read against a contract"
                               : "OFF — anything a caller sends reaches the session unchecked, and anything the "
                                 "agent              writes goes straight back out");
    out += fmt::format("  answers   {}\n",
                       sandboxed ? "a CONTAINED session of the caller's own — the same person returning finds theirs"
                                 : "the session that owns the channel — callers reach the agent that published this");
    out += fmt::format(
        "  as of     {} — a STAMP, not a reading. The channel may have been changed or closed\n"
        "            since; `tarn channel show <id>` is the live answer, and re-running\n"
        "            `tarn collection channel <creationId> <id>` re-stamps this.\n",
        stamped ? "published " + stamp_age(*stamped, now_ms) : "unknown");
    return out;
}

std::string publish_actor() {
    if (auto session = env_value("TARNKIT_SESSION_ID")) return *session;
    return fmt::format("{}@{}", env_value("USER").value_or("unknown"), this_host_name());
}

}  // namespace tarn::collection
