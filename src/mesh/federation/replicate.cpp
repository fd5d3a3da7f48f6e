/*
 * Copies one log into another as an endless series of runs. federation_replicate starts a run,
 * waits for it to end, pauses and starts the next. Within a run, replicate_run opens both logs,
 * subscribes to the local one and handles entries strictly one at a time, appending to the cloud
 * before acknowledging locally. No position is kept in memory between runs; the consumer name and
 * the idempotency key are what link one run to the next.
 */
#include "mesh/federation/replicate.hpp"

#include <cstdio>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/result.hpp"
#include "base/strand.hpp"
#include "mesh/sockets/logwire.hpp"

namespace tarn::mesh {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

std::string replicate_consumer(const ReplicateSettings& s) { return fmt::format("fed-repl:{}/{}", s.cloud_ws, s.cloud_log); }

// The key is built from the local side alone, so every run gives an entry the same one: local_ws
// "lab", local_log "events" and seq 7 make "fed:lab/events:7".
std::string replicate_idem(const ReplicateSettings& s, uint64_t seq) {
    return fmt::format("fed:{}/{}:{}", s.local_ws, s.local_log, seq);
}

namespace {

// What ended a run: an error, or nothing for a closed socket or an ended subscription.
using RunEnd = std::optional<std::string>;

asio::awaitable<RunEnd> replicate_run(const ReplicateSettings& s) {
    auto signal = std::make_shared<Notify>();
    auto local = co_await log_connect(s.timeout, s.local_url, s.local_ws, s.local_log, signal, s.local_token);
    if (!local) co_return local.error().message;
    auto cloud = co_await log_connect(s.timeout, s.cloud_url, s.cloud_ws, s.cloud_log, signal, s.cloud_token);
    if (!cloud) co_return cloud.error().message;
    const std::string consumer = replicate_consumer(s);
    // Subscribing comes last, so entries are requested only once there is a cloud log to append
    // them to.
    auto stream = co_await log_subscribe(*local, std::nullopt, consumer);
    if (!stream) co_return stream.error().message;
    uint64_t count = 0;
    for (;;) {
        // Both sockets share the signal: the teardown of either ends the run, even while the
        // subscription has nothing to deliver.
        auto got = co_await (signal->wait() || stream->next());
        if (got.index() == 0) co_return std::nullopt;
        auto& item = std::get<1>(got);
        if (!item) co_return std::nullopt;
        if (auto* sub = std::get_if<LogSubscribed>(&*item)) {
            std::fprintf(stderr, "[federation] replicating %s/%s -> %s/%s (resume after seq %llu)\n", s.local_ws.c_str(),
                         s.local_log.c_str(), s.cloud_ws.c_str(), s.cloud_log.c_str(),
                         (unsigned long long)sub->since_seq);
            continue;
        }
        if (std::holds_alternative<LogPageEnd>(*item)) continue;
        if (auto* err = std::get_if<LogError>(&*item)) co_return err->message;
        auto& entry = std::get<LogEntry>(*item);
        auto appended = co_await log_append(*cloud, replicate_idem(s, entry.seq), entry.subject, entry.enc, entry.body);
        if (!appended) co_return appended.error().message;
        // Acknowledging before the append would lose the entry if the append then failed, as the
        // consumer's position would already be past it.
        if (auto acked = co_await log_ack(*local, consumer, entry.seq); !acked) co_return acked.error().message;
        // Counts this run only, deduplicated entries included.
        ++count;
        std::fprintf(stderr, "[federation] replicated seq %llu -> cloud seq %llu%s [%s/%s total %llu]\n",
                     (unsigned long long)entry.seq, (unsigned long long)appended->seq,
                     appended->deduped ? " (cloud-deduped)" : "", s.cloud_ws.c_str(), s.cloud_log.c_str(),
                     (unsigned long long)count);
    }
}

}  // namespace

// The settings are taken by value because replicate_run holds a reference to them across its
// suspensions.
asio::awaitable<void> federation_replicate(ReplicateSettings s) {
    for (bool first = true;; first = false) {
        // The pause follows a clean close as well as an error; only the very first run starts
        // without it.
        if (!first) {
            asio::steady_timer pause(co_await asio::this_coro::executor, s.reconnect);
            co_await pause.async_wait(asio::use_awaitable);
        }
        RunEnd end = co_await on_a_strand(replicate_run(s));
        if (end)
            std::fprintf(stderr, "[federation] replication '%s' ended: %s; reconnecting\n", s.local_log.c_str(),
                         end->c_str());
        else
            std::fprintf(stderr, "[federation] replication '%s' closed; reconnecting\n", s.local_log.c_str());
    }
}

}  // namespace tarn::mesh
