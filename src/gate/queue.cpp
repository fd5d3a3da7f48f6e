#include "gate/queue.hpp"

#include <sys/stat.h>

#include <algorithm>

#include <fmt/format.h>

#include "base/text.hpp"

namespace tarn::gate {

namespace fs = std::filesystem;

namespace {

// The ticket at `dir`, or nothing when its name is not `t-` and a decimal sequence.
std::optional<LeaseTicket> lease_ticket_parse(const fs::path& dir, uint64_t now, PidProbe& probe) {
    const std::string name = utf8_lossy(dir.filename().native());
    if (!name.starts_with("t-") || !own_lease_entry(dir)) return std::nullopt;
    auto seq = parse_u64_decimal(std::string_view(name).substr(2));
    if (!seq) return std::nullopt;
    LeaseTicket t;
    t.seq = *seq;
    t.pid = parse_i32_decimal(lease_file_text(dir, "pid"));
    t.session = lease_file_text(dir, "session");
    t.worktree = lease_file_text(dir, "worktree");
    std::error_code ec;
    t.landing = fs::exists(fs::symlink_status(dir / "landing", ec));
    t.alive = t.pid && probe.alive(*t.pid);
    t.waitedSecs = entry_age_secs(dir, now);
    return t;
}

template <class... F>
struct Overload : F... {
    using F::operator()...;
};

}  // namespace

std::optional<uint64_t> entry_age_secs(const fs::path& path, uint64_t now) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0 || st.st_mtim.tv_sec < 0) return std::nullopt;
    const auto t = uint64_t(st.st_mtim.tv_sec);
    return now >= t ? now - t : 0;
}

LeaseQueue lease_queue_read(const fs::path& slots, uint64_t now) {
    PidProbe probe;
    return lease_queue_read(slots, now, probe);
}

LeaseQueue lease_queue_read(const fs::path& slots, uint64_t now, PidProbe& probe) {
    const fs::path dir = slots / "queue";
    std::error_code ec;
    fs::directory_iterator it(dir, ec), end;
    if (ec) {
        if (ec == std::errc::no_such_file_or_directory) return QueueAbsent{};
        return QueueUnreadable{fmt::format("{}: {}", dir.string(), ec.message())};
    }
    std::vector<LeaseTicket> tickets;
    for (; it != end; it.increment(ec)) {
        if (ec) break;
        if (auto t = lease_ticket_parse(it->path(), now, probe)) tickets.push_back(std::move(*t));
    }
    std::ranges::stable_sort(tickets, [](const LeaseTicket& a, const LeaseTicket& b) {
        if (a.landing != b.landing) return a.landing;
        return a.seq < b.seq;
    });
    uint64_t next = 1;
    for (auto& t : tickets)
        if (t.alive) t.position = next++;
    return tickets;
}

QueuePosition queued_row_position(const LeaseQueue& queue, const std::vector<RosterRow>& rows, const RosterRow& row) {
    if (roster_row_kind(row) != GateLoad::Queued) return NotQueued{};
    if (const auto* tickets = std::get_if<std::vector<LeaseTicket>>(&queue)) {
        uint64_t total = 0, unlisted = 0;
        std::optional<uint64_t> mine;
        bool found = false;
        for (const auto& t : *tickets) {
            if (!t.alive) continue;
            ++total;
            if (std::ranges::none_of(rows, [&](const RosterRow& r) { return r.pid == *t.pid; })) ++unlisted;
            if (!found && *t.pid == row.pid) {
                found = true;
                mine = t.position;
            }
        }
        if (mine) return LeasePosition{*mine, total, unlisted};
        return NotTaken{total};
    }
    const std::string why = std::holds_alternative<QueueAbsent>(queue)
                                ? std::string("no lease queue directory exists on this box")
                                : fmt::format("the lease queue could not be read: {}",
                                              std::get<QueueUnreadable>(queue).error);
    std::vector<const RosterRow*> queued;
    for (const auto& r : rows)
        if (roster_row_kind(r) == GateLoad::Queued) queued.push_back(&r);
    std::ranges::stable_sort(queued, [](const RosterRow* a, const RosterRow* b) {
        const bool ak = a->started != 0, bk = b->started != 0;
        if (ak != bk) return ak;
        if (ak && a->started != b->started) return a->started < b->started;
        return a->pid < b->pid;
    });
    for (size_t i = 0; i < queued.size(); ++i)
        if (queued[i]->pid == row.pid) return RegistryPosition{why, i + 1, queued.size()};
    return NotTaken{0};
}

std::string position_text(const QueuePosition& p) {
    return std::visit(
        Overload{
            [](const NotQueued&) { return std::string(); },
            [](const LeasePosition& l) {
                return fmt::format("position {} of {} waiting, in admission order from the lease (#0584)", l.position,
                                   l.total);
            },
            [](const NotTaken&) { return std::string("position NOT TAKEN — it holds no ticket in the lease"); },
            [](const RegistryPosition& r) {
                return fmt::format("position {} of {} waiting, among REGISTERED waiters ONLY (#0492)", r.position,
                                   r.total);
            },
        },
        p);
}

std::string position_explanation(const QueuePosition& p, std::string_view indent) {
    std::vector<std::string> lines = std::visit(
        Overload{
            [](const NotQueued&) { return std::vector<std::string>{}; },
            [](const LeasePosition& l) {
                if (l.unlistedTicketHolders == 0)
                    return std::vector<std::string>{
                        "Counted over the LEASE — the store admission reads — so `tarn gate queue`",
                        "prints this same ordinal and this same total (#1170)."};
                return std::vector<std::string>{
                    "Counted over the LEASE — the store admission reads — so `tarn gate queue`",
                    fmt::format("prints this same ordinal and this same total (#1170). ⚠ {} of them",
                                l.unlistedTicketHolders),
                    "hold a ticket and NEVER REGISTERED, so they have no row here; the rows",
                    "below are fewer than the total on purpose. `tarn gate queue` names them."};
            },
            [](const NotTaken& n) {
                if (n.total == 0)
                    return std::vector<std::string>{
                        "The lease queue is EMPTY, so nothing is ahead of it: it registered as",
                        "queued and has not taken its ticket yet. It is NOT at the head of a queue",
                        "— there is no queue to be at the head of (#1170)."};
                return std::vector<std::string>{
                    fmt::format("It is registered as queued and holds NO ticket, while {} waiter(s) in", n.total),
                    "the lease do. So it has no place in the admission order, and this says so",
                    "rather than guessing one: an absent ticket is neither the head nor the", "back of the queue (#1170)."};
            },
            [](const RegistryPosition& r) {
                return std::vector<std::string>{
                    "⚠ COUNTED OVER THE REGISTRY, NOT THE LEASE, because", r.why + ".",
                    "That is registration order, NOT the admission order: it cannot see a",
                    "LANDING run's rank (#0584) or a ticket holder that never registered, so",
                    "`tarn gate queue` may legitimately answer differently (#1170)."};
            },
        },
        p);
    std::string out;
    for (const auto& l : lines) out += fmt::format("{}{}\n", indent, l);
    return out;
}

}  // namespace tarn::gate
