#include "loop/brief.hpp"

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "base/text.hpp"
#include "platform/files.hpp"

namespace tarn::loop {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> string_at(const Json& j, const char* pointer) {
    try {
        const Json::json_pointer p(pointer);
        if (!j.contains(p)) return std::nullopt;
        const Json& v = j.at(p);
        return v.is_string() ? std::optional<std::string>(v.get<std::string>()) : std::nullopt;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::string handle_of(const Json& record) {
    return string_at(record, "/metadata/handle").or_else([&] { return json_str(record, "sessionId"); }).value_or("-");
}

std::optional<std::string> topic_of(const Json& record) {
    return string_at(record, "/metadata/summary/text")
        .or_else([&] { return string_at(record, "/metadata/name"); })
        .or_else([&] { return json_str(record, "directory"); });
}

std::string pad(std::string_view s, size_t width) {
    std::string out(s);
    const size_t chars = utf8_length(s);
    if (chars < width) out.append(width - chars, ' ');
    return out;
}

}  // namespace

std::vector<Json> held_reviews(const std::string& reviews_dir) {
    std::vector<Json> out;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(reviews_dir, ec)) {
        if (entry.path().extension() != ".json") continue;
        auto text = plat::read_private_file(entry.path());
        if (!text || !*text) continue;
        if (auto j = json_parse(**text); j && j->is_object()) out.push_back(std::move(*j));
    }
    std::stable_sort(out.begin(), out.end(), [](const Json& a, const Json& b) {
        const uint64_t ha = json_u64(a, "heldMs").value_or(0), hb = json_u64(b, "heldMs").value_or(0);
        if (ha != hb) return ha < hb;
        return json_str(a, "reviewId").value_or("") < json_str(b, "reviewId").value_or("");
    });
    return out;
}

Briefing brief_build(const WorkspaceInventory& inv, uint64_t since_hours, const WorkflowList& workflows) {
    Briefing b;
    b.workspace = inv.workspace;
    b.role = inv.permission;
    b.since_hours = since_hours;
    b.inventory = &inv;
    for (const auto& row : inv.sessions) {
        if (json_bool(row.record, "active") != true) continue;
        ++b.active;
        const std::string handle = handle_of(row.record);
        b.running.push_back({handle, row.node, topic_of(row.record)});
        auto dir = json_str(row.record, "directory");
        std::error_code ec;
        if (!dir || !fs::is_directory(*dir, ec)) {
            ++b.unreadable;
            continue;
        }
        for (const Json& review : held_reviews((fs::path(*dir) / ".tarnkit/channels/reviews").string())) {
            const std::string channel = json_str(review, "channelId").value_or("unknown");
            b.waiting.push_back({"@channel/" + channel, "a reply is held for review on " + channel,
                                 fmt::format("channel call into @session/{} on {}", handle, row.node),
                                 "tarn channel review list --channel " + channel});
        }
        auto list = workflows ? workflows(*dir) : std::nullopt;
        if (!list || !list->is_array()) continue;
        for (const Json& w : *list) {
            const Json* last = json_obj(w, "lastRun");
            auto status = last ? json_str(*last, "status") : std::nullopt;
            if (status != "failed" && status != "failure") continue;
            const std::string name = json_str(w, "name").value_or("workflow");
            b.waiting.push_back({"@workflow/" + name, name + " last run FAILED",
                                 fmt::format("in {} on {}", *dir, row.node), "tarn workflow runs " + name});
        }
    }
    if (b.unreadable > 0 || b.active == b.unreadable) b.unchecked = {"channels", "workflows"};
    return b;
}

std::string brief_text(const Briefing& b) {
    const WorkspaceInventory& inv = *b.inventory;
    std::string out = b.workspace;
    if (b.role) out += " · " + *b.role;
    out += fmt::format("\ncovering the last {}h\n\n", b.since_hours);
    if (b.waiting.empty()) {
        out += "WAITING ON YOU — none found\n";
    } else {
        out += fmt::format("WAITING ON YOU — {}\n", b.waiting.size());
        for (const auto& item : b.waiting) {
            out += fmt::format("  {}\n", item.title);
            if (item.detail) out += fmt::format("    {}\n", *item.detail);
            out += fmt::format("    ref: {}\n    act: {}\n", item.ref, item.act);
        }
    }
    if (!b.unchecked.empty())
        out += fmt::format("  ⚠ {} of {} ACTIVE session(s) are on another machine, so their channel holds \n     and "
                           "scheduled runs could not be read from here. There may be more waiting.\n",
                           b.unreadable, b.active);
    out += fmt::format("\nRUNNING — {}\n", b.active);
    for (const auto& r : b.running)
        out += fmt::format("  @session/{} {} {}\n", pad(r.handle, 24), pad(r.node, 14), r.topic.value_or(""));
    if (!inv.mounts.empty()) {
        out += fmt::format("\nLIVE LINKS — {}\n", inv.mounts.size());
        for (const auto& m : inv.mounts)
            out += fmt::format("  {} {}  ({})\n", pad(json_str(m.record, "name").value_or("-"), 24),
                               json_str(m.record, "url").value_or(""), m.node);
    }
    if (!inv.nodes.empty()) {
        out += fmt::format("\nMACHINES — {}\n", inv.nodes.size());
        for (const auto& n : inv.nodes) out += fmt::format("  @node/{}\n", n);
    }
    if (!inv.failed.empty()) {
        std::string names;
        for (const auto& f : inv.failed) names += (names.empty() ? "" : ", ") + f;
        out += fmt::format("\n⚠ COULD NOT READ: {}. Those sections are missing, not empty.\n", names);
    }
    for (const auto& w : inv.warnings) out += fmt::format("  note: {}\n", w);
    out += "\ntarn lab   the same workspace as an inventory\n";
    return out;
}

Json brief_json(const Briefing& b) {
    const WorkspaceInventory& inv = *b.inventory;
    Json out = Json::object();
    out["workspace"] = b.workspace;
    out["role"] = b.role ? Json(*b.role) : Json(nullptr);
    out["sinceHours"] = b.since_hours;
    Json waiting = Json::array();
    for (const auto& item : b.waiting)
        waiting.push_back(Json{{"ref", item.ref},
                               {"title", item.title},
                               {"detail", item.detail ? Json(*item.detail) : Json(nullptr)},
                               {"act", item.act}});
    out["waiting"] = std::move(waiting);
    out["waitingUnchecked"] = b.unchecked;
    out["waitingUnreadableSessions"] = b.unreadable;
    out["waitingReadableSessions"] = b.active - std::min(b.active, b.unreadable);
    Json running = Json::array();
    for (const auto& r : b.running)
        running.push_back(Json{{"ref", "@session/" + r.handle},
                               {"node", r.node},
                               {"topic", r.topic ? Json(*r.topic) : Json(nullptr)}});
    out["running"] = std::move(running);
    Json links = Json::array();
    for (const auto& m : inv.mounts) {
        auto url = json_str(m.record, "url");
        links.push_back(Json{{"ref", "@mount/" + json_str(m.record, "name").value_or("")},
                             {"node", m.node},
                             {"url", url ? Json(*url) : Json(nullptr)}});
    }
    out["links"] = std::move(links);
    Json machines = Json::array();
    for (const auto& n : inv.nodes) machines.push_back(Json{{"ref", "@node/" + n}});
    out["machines"] = std::move(machines);
    out["couldNotRead"] = inv.failed;
    out["warnings"] = inv.warnings;
    return out;
}

uint64_t brief_since_hours(const std::optional<std::string>& value) {
    auto n = value ? parse_u64_decimal(trim(*value)) : std::nullopt;
    return n && *n > 0 ? *n : 16;
}

const std::string& brief_usage() {
    static const std::string text =
        "tarn brief — what needs you in this workspace, and what changed\n\nUSAGE\n  tarn brief [--json] [--since "
        "<hours>]\n\n  The agent half of the workspace dashboard. Decisions first: what has STOPPED until a\n  human "
        "moves, then what is running, then what you can open.\n\n  Every item carries its `@ref` and the exact "
        "command that acts on it, so what you read\n  is what you run.\n\nFLAGS\n  --json           the briefing as "
        "data, for a workflow to pipe\n  --since <hours>  how far back \"what changed\" reaches (default 16)\n\nSEE "
        "ALSO\n  tarn lab         the same workspace as an INVENTORY — what is in here, by kind\n";
    return text;
}

}  // namespace tarn::loop
