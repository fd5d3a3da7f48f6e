/*
 * Reads the ticket directories under the lease's `queue` directory and works out where a roster
 * row stands among them. lease_queue_read lists the directory, has lease_ticket_parse turn each
 * entry into a ticket, sorts the tickets and then numbers the live ones. QueuePositions indexes
 * those numbers by pid or, when the queue was not read, the places of the QUEUED rows, and its
 * `of` looks one row up. position_text and position_explanation put that answer into words. The
 * index relies on the tickets arriving already sorted and numbered.
 */
#include "gate/queue.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <unordered_set>

#include <fmt/format.h>

#include "base/text.hpp"

namespace tarn::gate {

namespace fs = std::filesystem;

namespace {

// Seconds since `st`'s mtime: nothing before 1970, 0 when in the future.
std::optional<uint64_t> age_from_mtime(const struct stat& st, uint64_t now) {
    // Tested before the cast, because a negative time turned into uint64_t would become an
    // enormous one.
    if (st.st_mtim.tv_sec < 0) return std::nullopt;
    const auto t = uint64_t(st.st_mtim.tv_sec);
    // The subtraction is unsigned: with now 100 and an mtime of 103 it would wrap to a huge age,
    // so that case gives 0.
    return now >= t ? now - t : 0;
}

// The ticket `entry` (its name's bytes) of the open queue directory `qfd`, or nothing when its name
// is not `t-` and a decimal sequence or it is not this user's directory. `detail` Full also reads
// what only a full listing shows: its session, its worktree and how long it has waited.
std::optional<LeaseTicket> lease_ticket_parse(int qfd, const char* entry, uint64_t now, PidProbe& probe,
                                              TicketDetail detail) {
    // The raw bytes are kept for the file lookups, which must match the name on disk; the lossy
    // copy serves only the prefix and number tests.
    const std::string_view raw = entry;
    const std::string name = utf8_lossy(raw);
    struct stat st {};
    // The prefix is tested first, so other entries are not looked up at all. The ownership check
    // also fills `st`, from which the wait is computed below.
    if (!name.starts_with("t-") || !own_lease_entry_at(qfd, entry, &st)) return std::nullopt;
    auto seq = parse_u64_decimal(std::string_view(name).substr(2));
    if (!seq) return std::nullopt;
    LeaseTicket t;
    t.seq = *seq;
    // A pid that does not parse does not drop the ticket: it stays listed with no pid, counts as
    // dead and gets no position.
    t.pid = parse_i32_decimal(lease_file_text_at(qfd, raw, "pid"));
    if (detail == TicketDetail::Full) {
        t.session = lease_file_text_at(qfd, raw, "session");
        t.worktree = lease_file_text_at(qfd, raw, "worktree");
    }
    // The path is relative to `qfd`, for example `t-12/landing`; the 8 reserved bytes are the
    // length of `/landing`.
    std::string landing;
    landing.reserve(raw.size() + 8);
    landing.append(raw).append("/landing");
    struct stat mark {};
    // Only the existence of the mark counts. A symbolic link is not followed, so even a dangling
    // one marks the ticket, and any failure of the call reads as not landing.
    t.landing = ::fstatat(qfd, landing.c_str(), &mark, AT_SYMLINK_NOFOLLOW) == 0;
    t.alive = t.pid && probe.alive(*t.pid);
    // The directory's own status, taken above without following a link: it is a directory, so
    // this is the status a stat of its path gives.
    if (detail == TicketDetail::Full) t.waitedSecs = age_from_mtime(st, now);
    return t;
}

// Joins several lambdas into one callable for std::visit, which picks the one matching the held
// alternative. An alternative that no lambda accepts fails to compile.
template <class... F>
struct Overload : F... {
    using F::operator()...;
};

}  // namespace

// Uses stat, so for a symbolic link the age is that of its target.
std::optional<uint64_t> entry_age_secs(const fs::path& path, uint64_t now) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return age_from_mtime(st, now);
}

// The probe lives for this call only, so what it remembers about pids does not carry over to a
// later reading.
LeaseQueue lease_queue_read(const fs::path& slots, uint64_t now) {
    PidProbe probe;
    return lease_queue_read(slots, now, probe);
}

