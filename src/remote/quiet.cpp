#include "remote/quiet.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/text.hpp"
#include "base/timer.hpp"
#include "foundation/config.hpp"
#include "platform/files.hpp"
#include "remote/servicecall.hpp"

namespace tarn::remote {

namespace {

constexpr int kFullBudget = 3;
constexpr int kQuietBudget = 1;
constexpr uint64_t kHostBudgetMs = 6000;
constexpr uint64_t kRecentFailureMs = 3'600'000;
constexpr uint64_t kFreshSuccessMs = 300'000;

constexpr std::array<std::string_view, 9> kTransportMarkers = {
    "timeout: no reply within", "callee-gone",        "did not reconnect", "http 504",     "http 502",
    "connection closed",        "client disconnected", "client deadline",   "may have run",
};

std::mutex g_record_mu;  // one update of the record at a time within the process
std::mutex g_named_mu;
std::set<std::string> g_named;

uint64_t since(uint64_t now, uint64_t then) { return now > then ? now - then : 0; }

std::optional<uint64_t> entry_time(const Json& entry, std::string_view key) {
    auto it = entry.find(key);
    if (it == entry.end() || it->is_null()) return std::nullopt;
    if (!it->is_number_integer()) throw std::invalid_argument(fmt::format("{} is not an integer", key));
    if (it->is_number_unsigned()) return it->get<uint64_t>();
    int64_t v = it->get<int64_t>();
    if (v < 0) throw std::invalid_argument(fmt::format("{} is negative", key));
    return uint64_t(v);
}

// The record as stored; a missing or unreadable file is an empty record, a malformed one says so.
QuietRecord read_record() {
    const auto path = quiet_record_path();
    auto text = plat::read_private_file(path);
    if (!text || !*text) return {};
    auto record = quiet_record_parse(**text);
    if (!record) {
        // Once per process: every task of a fan-out reads the record.
        static std::once_flag once;
        std::call_once(once, [&] {
            note_line(fmt::format("({}: unreadable, so every machine gets the full retry budget this run — {})",
                                  path.string(), record.error().message));
        });
        return {};
    }
    return std::move(*record);
}

// Writes the record to `quiet-machines.tmp-<pid>`, flushed, and renames it over the record.
Result<void> write_record(const QuietRecord& record) {
    const auto path = quiet_record_path();
    auto dir = home_dir_ensure();
    if (!dir) return fail(dir.error());
    auto tmp = path;
    tmp.replace_extension(fmt::format("tmp-{}", ::getpid()));
    const std::string text = quiet_record_text(record);
    auto fd = plat::create_private_file(tmp);
    if (!fd) return fail(fd.error());
    size_t off = 0;
    while (off < text.size()) {
        ssize_t n = ::write(*fd, text.data() + off, text.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            int e = errno;
            ::close(*fd);
            ::unlink(tmp.c_str());
            return failf("write {}: {}", tmp.string(), std::strerror(e));
        }
        off += size_t(n);
    }
    if (::fsync(*fd) != 0) {
        int e = errno;
        ::close(*fd);
        ::unlink(tmp.c_str());
        return failf("fsync {}: {}", tmp.string(), std::strerror(e));
    }
    ::close(*fd);
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        int e = errno;
        ::unlink(tmp.c_str());
        return failf("rename {}: {}", path.string(), std::strerror(e));
    }
    return {};
}

}  // namespace

std::filesystem::path quiet_record_path() { return home_dir() / "quiet-machines.json"; }

Result<QuietRecord> quiet_record_parse(std::string_view text) {
    auto parsed = json_parse(text);
    if (!parsed) return fail(parsed.error());
    if (!parsed->is_object()) return fail("the record is not a JSON object");
    QuietRecord out;
    auto machines = parsed->find("machines");
    if (machines == parsed->end() || machines->is_null()) return out;
    if (!machines->is_object()) return fail("`machines` is not an object");
    try {
        for (auto it = machines->begin(); it != machines->end(); ++it) {
            if (it.value().is_null()) continue;
            if (!it.value().is_object()) return failf("the entry of {} is not an object", it.key());
            out[it.key()] = QuietEntry{entry_time(it.value(), "last_failure_ms"), entry_time(it.value(), "last_success_ms")};
        }
    } catch (const std::exception& e) {
        return fail(e.what());
    }
    return out;
}

std::string quiet_record_text(const QuietRecord& record) {
    Json machines = Json::object();
    for (const auto& [id, entry] : record) {
        Json e = Json::object();
        if (entry.last_failure_ms) e["last_failure_ms"] = *entry.last_failure_ms;
        if (entry.last_success_ms) e["last_success_ms"] = *entry.last_success_ms;
        machines[id] = std::move(e);
    }
    Json root = Json::object();
    root["machines"] = std::move(machines);
    return json_pretty(root) + "\n";
}

