// `tarn gate queue`: who holds the box's gate tokens and who waits in which order, read from the
// lease directory itself rather than the registry, so a run that took a slot or a ticket without
// registering is counted too. Slots with a dead pid are kept and shown as STALE, unlike the
// roster's holders. Reads only: nothing is written, started or signalled. Thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "gate/context.hpp"

namespace tarn::gate {

// A `slot-*` directory as the queue shows it.
struct QueueSlot {
    std::optional<uint64_t> heldSecs;
    std::string name, session, worktree;
    std::optional<int32_t> pid;
    bool alive = false;
};

struct SlotsAbsent {};
struct SlotsUnreadable {
    std::string error;
};
using QueueSlots = std::variant<SlotsAbsent, SlotsUnreadable, std::vector<QueueSlot>>;

// Every `slot-*` entry of the slots directory, sorted by name bytewise; ages against `now`.
QueueSlots queue_slots_read(const std::filesystem::path& slots, uint64_t now);

// 59s, 1m15s, 1h01m; nothing for nothing.
std::optional<std::string> waited_label(std::optional<uint64_t> secs);

// What `tarn gate queue` prints (JSON or text).
std::string gate_queue_output(const GateContext& ctx);

}  // namespace tarn::gate
