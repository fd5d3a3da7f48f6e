/*
 * Reads the memory pressure of this computer once and renders it as a verdict line, JSON or a text
 * report. `machine_pressure_command` picks the path to probe, takes the reading and, unless one
 * line was asked for, also counts the running compilers. Both renderers take the same two plain
 * structs and do no probing of their own. Whatever could not be read is carried along as absent or
 * unreadable and shown as such, never as zero.
 */
#include "cli/machine/pressure.hpp"

#include <filesystem>

#include <fmt/format.h>

#include "account/machine/verbs.hpp"
#include "base/clock.hpp"
#include "foundation/config.hpp"
#include "platform/files.hpp"
#include "platform/proctable.hpp"

namespace tarn::cli {

namespace fs = std::filesystem;

namespace {

// Shared by the JSON and the text report so that both state the same caveat. It accompanies the
// counts and is left out when the process table could not be read.
constexpr std::string_view kLimits =
    "counts every rustc/cargo on this box, leased or not — the gate lease counts neither; a test binary a `cargo` "
    "is running appears only as that `cargo`";

// Fixed advice, not a measurement: nothing in it is computed from the reading. The text report
// appends it when free space is tight, and the JSON does not carry it.
constexpr std::string_view kDiskBlock =
    "\n"
    "  Where the disk went, most likely: CARGO BUILD CACHE, in EITHER of two places — and\n"
    "               this command has measured NEITHER (it reads free bytes only, and deliberately forks\n"
    "               nothing, because the box it describes may not be able to start a process).\n"
    "\n"
    "               INSIDE a checkout: each worktree's own `connector/target`. Usually the larger half\n"
    "               here — measured 2026-10-17 at 99.7 GiB across 12 checkouts while the roots\n"
    "               below held 1.18 GB (#1153). Its `debug/incremental` layer regenerates on the next build.\n"
    "               OUTSIDE every worktree: a tree whose `connector/target` link is dead gets\n"
    "               `CARGO_TARGET_DIR=$HOME/.cargo-local-target/<tree>`, so that cache outlives the\n"
    "               worktree and no per-worktree cleanup ever sees it (#1015).\n"
    "\n"
    "               \x1b[1mtarn machine reap-caches\x1b[0m       sizes BOTH, says which rows are unmeasured, and "
    "which are orphaned\n"
    "               \x1b[1mtarn machine reap-caches --yes\x1b[0m removes the orphaned ones (never a live worktree's)";

constexpr std::string_view kExplanation =
    "\n  This reads swap + free space on the path + gate tokens + the process table. It reads the\n"
    "  last of those with syscalls, never `ps` — one exec costs ~40s on the box this describes.\n"
    "  It deliberately reads NEITHER\n"
    "  the load average NOR kern.memorystatus_vm_pressure_level: at the #0397 incident the load\n"
    "  average was FALLING and that KPI read `normal`, while nothing on the box could start a\n"
    "  process in under 40 seconds.";

constexpr std::string_view kGateQueues =
    "\n  `tools/cargo-test-gate.sh` already queues behind a machine-wide token, so you do not\n"
    "  have to act on this by hand — it waits and says what it is waiting behind.";

// Tests presence, not value: a reading of 0 bytes stays the number 0, and null is kept for a value
// that could not be obtained.
Json optional_number(std::optional<uint64_t> v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace

// Either `unreadable` is set and the counters mean nothing, or it is unset and they describe one
// listing. Callers must look at `unreadable` first, because the counters are 0 in the failed case
// too.
CompileLoad compile_load_count() {
    CompileLoad load;
    auto listed = plat::process_names();
    if (!listed) {
        load.unreadable = listed.error().message;
        return load;
    }
    // An empty listing cannot be right, since at least this process is running. It is treated as a
    // failure so that it does not turn into a count of zero compilers.
    if (listed->empty()) {
        load.unreadable = "the /proc listing showed no processes — NOT reporting that as a quiet box";
        return load;
    }
    load.sampled = listed->size();
    for (const plat::ProcessName& p : *listed) {
        // The missing name has to be ruled out before it is dereferenced. Names are compared
        // whole, so a process called `cargo-nextest` is not counted. With 300 listed, 2 of them
        // nameless, 3 `rustc` and 1 `cargo`, the result is sampled 300, undescribed 2, rustc 3,
        // cargo 1.
        if (!p.name) ++load.undescribed;
        else if (*p.name == "rustc") ++load.rustc;
        else if (*p.name == "cargo") ++load.cargo;
    }
    return load;
}

Json pressure_report_json(const PressureReading& r, const CompileLoad& load) {
    Json j = Json::object();
    j["level"] = pressure_level_name(r.level);
    j["headline"] = pressure_headline(r.level);
    j["safeToStartHeavyWork"] = pressure_safe_to_start_heavy_work(r.level);
    j["reasons"] = r.reasons;
    j["fine"] = r.fine;
    if (r.swap) {
        Json s = Json::object();
        s["totalBytes"] = r.swap->total;
        s["usedBytes"] = r.swap->used;
        // A total of zero, meaning no swap at all, gives null instead of a division by zero. The
        // conversion to double keeps the fraction: 3 GiB used of 4 GiB is 75.0, and against 16 GiB
        // of RAM the next line gives 18.75.
        s["usedPct"] = r.swap->total ? Json(double(r.swap->used) * 100.0 / double(r.swap->total)) : Json(nullptr);
        s["usedPctOfRam"] = r.ram_bytes ? Json(double(r.swap->used) * 100.0 / double(*r.ram_bytes)) : Json(nullptr);
        j["swap"] = std::move(s);
    } else {
        j["swap"] = nullptr;
    }
    j["ramBytes"] = optional_number(r.ram_bytes);
    j["freeBytes"] = optional_number(r.free_bytes);
    j["probePath"] = r.probe_path.string();
    Json gates = Json::array();
    for (const LeaseHolder& g : r.gates) {
        Json o = Json::object();
        o["slot"] = g.name;
        o["pid"] = g.pid;
        o["session"] = g.session;
        o["worktree"] = g.worktree;
        gates.push_back(std::move(o));
    }
    j["gates"] = std::move(gates);
    j["unreadable"] = r.unreadable;
    Json cl = Json::object();
    // The failed form has the reason and no counters, so a script that reads `total` finds no such
    // key and cannot mistake the failure for a quiet machine.
    if (load.unreadable) {
        cl["unreadable"] = *load.unreadable;
    } else {
        Json by_name = Json::array();
        // Both names are emitted even when their count is 0, in a fixed order; the text report
        // leaves zero counts out.
        for (auto [name, count] : {std::pair{"rustc", load.rustc}, std::pair{"cargo", load.cargo}}) {
            Json o = Json::object();
            o["name"] = name;
            o["count"] = count;
            by_name.push_back(std::move(o));
        }
        cl["byName"] = std::move(by_name);
        cl["total"] = load.rustc + load.cargo;
        cl["sampled"] = load.sampled;
        cl["undescribed"] = load.undescribed;
        cl["limits"] = kLimits;
    }
    j["compileLoad"] = std::move(cl);
    j["thresholdSource"] = threshold_source_text(r.threshold_source, r.cache_age_secs);
    j["notes"] = r.notes;
    return j;
}

std::string pressure_report_text(const PressureReading& r, const CompileLoad& load) {
    std::vector<std::string> lines;
    lines.push_back(fmt::format("  {} — {}\n", pressure_level_name(r.level), pressure_headline(r.level)));
    for (const std::string& s : r.reasons) lines.push_back(fmt::format("  why    {}", s));
    for (const std::string& s : r.fine) lines.push_back(fmt::format("  ok     {}", s));
    for (const LeaseHolder& g : r.gates)
        lines.push_back(fmt::format("  gate   {}  pid {}  {}  {}", g.name, g.pid,
                                    g.session.empty() ? "(no session id)" : g.session, g.worktree));
    if (load.unreadable) {
        lines.push_back(fmt::format("  builds UNKNOWN — the process table could not be read: {}", *load.unreadable));
        lines.emplace_back("         NOT a quiet box: nothing was counted, so no compile load is ruled out here.");
    } else {
        std::string counted;
        // Joins the counts that are not zero: 3 and 1 give "3 rustc · 1 cargo", 3 and 0 give "3
        // rustc". If nothing was added, the fallback sentence is used.
        for (auto [name, count] : {std::pair{"rustc", load.rustc}, std::pair{"cargo", load.cargo}}) {
            if (count == 0) continue;
            if (!counted.empty()) counted += " · ";
            counted += fmt::format("{} {}", count, name);
        }
        if (counted.empty()) counted = "no rustc or cargo running";
        lines.push_back(fmt::format("  builds {} (of {} processes)", counted, load.sampled));
        lines.push_back(fmt::format("         {}", kLimits));
    }
    // Converts bytes to GiB (2^30) before comparing, and the limit is inclusive. With a limit of
    // 20, exactly 21474836480 bytes still prints the block. An unknown amount of free space prints
    // nothing.
    if (r.free_bytes && double(*r.free_bytes) / 1073741824.0 <= r.thresholds.freeGibTight)
        lines.emplace_back(kDiskBlock);
    lines.push_back(fmt::format("\n  thresholds: {}", threshold_source_text(r.threshold_source, r.cache_age_secs)));
    for (const std::string& n : r.notes) lines.push_back(fmt::format("  ⚠ {}", n));
    lines.emplace_back(kExplanation);
    // The advice about the queue appears just for the Unknown and Saturated levels; for any other
    // level the report ends with the explanation.
    if (r.level == PressureLevel::Unknown || r.level == PressureLevel::Saturated) lines.emplace_back(kGateQueues);
    std::string out;
    for (const std::string& l : lines) {
        // Puts one newline between entries. Entries that begin or end with a newline of their own
        // therefore produce the blank lines in the report.
        if (!out.empty()) out += '\n';
        out += l;
    }
    return out + "\n";
}

// `flags` is a reference held by a lazily started coroutine, so the caller must keep the map alive
// until the await has finished, as `mverb_pressure` does.
boost::asio::awaitable<Result<void>> machine_pressure_command(const FlagMap& flags) {
    fs::path probe;
    if (auto given = args_value_of(flags, "path")) {
        probe = account::expand_home_tilde(*given);
    } else {
        std::error_code ec;
        // The overload with an error code does not throw when the current directory has been
        // deleted or cannot be read; the probe then falls back to ".".
        probe = fs::current_path(ec);
        if (ec) probe = ".";
    }
    const PressureReading reading = memory_pressure_probe(probe, home_dir(), uint64_t(unix_now_secs()));
    std::string out;
    // `--oneline` wins over `--json` when both are given, and it skips listing the processes
    // because the verdict does not depend on them.
    if (args_has_flag(flags, "oneline")) {
        out = pressure_verdict_line(reading) + "\n";
    } else {
        const CompileLoad load = compile_load_count();
        out = args_has_flag(flags, "json") ? json_pretty(pressure_report_json(reading, load)) + "\n"
                                           : pressure_report_text(reading, load);
    }
    // The verdict is the whole point of the command; a closed output stream still ends in success.
    (void)plat::write_standard_output(out);
    co_return Result<void>{};
}

}  // namespace tarn::cli
