/*
 * Bounds how many connections the listeners hold. ConnectionSlots::take checks the listener's own
 * cap, then draws on the process-wide DescriptorBudget, and returns a hold whose release gives
 * both back. A connection that gets no hold can be answered through connection_refuse.
 */
#include "platform/connlimit.hpp"

#include <sys/resource.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>

#include "base/text.hpp"

namespace tarn::plat {

namespace {

constexpr auto kHeadTimeout = std::chrono::seconds(30);
// What a refused connection may have sent that is read and dropped before its close.
constexpr size_t kRefuseDrain = 65536;

// Unset, unparsable and zero all give none, so callers fall back to their default.
std::optional<uint64_t> env_number(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    auto n = parse_u64_decimal(trim(std::string_view(v)));
    if (!n || *n == 0) return std::nullopt;
    return n;
}

}  // namespace

Result<uint64_t> descriptor_limit_raise() {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return fail(Error::from_errno().context("getrlimit"));
    if (lim.rlim_cur != lim.rlim_max) {
        lim.rlim_cur = lim.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) return fail(Error::from_errno().context("setrlimit"));
    }
    return uint64_t(lim.rlim_cur);
}

uint64_t descriptor_limit() {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 1024;
    // An unlimited setting counts as 1,048,576, which keeps the budget a finite number.
    return lim.rlim_cur == RLIM_INFINITY ? uint64_t(1) << 20 : uint64_t(lim.rlim_cur);
}

size_t listener_connection_cap() {
    return size_t(std::min<uint64_t>(env_number("TARN_MAX_CONNECTIONS").value_or(kDefaultConnectionCap), 1u << 24));
}

std::chrono::milliseconds listener_head_timeout() {
#if defined(__SANITIZE_ADDRESS__)
    if (auto ms = env_number("TARN_TEST_HEAD_TIMEOUT_MS"); ms && *ms <= 600'000) return std::chrono::milliseconds(*ms);
#endif
    return kHeadTimeout;
}

DescriptorBudget& DescriptorBudget::process() {
    static DescriptorBudget budget([] {
        const uint64_t limit = descriptor_limit();
        // A limit of 1,024 reserves 256 and leaves 768. A limit of 200 would reserve 128, more
        // than half, so it is split evenly and leaves 100.
        const uint64_t reserve = std::max<uint64_t>(128, limit / 4);
        return size_t(limit > reserve * 2 ? limit - reserve : limit / 2);
    }());
    return budget;
}

bool DescriptorBudget::take(size_t n) {
    size_t used = used_.load();
    do {
        if (used + n > total_) return false;
    } while (!used_.compare_exchange_weak(used, used + n));
    return true;
}

ConnectionSlots::ConnectionSlots(size_t cap, size_t weight, DescriptorBudget& budget)
    : cap_(cap), weight_(weight), budget_(budget) {}

ConnectionSlots::Taken ConnectionSlots::take() {
    Taken out;
    // Only this task raises the count, so a count seen below the cap stays below it here.
    if (state_->open.load() >= cap_ || !budget_.take(weight_)) {
        out.full_began = refused_++ == 0;
        return out;
    }
    state_->open.fetch_add(1);
    out.refused_while_full = std::exchange(refused_, 0);
    DescriptorBudget* budget = &budget_;
    const size_t weight = weight_;
    // The pointer only marks the hold as non-null; the work is in the deleter. It shares `state`,
    // so a hold may outlive its ConnectionSlots, but the budget is a plain pointer and must
    // outlive every hold.
    out.hold = std::shared_ptr<void>(static_cast<void*>(state_.get()), [state = state_, budget, weight](void*) {
        state->open.fetch_sub(1);
        budget->give(weight);
    });
    return out;
}

void connection_refuse(int fd, std::string_view answer) {
    const int flags = ::fcntl(fd, F_GETFL);
    // Keeps the reads and the send below from waiting on a slow peer.
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    std::array<char, 4096> sink;
    // Closing a TCP socket with unread input can reset the connection and lose the answer, hence
    // the drain; it stops after 64 KiB so a peer that keeps sending cannot hold it here.
    for (size_t drained = 0; drained < kRefuseDrain;) {
        const ssize_t n = ::recv(fd, sink.data(), sink.size(), 0);
        if (n <= 0) break;
        drained += size_t(n);
    }
    (void)::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
}

}  // namespace tarn::plat
