// Is it safe to start heavy work (a full build or test suite) on this computer right now? The
// probe answers from four readings taken without starting a process: swap use (from /proc/meminfo),
// installed RAM, the space free to this user where builds write, and the test-gate leases held on
// the box; it judges them against nine thresholds (a central cache file, TARN_PRESSURE_* variables,
// or built-in defaults) and keeps the reasons that decided. A reading that fails is named, never
// raised: the probe cannot fail. It blocks its caller for at most about 1.5 s (a volume that does
// not answer is given up on, its measuring thread left to end on its own), so asynchronous callers
// run it on the blocking pool. Thread-safe: nothing is kept between calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "foundation/host/gatelease.hpp"

namespace tarn {

// In this order: a higher level is worse, except that UNKNOWN is below everything.
enum class PressureLevel : uint8_t { Unknown = 0, Clear = 1, Tight = 2, Saturated = 3 };

std::string_view pressure_level_name(PressureLevel level);
std::string_view pressure_headline(PressureLevel level);
// CLEAR and TIGHT only.
bool pressure_safe_to_start_heavy_work(PressureLevel level);

enum class ThresholdSource : uint8_t { Defaults = 0, Central = 1, Environment = 2 };

// Named by their keys in the central cache. Percentages and GiB are floats; the swap floor is kept
// in bytes and the gate counts as whole leases.
struct PressureThresholds {
    double swapPctTight = 65;
    double swapPctStop = 80;
    double swapUsedPctOfRamTight = 34;
    double swapUsedPctOfRamStop = 40;
    uint64_t swapFloorGib = uint64_t{1} << 30;  // bytes
    double freeGibTight = 10;
    double freeGibStop = 5;
    uint64_t gatesTight = 2;
    uint64_t gatesStop = 4;
    ThresholdSource source = ThresholdSource::Defaults;
    uint64_t cache_age_secs = 0;
    std::vector<std::string> notes;  // what was ignored, and why
};

// The environment variable that overrides each threshold, in table order: (cache key, variable).
const std::vector<std::pair<std::string_view, std::string_view>>& pressure_knobs();

// `<state dir>/pressure-thresholds.json`, kept current by the update plane and only read here.
std::filesystem::path pressure_thresholds_path(const std::filesystem::path& home);

// Defaults, then the cache's numeric members, then each (variable name, value) override in order.
// Never fails: anything unusable is skipped with a note.
PressureThresholds pressure_thresholds_load(std::optional<std::string> cache_text, uint64_t cache_age_secs,
                                            const std::vector<std::pair<std::string, std::string>>& overrides);

std::string threshold_source_text(ThresholdSource source, uint64_t cache_age_secs);

// The swap area: its size and the part in use, in bytes. A box without swap has (0, 0).
struct SwapUse {
    uint64_t total = 0;
    uint64_t used = 0;
};

struct PressureReading {
    std::optional<SwapUse> swap;
    std::optional<uint64_t> ram_bytes;
    std::optional<uint64_t> free_bytes;
    std::filesystem::path probe_path;  // the build target measured (the given path when it did not answer)
    std::vector<LeaseHolder> gates;
    std::vector<std::string> unreadable;  // swap, RAM, free space: one text per failed reading
    ThresholdSource threshold_source = ThresholdSource::Defaults;
    uint64_t cache_age_secs = 0;
    std::vector<std::string> reasons;  // the findings that raised the level, in order
    std::vector<std::string> fine;     // the findings that did not
    PressureThresholds thresholds;
    PressureLevel level = PressureLevel::Unknown;
    std::vector<std::string> notes;
};

// Fills `swap` and `ram_bytes` from the text of /proc/meminfo (or the error reading it), naming in
// `unreadable` each that cannot be had.
void pressure_read_memory(PressureReading& reading, const Result<std::string>& meminfo);

// Where builds under `probe_path` write, and the bytes free to this user on that volume (or why
// they could not be had). `cargo_target_dir` is CARGO_TARGET_DIR's value, empty when unset.
struct TargetSpace {
    std::filesystem::path target;
    Result<uint64_t> free_bytes;
};
TargetSpace build_target_space(const std::filesystem::path& probe_path, const std::string& cargo_target_dir);

// The build target's free space under `probe_path`, measured on a thread of its own from the moment
// this is made, so a caller reads other things while it runs. A volume that does not answer (a
// hung network mount) is given up on a fixed wait after the start; the thread then ends by itself
// when its calls return.
class TargetSpaceProbe {
public:
    explicit TargetSpaceProbe(const std::filesystem::path& probe_path);
    // The measurement, or nothing when the volume did not answer in time.
    std::optional<TargetSpace> wait();
    const std::filesystem::path& probe_path() const { return probe_path_; }

private:
    std::filesystem::path probe_path_;
    std::chrono::steady_clock::time_point started_at_;
    std::optional<std::future<TargetSpace>> pending_;  // nothing when no thread could be had
};

// Sets the level, the reasons and the fine list from the readings and thresholds already held.
void pressure_judge(PressureReading& reading);

// Reads everything and judges it; never fails. `home` is the state directory. A caller that has
// just read the live leases of gate_slots_dir() passes them as `gates`, so the slots are not read
// a second time.
PressureReading memory_pressure_probe(const std::filesystem::path& probe_path, const std::filesystem::path& home,
                                      uint64_t now_secs, const std::vector<LeaseHolder>* gates = nullptr);
// As above, with the free space taken from a probe the caller started earlier.
PressureReading memory_pressure_probe(TargetSpaceProbe& space, const std::filesystem::path& home, uint64_t now_secs,
                                      const std::vector<LeaseHolder>* gates = nullptr);

// "LEVEL — headline (reason · reason)": the reasons, or the fine items when nothing was raised.
std::string pressure_verdict_line(const PressureReading& reading);

}  // namespace tarn
