// The workspace brief: from the workspace inventory and the folders of this computer's active
// sessions, what waits on a person (replies held for review, workflows whose last run failed),
// what runs, what can be opened and which machines there are, as text or as one JSON document.
// Pure apart from the folder reads of `brief_build`; thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"

namespace tarn::loop {

// The parts of the workspace inventory the brief reads.
struct WorkspaceInventory {
    struct Row {
        std::string node;
        Json record;
    };
    std::string workspace;
    std::optional<std::string> permission;
    std::vector<Row> sessions;
    std::vector<Row> mounts;
    std::vector<std::string> nodes;
    std::vector<std::string> failed;
    std::vector<std::string> warnings;
};

struct BriefItem {
    std::string ref, title;
    std::optional<std::string> detail;
    std::string act;
};

struct Briefing {
    std::string workspace;
    std::optional<std::string> role;
    uint64_t since_hours = 16;
    std::vector<BriefItem> waiting;
    std::vector<std::string> unchecked;
    uint64_t active = 0;
    uint64_t unreadable = 0;
    struct Running {
        std::string handle, node;
        std::optional<std::string> topic;
    };
    std::vector<Running> running;
    const WorkspaceInventory* inventory = nullptr;
};

// The workflow engine's answer to {op: "list", cwd}; nothing when it could not answer.
using WorkflowList = std::function<std::optional<Json>(const std::string& directory)>;

// The pending review records of a reviews folder, by `heldMs` then `reviewId`; none when the folder
// is missing or cannot be listed.
std::vector<Json> held_reviews(const std::string& reviews_dir);

Briefing brief_build(const WorkspaceInventory& inv, uint64_t since_hours, const WorkflowList& workflows);
std::string brief_text(const Briefing& b);
Json brief_json(const Briefing& b);
// The `--since` value: a positive whole number, else 16.
uint64_t brief_since_hours(const std::optional<std::string>& value);
// The usage page of `tarn brief`.
const std::string& brief_usage();

}  // namespace tarn::loop
