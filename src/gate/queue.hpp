// The gate lease's waiting line as the lease itself admits it, and where a QUEUED roster row
// stands in it. The gate script takes a ticket directory `queue/t-<seq>` under the lease directory
// while no slot is free; landing runs (an entry `landing` in the ticket) go first, then arrival
// order. Reading changes nothing and takes no lock: a ticket admitted mid-read shows as dead and
// is not numbered. Thread-safe: nothing outlives a reading but what the caller's PidProbe remembers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "foundation/host/gatelease.hpp"
#include "gate/roster.hpp"

namespace tarn::gate {

struct LeaseTicket {
    std::optional<uint64_t> waitedSecs;
    std::optional<uint64_t> position;  // 1-based admission place; live tickets only
    std::string session, worktree;
    std::optional<int32_t> pid;
    uint64_t seq = 0;
    bool landing = false;
    bool alive = false;
};

// The `queue` directory is not there.
struct QueueAbsent {};
// It could not be listed for another reason.
struct QueueUnreadable {
    std::string error;
};
using LeaseQueue = std::variant<QueueAbsent, QueueUnreadable, std::vector<LeaseTicket>>;

// The tickets of `<slots>/queue` in admission order (landing first, then seq), live ones numbered;
// `now` (Unix seconds, read once by the command) dates their waits.
LeaseQueue lease_queue_read(const std::filesystem::path& slots, uint64_t now);
// How much of each ticket a reading takes: everything, or only what orders the queue (its sequence,
// its pid and whether it lives, whether it is landing), leaving its session and worktree empty and
// its wait unknown. A roster that only numbers its QUEUED rows asks for the order.
enum class TicketDetail { Full, Order };
// The same with the probe the command's roster reading used, so no ticket's pid is asked again.
LeaseQueue lease_queue_read(const std::filesystem::path& slots, uint64_t now, PidProbe& probe,
                            TicketDetail detail = TicketDetail::Full);

// Seconds since the path's mtime: nothing when unreadable or before 1970, 0 when in the future.
std::optional<uint64_t> entry_age_secs(const std::filesystem::path& path, uint64_t now);

struct NotQueued {};
struct LeasePosition {
    uint64_t position = 0, total = 0, unlistedTicketHolders = 0;
};
struct NotTaken {
    uint64_t total = 0;
};
struct RegistryPosition {
    std::string why;
    uint64_t position = 0, total = 0;
};
using QueuePosition = std::variant<NotQueued, LeasePosition, NotTaken, RegistryPosition>;

// Where `row` stands: over the live tickets when the queue was read, else among the QUEUED rows in
// registration order, with the reason.
QueuePosition queued_row_position(const LeaseQueue& queue, const std::vector<RosterRow>& rows, const RosterRow& row);

// queued_row_position for every row of one roster: the counts over the queue and the rows are made
// once, so placing each of n QUEUED rows does not walk the tickets and the rows n times over.
// Refers to neither the queue nor the rows after it is made.
class QueuePositions {
public:
    QueuePositions(const LeaseQueue& queue, const std::vector<RosterRow>& rows);
    // The same as queued_row_position(queue, rows, row).
    QueuePosition of(const RosterRow& row) const;

private:
    bool lease_ = false;
    uint64_t total_ = 0, unlistedTicketHolders_ = 0;
    // Each pid's place: its first live ticket's position (lease), or its 1-based place among the
    // QUEUED rows (registry).
    std::unordered_map<int32_t, std::optional<uint64_t>> first_;
    std::string why_;
};

// The one-line position; empty for a row that is not queued.
std::string position_text(const QueuePosition& p);
// The lines that explain how the position was counted, each starting with `indent`.
std::string position_explanation(const QueuePosition& p, std::string_view indent);

}  // namespace tarn::gate
