// The lease queue in admission order and where a QUEUED roster row stands in it, with the texts
// that say how the place was counted.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "gate/fixture.hpp"
#include "gate/queue.hpp"
#include "support/testing.hpp"

namespace tarn::gate {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_file;

using fixture::kDead;

// A ticket is a directory under `queue` holding a `pid` file. Landing is marked by the mere
// presence of an empty `landing` file.
void make_ticket(const fs::path& slots, const std::string& name, int32_t pid, bool landing = false) {
    fixture::make_holder(slots / "queue", name, pid);
    if (landing) write_file(slots / "queue" / name / "landing", "");
}

TEST(LeaseQueue, AdmissionOrderAndPositions) {
    TempDir t;
    const fs::path slots = t.path();
    // Nothing has been created yet. A missing `queue` directory is its own answer, distinct from
    // an empty queue and from one that cannot be read.
    EXPECT_TRUE(std::holds_alternative<QueueAbsent>(lease_queue_read(slots, 0)));

    // Tickets are written out of order, so the result cannot lean on creation order. This process,
    // its parent and pid 1 serve as live holders.
    make_ticket(slots, "t-3", ::getpid());
    make_ticket(slots, "t-5", ::getppid(), true);
    make_ticket(slots, "t-1", kDead);
    make_ticket(slots, "t-2", 1);
    // Leading zeros are allowed: this is number 7. The next two names, one without a number and
    // one with another prefix, are not tickets and must not appear.
    make_ticket(slots, "t-007", kDead);
    make_ticket(slots, "t-abc", 1);
    make_ticket(slots, "ticket-7", 1);
    fs::create_directories(slots / "queue" / "t-9");  // no pid file: kept, dead, unnumbered

    const auto q = lease_queue_read(slots, 0);
    const auto* tickets = std::get_if<std::vector<LeaseTicket>>(&q);
    ASSERT_TRUE(tickets);
    std::vector<std::pair<uint64_t, std::optional<uint64_t>>> got;
    for (const auto& tk : *tickets) got.push_back({tk.seq, tk.position});
    // The landing ticket 5 goes first, the rest follow by number. Dead tickets keep their place in
    // the list but take no position, so 2 and 3 get positions 2 and 3 although dead ticket 1
    // stands before them.
    EXPECT_EQ(got, (std::vector<std::pair<uint64_t, std::optional<uint64_t>>>{
                       {5, 1}, {1, std::nullopt}, {2, 2}, {3, 3}, {7, std::nullopt}, {9, std::nullopt}}));
    EXPECT_TRUE(tickets->front().landing);
    EXPECT_FALSE(tickets->back().pid);

    // Read for its order only, the queue is the same but for what only a full listing shows.
    test::write_file(slots / "queue" / "t-3" / "session", "s-3\n");
    test::write_file(slots / "queue" / "t-3" / "worktree", "/w/3\n");
    PidProbe probe;
    // The time given, 10, lies far before the directories' own times, yet each ticket of the full
    // listing must still report a wait.
    const auto full = lease_queue_read(slots, 10, probe);
    const auto order = lease_queue_read(slots, 10, probe, TicketDetail::Order);
    const auto& f = std::get<std::vector<LeaseTicket>>(full);
    const auto& o = std::get<std::vector<LeaseTicket>>(order);
    ASSERT_EQ(f.size(), o.size());
    for (size_t i = 0; i < f.size(); ++i) {
        EXPECT_EQ(std::tuple(o[i].seq, o[i].pid, o[i].landing, o[i].alive, o[i].position),
                  std::tuple(f[i].seq, f[i].pid, f[i].landing, f[i].alive, f[i].position));
        // The order-only reading leaves these fields at their defaults, even for t-3, whose files
        // were just written. Code that shows a session, worktree or wait needs the full reading.
        EXPECT_EQ(std::tuple(o[i].session, o[i].worktree, o[i].waitedSecs),
                  std::tuple(std::string(), std::string(), std::optional<uint64_t>()));
        EXPECT_TRUE(f[i].waitedSecs);
    }
    const auto t3 = std::ranges::find(f, uint64_t(3), &LeaseTicket::seq);
    ASSERT_NE(t3, f.end());
    EXPECT_EQ(std::pair(t3->session, t3->worktree), std::pair(std::string("s-3"), std::string("/w/3")));

    // A `queue` that is not a directory cannot be listed: unreadable, with the reason.
    TempDir u;
    write_file(u / "queue", "");
    const auto bad = lease_queue_read(u.path(), 0);
    ASSERT_TRUE(std::holds_alternative<QueueUnreadable>(bad));
    EXPECT_NE(std::get<QueueUnreadable>(bad).error.find("Not a directory"), std::string::npos);
}

// A start of 0 means unknown. No slot is set, and that matters: a row holding a slot is not
// queued, whatever its phase says.
RosterRow queued(int32_t pid, uint64_t started = 0) {
    RosterRow r;
    r.pid = pid;
    r.started = started;
    r.phase = "queued";
    return r;
}

// Positions are set by hand here, so the tests below check how a row is matched to its ticket
// without reading a directory.
LeaseTicket live(int32_t pid, uint64_t position) {
    LeaseTicket t;
    t.pid = pid;
    t.alive = true;
    t.position = position;
    return t;
}

TEST(QueuePosition, CountedOverTheLease) {
    // Has a pid but neither `alive` nor a position, as a dead holder's ticket does.
    LeaseTicket dead;
    dead.pid = 40;
    const LeaseQueue q = std::vector<LeaseTicket>{live(10, 1), dead, live(20, 2), live(30, 3), live(20, 4)};
    RosterRow running = queued(10);
    running.slot = "slot-1";
    const std::vector<RosterRow> rows = {queued(20), running, queued(50), queued(40)};

    // 30 holds a ticket and has no row; the second ticket of pid 20 counts in the total only.
    const QueuePosition p = queued_row_position(q, rows, rows[0]);
    ASSERT_TRUE(std::holds_alternative<LeasePosition>(p));
    const auto& l = std::get<LeasePosition>(p);
    // Pid 20 takes the first of its two tickets, position 2. The total is the four live tickets,
    // without the dead one. Of their holders 10, 20 and 30, only 30 has no row, hence 1 unlisted.
    EXPECT_EQ((std::tuple{l.position, l.total, l.unlistedTicketHolders}), (std::tuple{2u, 4u, 1u}));
    EXPECT_EQ(position_text(p), "position 2 of 4 waiting, in admission order from the lease (#0584)");
    // The indent given is put before every line, not just the first.
    EXPECT_EQ(position_explanation(p, "  "),
              "  Counted over the LEASE — the store admission reads — so `tarn gate queue`\n"
              "  prints this same ordinal and this same total (#1170). ⚠ 1 of them\n"
              "  hold a ticket and NEVER REGISTERED, so they have no row here; the rows\n"
              "  below are fewer than the total on purpose. `tarn gate queue` names them.\n");

    // A queued row whose only ticket is dead, or that has none, has not taken its place.
    for (const RosterRow& r : {rows[2], rows[3]}) {
        // Pid 50 has no ticket and pid 40 only a dead one. Both get the same answer, with the
        // total of live tickets still 4.
        const QueuePosition n = queued_row_position(q, rows, r);
        ASSERT_TRUE(std::holds_alternative<NotTaken>(n));
        EXPECT_EQ(std::get<NotTaken>(n).total, 4u);
        EXPECT_EQ(position_text(n), "position NOT TAKEN — it holds no ticket in the lease");
    }
    // An empty queue that could be read is still the authority: the row has not taken its place,
    // and there is no falling back to counting the registry.
    const QueuePosition empty = queued_row_position(LeaseQueue(std::vector<LeaseTicket>{}), rows, rows[0]);
    EXPECT_EQ(position_explanation(empty, ""),
              "The lease queue is EMPTY, so nothing is ahead of it: it registered as\n"
              "queued and has not taken its ticket yet. It is NOT at the head of a queue\n"
              "— there is no queue to be at the head of (#1170).\n");

    // Rows that are not QUEUED have no position and no text.
    const QueuePosition none = queued_row_position(q, rows, running);
    EXPECT_TRUE(std::holds_alternative<NotQueued>(none));
    // The two texts are joined so that one comparison shows both are empty.
    EXPECT_EQ(position_text(none) + position_explanation(none, "  "), "");
}

TEST(QueuePosition, CountedOverTheRegistryWhenTheLeaseCannotBeRead) {
    // Its start is the earliest known, so if STALE rows were counted it would take position 1 and
    // make every total 4.
    RosterRow stale = queued(5, 10);
    stale.state = RosterState::Stale;
    const std::vector<RosterRow> rows = {queued(7, 100), queued(8, 50), queued(9, 0), stale};
    std::vector<std::pair<uint64_t, uint64_t>> got;
    for (size_t i = 0; i < 3; ++i) {
        // `std::get` throws on any other alternative, so a row that is not counted over the
        // registry fails the test here.
        const auto p = std::get<RegistryPosition>(queued_row_position(QueueAbsent{}, rows, rows[i]));
        EXPECT_EQ(p.why, "no lease queue directory exists on this box");
        got.push_back({p.position, p.total});
    }
    // The earliest start comes first: 50, then 100. The unknown start 0 sorts last, not first as
    // its value would suggest.
    EXPECT_EQ(got, (std::vector<std::pair<uint64_t, uint64_t>>{{2, 3}, {1, 3}, {3, 3}}));

    // The registry is counted the same way when the lease queue exists but cannot be read. Only
    // the reason differs, and the error text is carried into the explanation.
    const QueuePosition u = queued_row_position(QueueUnreadable{"EACCES"}, rows, rows[1]);
    EXPECT_EQ(position_text(u), "position 1 of 3 waiting, among REGISTERED waiters ONLY (#0492)");
    EXPECT_TRUE(position_explanation(u, "").starts_with(
        "⚠ COUNTED OVER THE REGISTRY, NOT THE LEASE, because\nthe lease queue could not be read: EACCES.\n"));
}

}  // namespace
}  // namespace tarn::gate