bool is_transport_failure(std::string_view error_text) {
    const std::string lowered = to_lower_ascii(error_text);
    for (std::string_view marker : kTransportMarkers)
        if (lowered.find(marker) != std::string::npos) return true;
    return false;
}

int attempt_budget_of(const QuietEntry* entry, uint64_t now) {
    if (!entry || !entry->last_failure_ms) return kFullBudget;
    if (since(now, *entry->last_failure_ms) > kRecentFailureMs) return kFullBudget;
    if (!entry->last_success_ms) return kQuietBudget;
    if (since(now, *entry->last_success_ms) < kFreshSuccessMs) return kFullBudget;
    if (*entry->last_success_ms >= *entry->last_failure_ms) return kFullBudget;
    return kQuietBudget;
}

int attempt_budget(const std::string& service_id) {
    // No lock: the record is only ever replaced whole, so a read finds a complete file.
    QuietRecord record = read_record();
    auto it = record.find(service_id);
    return attempt_budget_of(it == record.end() ? nullptr : &it->second, now_ms());
}

bool outcome_changes_record(const std::string& service_id, bool answered) {
    if (!answered) return true;
    QuietRecord record = read_record();
    auto it = record.find(service_id);
    return it != record.end() && (it->second.last_failure_ms || it->second.last_success_ms);
}

void record_machine_outcome(const std::string& service_id, bool answered) {
    std::lock_guard lock(g_record_mu);
    QuietRecord record = read_record();
    const bool had = record.contains(service_id);
    QuietEntry& entry = record[service_id];
    const uint64_t now = now_ms();
    if (answered) {
        const bool tracked = had && (entry.last_failure_ms || entry.last_success_ms);
        entry.last_success_ms = now;
        // A machine that never failed is not tracked: nothing on disk changes.
        if (!tracked) return;
    } else {
        entry.last_failure_ms = now;
    }
    if (auto written = write_record(record); !written)
        note_line(fmt::format("({}: could not record that this host is not answering — {})", service_id,
                              written.error().message));
}

bool name_machine_once(const std::string& service_id) {
    std::lock_guard lock(g_named_mu);
    return g_named.insert(service_id).second;
}

namespace {

// The record is a small local file, read here in the caller's task: a hop to the blocking pool and
// back costs more than the read. Only a change, which is written and flushed, goes to the pool.
asio::awaitable<void> note_outcome(const std::string& machine, bool answered) {
    if (outcome_changes_record(machine, answered))
        co_await run_blocking([&machine, answered] { record_machine_outcome(machine, answered); });
}

}  // namespace

asio::awaitable<Result<Json>> call_service_retrying(Credentials creds, std::string workspace, std::string machine,
                                                    std::string method, Json args) {
    const int budget = attempt_budget(machine);
    if (budget == kQuietBudget && verbose_enabled() && name_machine_once(machine))
        note_line(fmt::format("({}: quiet lately — asking once instead of {} times; one answer restores the full budget)",
                              machine_short_name(machine), kFullBudget));
    const auto start = std::chrono::steady_clock::now();
    Error last("no attempt made");
    int attempt = 1;
    for (;; ++attempt) {
        auto answer = co_await call_service(creds, workspace, machine, method, args);
        if (answer) {
            if (attempt >= 2) note_line(fmt::format("({}: {} recovered on attempt {})", machine, method, attempt));
            co_await note_outcome(machine, true);
            co_return answer;
        }
        if (!is_transport_failure(answer.error().message)) {
            co_await note_outcome(machine, true);
            co_return answer;
        }
        last = answer.error();
        if (attempt >= budget) break;
        const uint64_t delay_ms = attempt == 1 ? 1000 : 3000;
        const uint64_t elapsed =
            uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
        if (elapsed + delay_ms >= kHostBudgetMs) {
            note_line(fmt::format("({}: {} got no reply after {:.1f}s — not retrying, the {}s budget for one host is "
                                  "spent. Its rows will be reported missing rather than waited for.)",
                                  machine, method, double(elapsed) / 1000.0, kHostBudgetMs / 1000));
            break;
        }
        note_line(fmt::format("({}: {} got no reply (attempt {}/{}) — retrying in {}s; this read has no effect, so a "
                              "repeat is free)",
                              machine, method, attempt, budget, delay_ms / 1000));
        co_await sleep_for(std::chrono::milliseconds(delay_ms));
    }
    co_await note_outcome(machine, false);
    co_return failf("{}: {} got no reply after {} attempt(s) — this host is not answering right now. Last error: {}",
                    machine, method, attempt, last.message);
}

}  // namespace tarn::remote