LeaseQueue lease_queue_read(const fs::path& slots, uint64_t now, PidProbe& probe, TicketDetail detail) {
    const fs::path dir = slots / "queue";
    // Keeps "no such directory" apart from every other failure, since an absent queue and an
    // unknown one are reported differently.
    auto unlisted = [&](int err) -> LeaseQueue {
        const std::error_code ec(err, std::generic_category());
        if (ec == std::errc::no_such_file_or_directory) return QueueAbsent{};
        return QueueUnreadable{fmt::format("{}: {}", dir.string(), ec.message())};
    };
    DIR* d = ::opendir(dir.c_str());
    if (!d) return unlisted(errno);
    // Each ticket's status and files are asked for by their names in the open directory.
    const int qfd = ::dirfd(d);
    std::vector<LeaseTicket> tickets;
    bool listed_one = false;
    for (;;) {
        // readdir returns null both at the end and on an error, and leaves errno alone at the end,
        // so errno has to be cleared before each call to tell them apart.
        errno = 0;
        const dirent* e = ::readdir(d);
        if (!e) {
            // An entry that cannot be read before any was listed is the listing failing; a later
            // one ends the reading where it is.
            const int err = errno;
            // `err` was copied first because closedir may overwrite errno.
            if (err && !listed_one) {
                ::closedir(d);
                return unlisted(err);
            }
            break;
        }
        // Skipped before `listed_one` is set, so an error right after these two still counts as a
        // failed listing and not as an empty queue.
        if (std::string_view(e->d_name) == "." || std::string_view(e->d_name) == "..") continue;
        listed_one = true;
        if (auto t = lease_ticket_parse(qfd, e->d_name, now, probe, detail)) tickets.push_back(std::move(*t));
    }
    ::closedir(d);
    // Landing tickets come first, then lower sequences: 3, 5 and a landing 7 are ordered 7, 3, 5.
    std::ranges::stable_sort(tickets, [](const LeaseTicket& a, const LeaseTicket& b) {
        if (a.landing != b.landing) return a.landing;
        return a.seq < b.seq;
    });
    // Dead tickets keep their place in the list but use up no number: live 3, dead 4, live 5 get
    // 1, none, 2.
    uint64_t next = 1;
    for (auto& t : tickets)
        if (t.alive) t.position = next++;
    return tickets;
}

// A queue that was read, even an empty one, is the sole source of places; the rows are ranked only
// when it is absent or unreadable.
QueuePositions::QueuePositions(const LeaseQueue& queue, const std::vector<RosterRow>& rows) {
    if (const auto* tickets = std::get_if<std::vector<LeaseTicket>>(&queue)) {
        lease_ = true;
        std::unordered_set<int32_t> listed;
        listed.reserve(rows.size());
        for (const auto& r : rows) listed.insert(r.pid);
        for (const auto& t : *tickets) {
            // `alive` is set only when a pid was parsed, so the dereferences below have a value.
            if (!t.alive) continue;
            ++total_;
            if (!listed.contains(*t.pid)) ++unlistedTicketHolders_;
            // try_emplace keeps the first entry, so a pid with several live tickets gets its
            // earliest place, though each ticket adds to the total.
            first_.try_emplace(*t.pid, t.position);
        }
        return;
    }
    why_ = std::holds_alternative<QueueAbsent>(queue)
               ? std::string("no lease queue directory exists on this box")
               : fmt::format("the lease queue could not be read: {}", std::get<QueueUnreadable>(queue).error);
    std::vector<const RosterRow*> queued;
    for (const auto& r : rows)
        if (roster_row_kind(r) == GateLoad::Queued) queued.push_back(&r);
    // Earliest start first, pid breaking ties, and rows with a start of 0 last: starts 0, 200, 100
    // are ordered 100, 200, 0.
    std::ranges::stable_sort(queued, [](const RosterRow* a, const RosterRow* b) {
        const bool ak = a->started != 0, bk = b->started != 0;
        if (ak != bk) return ak;
        if (ak && a->started != b->started) return a->started < b->started;
        return a->pid < b->pid;
    });
    total_ = queued.size();
    for (size_t i = 0; i < queued.size(); ++i) first_.try_emplace(queued[i]->pid, i + 1);
}

QueuePosition QueuePositions::of(const RosterRow& row) const {
    if (roster_row_kind(row) != GateLoad::Queued) return NotQueued{};
    const auto at = first_.find(row.pid);
    if (lease_) {
        if (at != first_.end() && at->second) return LeasePosition{*at->second, total_, unlistedTicketHolders_};
        // The row says it is queued but its pid has no live ticket; the total tells how many
        // others wait.
        return NotTaken{total_};
    }
    if (at != first_.end()) return RegistryPosition{why_, *at->second, total_};
    // Reached only for a QUEUED row whose pid was not among the queued rows given to the
    // constructor.
    return NotTaken{0};
}

QueuePosition queued_row_position(const LeaseQueue& queue, const std::vector<RosterRow>& rows, const RosterRow& row) {
    return QueuePositions(queue, rows).of(row);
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
                // A total of 0 needs its own wording, as there are no waiters to compare the row
                // with.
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
    // Each line ends in a newline, so a row that is not queued yields an empty string.
    for (const auto& l : lines) out += fmt::format("{}{}\n", indent, l);
    return out;
}

}  // namespace tarn::gate
