/*
 * Judges how loaded the machine is from swap, RAM, free space at the build target and the number
 * of held gate slots, and words the verdict as one line. memory_pressure_probe gathers the
 * readings and thresholds into a PressureReading and runs pressure_judge last, since that function
 * works only on what the object already holds. A failed reading does not stop the others: its
 * value stays empty, its explanation goes to `unreadable`, and an otherwise clear verdict becomes
 * Unknown. The disk query runs on a detached thread with a deadline, because a stalled volume can
 * block a file call for an unbounded time.
 */
#include "foundation/host/pressure.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <future>
#include <limits>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/text.hpp"
#include "platform/files.hpp"

namespace tarn {

namespace fs = std::filesystem;

namespace {

constexpr double kGib = 1073741824.0;
// Counted from the construction of a TargetSpaceProbe, not from the call of wait().
constexpr auto kTargetWait = std::chrono::milliseconds(1500);

std::string pressure_errno_text(int code) { return std::system_category().message(code); }

// Saturating conversions of a threshold given as a float.
uint64_t to_count(double v) {
    // Written as a negation so that NaN ends here too, along with zero and negative values.
    if (!(v > 0)) return 0;
    // The literal is 2^64. Converting a double of that size or more to uint64_t is undefined, so
    // it is capped first; smaller values lose their fraction, 2.9 becoming 2.
    if (v >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
    return uint64_t(v);
}
// The floor is given in GiB but stored in bytes: 0.5 becomes 536870912.
uint64_t gib_to_bytes(double v) { return to_count(v > 0 ? v * kGib : 0); }

// Sets the field a cache key or knob names; false for a name that is none of the nine.
bool threshold_set(PressureThresholds& t, std::string_view key, double v) {
    if (key == "swapPctTight") t.swapPctTight = v;
    else if (key == "swapPctStop") t.swapPctStop = v;
    else if (key == "swapUsedPctOfRamTight") t.swapUsedPctOfRamTight = v;
    else if (key == "swapUsedPctOfRamStop") t.swapUsedPctOfRamStop = v;
    else if (key == "swapFloorGib") t.swapFloorGib = gib_to_bytes(v);
    else if (key == "freeGibTight") t.freeGibTight = v;
    else if (key == "freeGibStop") t.freeGibStop = v;
    else if (key == "gatesTight") t.gatesTight = to_count(v);
    else if (key == "gatesStop") t.gatesStop = to_count(v);
    else return false;
    return true;
}

// A decimal number with an optional sign; NaN and the infinities are not thresholds.
std::optional<double> parse_decimal(std::string_view s) {
    // std::from_chars accepts a leading minus but no plus, so the plus is taken off here.
    if (s.starts_with('+')) s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    double v = 0;
    auto [p, err] = std::from_chars(s.data(), s.data() + s.size(), v);
    // Trailing characters reject the text, so "12x" is not read as 12. from_chars does parse "inf"
    // and "nan", hence the separate finiteness test.
    if (err != std::errc() || p != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
    return v;
}

// The file's text; nothing when it is absent or cannot be read.
std::optional<std::string> read_text(const fs::path& path) {
    auto text = plat::read_private_file(path);
    return text ? *text : std::nullopt;
}

// The value of a "Key:   123 kB" line of /proc/meminfo, in bytes.
std::optional<uint64_t> meminfo_bytes(std::string_view text, std::string_view key) {
    for (std::string_view line : split(text, '\n')) {
        // The colon must follow the key directly, so a longer name that merely begins with the key
        // does not match.
        if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != ':') continue;
        std::string_view rest = trim(line.substr(key.size() + 1));
        if (rest.ends_with("kB")) rest = trim(rest.substr(0, rest.size() - 2));
        auto kb = parse_u64_decimal(rest);
        if (!kb) return std::nullopt;
        // The size is tested before multiplying, so a huge count is capped instead of wrapping
        // round. An ordinary "16384 kB" gives 16777216.
        return *kb > std::numeric_limits<uint64_t>::max() / 1024 ? std::numeric_limits<uint64_t>::max() : *kb * 1024;
    }
    return std::nullopt;
}

// Components joined again: `.` parts and doubled separators go, `..` stays.
fs::path normalise(const fs::path& p) {
    // "./a//b/." becomes "a/b". Dropping `..` together with the part before it could name another
    // directory when that part is a symbolic link, so it is kept.
    fs::path out;
    for (const fs::path& part : p) {
        if (part == "." || part.empty()) continue;
        out /= part;
    }
    if (out.empty() && !p.empty()) return p.is_absolute() ? fs::path("/") : fs::path(".");
    return out;
}

// Lists the directory, reads one entry, then asks its volume for the space free to this user.
Result<uint64_t> measure(const fs::path& path) {
    const int d = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (d < 0)
        return failf("{} is mounted and reports its size, but its contents could not be read: {}", path.string(),
                     pressure_errno_text(errno));
    // One name is enough to show the volume answers.
    const auto listed = plat::each_dir_name(d, [](std::string_view) { return true; });
    ::close(d);
    // Opening the directory is not proof enough: a volume can still report its size while failing
    // to serve its contents, so a failed listing counts as a failed measurement.
    if (!listed)
        return failf("{} is mounted and reports its size, but did not serve its first directory entry: {}",
                     path.string(), listed.error().message);
    struct statvfs vfs {};
    if (::statvfs(path.c_str(), &vfs) != 0) return failf("free space on {}: {}", path.string(), pressure_errno_text(errno));
    // f_bavail counts blocks open to unprivileged users, in units of f_frsize. The product is
    // formed in 128 bits so that it cannot wrap before the cap is applied.
    const unsigned __int128 bytes = (unsigned __int128)vfs.f_bavail * vfs.f_frsize;
    return bytes > std::numeric_limits<uint64_t>::max() ? std::numeric_limits<uint64_t>::max() : uint64_t(bytes);
}

// With 6 GiB used, 16 GiB of RAM and a 48 GiB swap area the text reads "swap 6.0 GiB used = 37.5%
// of 16.0 GiB RAM, 12.5% of a 48.0 GiB swap area". A given `ram` must not be 0, as it is a
// divisor; pressure_read_memory keeps 0 out.
std::string swap_text(const SwapUse& s, std::optional<uint64_t> ram) {
    std::string t = fmt::format("swap {:.1f} GiB used", double(s.used) / kGib);
    if (ram)
        t += fmt::format(" = {}% of {:.1f} GiB RAM", double(s.used) * 100.0 / double(*ram), double(*ram) / kGib);
    else
        t += " (RAM total unreadable, so the primary term cannot fire)";
    // Without a swap area there is nothing to take a share of.
    if (s.total > 0)
        t += fmt::format(", {}% of a {:.1f} GiB swap area", double(s.used) * 100.0 / double(s.total),
                         double(s.total) / kGib);
    return t;
}

// Keeps the worst level seen, so a later, milder reading cannot lower the verdict. This needs the
// values of PressureLevel to be declared in order of severity.
void raise_to(PressureLevel& level, PressureLevel to) {
    if (to > level) level = to;
}

}  // namespace

std::string_view pressure_level_name(PressureLevel level) {
    // There is no default label, so a compiler that checks switches can point out an enumerator
    // added later.
    switch (level) {
        case PressureLevel::Clear: return "CLEAR";
        case PressureLevel::Tight: return "TIGHT";
        case PressureLevel::Saturated: return "SATURATED";
        case PressureLevel::Unknown: break;
    }
    return "UNKNOWN";
}

std::string_view pressure_headline(PressureLevel level) {
    switch (level) {
        case PressureLevel::Clear: return "safe to start heavy work";
        case PressureLevel::Tight: return "start only light work — a full build/suite will hurt";
        case PressureLevel::Saturated: return "do NOT start heavy work here";
        case PressureLevel::Unknown: break;
    }
    return "cannot tell — treat as UNSAFE until something here reads";
}

// Unknown answers false like Saturated, so a box that could not be read is not given heavy work.
// Tight still answers true; the headline carries its warning.
bool pressure_safe_to_start_heavy_work(PressureLevel level) {
    return level == PressureLevel::Clear || level == PressureLevel::Tight;
}

// Pairs a key of the cache file with its environment variable. A new pair also needs a branch in
// threshold_set, which otherwise ignores the key. The views point at string literals, so they stay
// valid for the whole run.
const std::vector<std::pair<std::string_view, std::string_view>>& pressure_knobs() {
    static const std::vector<std::pair<std::string_view, std::string_view>> knobs = {
        {"swapPctTight", "TARN_PRESSURE_SWAP_PCT_TIGHT"},
        {"swapPctStop", "TARN_PRESSURE_SWAP_PCT_STOP"},
        {"swapUsedPctOfRamTight", "TARN_PRESSURE_SWAP_RAM_PCT_TIGHT"},
        {"swapUsedPctOfRamStop", "TARN_PRESSURE_SWAP_RAM_PCT_STOP"},
        {"swapFloorGib", "TARN_PRESSURE_SWAP_FLOOR_GIB"},
        {"freeGibTight", "TARN_PRESSURE_FREE_GIB_TIGHT"},
        {"freeGibStop", "TARN_PRESSURE_FREE_GIB_STOP"},
        {"gatesTight", "TARN_PRESSURE_GATES_TIGHT"},
        {"gatesStop", "TARN_PRESSURE_GATES_STOP"},
    };
    return knobs;
}

fs::path pressure_thresholds_path(const fs::path& home) { return home / "pressure-thresholds.json"; }

// Starts from the built-in values, lays the cache over them and then the overrides, field by
// field. With a cache that sets freeGibStop to 5 and gatesStop to 4 and an override of 8 for the
// gates, the result has 5 and 8, and every other field keeps its default. Bad input adds a note
// and leaves the value reached so far.
PressureThresholds pressure_thresholds_load(std::optional<std::string> cache_text, uint64_t cache_age_secs,
                                            const std::vector<std::pair<std::string, std::string>>& overrides) {
    PressureThresholds t;
    if (cache_text) {
        auto parsed = json_parse(*cache_text);
        if (!parsed) {
            t.notes.push_back(fmt::format(
                "the central thresholds cache is unreadable ({}) — using built-in defaults, which is not a failure",
                parsed.error().message));
        } else {
            bool took = false;
            if (parsed->is_object())
                for (const auto& [key, _] : pressure_knobs())
                    if (auto v = parsed->find(key); v != parsed->end() && v->is_number())
                        took = threshold_set(t, key, v->get<double>()) || took;
            // One field taken is enough to name the cache as the source. Valid JSON that is no
            // object, or holds no number under a known key, ends in the note instead.
            if (took)
                t.source = ThresholdSource::Central;
            else
                t.notes.emplace_back("the central thresholds cache parsed but set NO field — using built-in defaults");
        }
    }
    for (const auto& [name, value] : overrides) {
        auto v = parse_decimal(trim(value));
        if (!v) {
            t.notes.push_back(fmt::format("{}={} is not a number — ignored", name, value));
            continue;
        }
        auto knob = std::ranges::find_if(pressure_knobs(), [&](const auto& k) { return k.second == name; });
        if (knob == pressure_knobs().end()) {
            t.notes.push_back(fmt::format("{} is not a pressure knob — ignored", name));
            continue;
        }
        threshold_set(t, knob->first, *v);
        // One accepted override makes the environment the reported source, even where other fields
        // still come from the cache or the defaults.
        t.source = ThresholdSource::Environment;
    }
    t.cache_age_secs = cache_age_secs;
    return t;
}

// The age appears only for the central source; the other two ignore it.
std::string threshold_source_text(ThresholdSource source, uint64_t cache_age_secs) {
    switch (source) {
        case ThresholdSource::Central: return fmt::format("central, cached {} ago", age_compact(cache_age_secs));
        case ThresholdSource::Environment: return "TARN_PRESSURE_* in this environment";
        case ThresholdSource::Defaults: break;
    }
    return "built-in defaults (no central cache on this machine yet)";
}

// Swap and RAM are recorded separately, so one can be missing while the other is still judged.
// With no text at all both get an explanation, because pressure_judge shows `unreadable` as the
// reasons for an Unknown verdict.
void pressure_read_memory(PressureReading& r, const Result<std::string>& meminfo) {
    if (!meminfo) {
        r.unreadable.push_back(fmt::format("swap: /proc/meminfo: {}", meminfo.error().message));
        r.unreadable.push_back(fmt::format("RAM total: /proc/meminfo: {}", meminfo.error().message));
        return;
    }
    auto swap_total = meminfo_bytes(*meminfo, "SwapTotal");
    auto swap_free = meminfo_bytes(*meminfo, "SwapFree");
    if (!swap_total || !swap_free)
        r.unreadable.emplace_back("swap: /proc/meminfo: no SwapTotal and SwapFree readings");
    else  // A box without swap reads as 0 of 0: nothing can be paged, so nothing is waiting on the pager.
        r.swap = SwapUse{*swap_total, *swap_total > *swap_free ? *swap_total - *swap_free : 0};
    auto ram = meminfo_bytes(*meminfo, "MemTotal");
    if (!ram)
        r.unreadable.emplace_back("RAM total: /proc/meminfo: no MemTotal reading");
    else if (*ram == 0)
        r.unreadable.emplace_back("RAM total: /proc/meminfo reported 0 bytes of RAM");
    else
        r.ram_bytes = *ram;
}

// Finds the directory a build would write to, then measures the volume behind it. The returned
// path is the target itself even when an ancestor or a link's destination was measured, so
// messages name the place the user knows.
TargetSpace build_target_space(const fs::path& probe_path, const std::string& cargo_target_dir) {
    const fs::path norm = normalise(probe_path);
    fs::path target = norm;
    std::error_code ec;
    // Climbs to the nearest Cargo.toml: from /w/app/src it tries /w/app/src, then /w/app, and on a
    // hit there picks /w/app/target unless cargo_target_dir is set. Without any manifest the
    // probed path itself stays the target. The root is its own parent, which ends the climb; a
    // relative path ends at the empty one, standing for the working directory.
    for (fs::path dir = norm;; dir = dir.parent_path()) {
        if (fs::exists(dir.empty() ? fs::path("Cargo.toml") : dir / "Cargo.toml", ec)) {
            target = !cargo_target_dir.empty() ? normalise(cargo_target_dir) : dir / "target";
            break;
        }
        if (dir.empty() || dir == dir.parent_path()) break;
    }
    const fs::file_status st = fs::symlink_status(target, ec);
    fs::path chosen = target;
    // Tested before `ec`, because symlink_status may set the error code for a merely absent path
    // too. A target not built yet is normal: the closest existing ancestor is measured in its
    // place.
    if (st.type() == fs::file_type::not_found) {
        fs::path up = target.parent_path();
        for (;; up = up.parent_path()) {
            if (!up.empty() && fs::exists(up, ec)) break;
            if (up.empty() || up == up.parent_path()) {
                up.clear();
                break;
            }
        }
        if (up.empty()) return {target, failf("{}: no existing ancestor to measure", target.string())};
        fs::path canon = fs::canonical(up, ec);
        // If the ancestor cannot be made canonical, it is measured under the name it was found by.
        chosen = ec ? up : canon;
    } else if (ec) {
        return {target, failf("{}: {}", target.string(), ec.message())};
    } else if (st.type() == fs::file_type::symlink) {
        // The link is resolved because its destination may lie on another volume, and that one
        // receives the build. A dangling link is an error; it does not fall back to the ancestor
        // search.
        chosen = fs::canonical(target, ec);
        if (ec) return {target, failf("{} is a symlink that does not resolve: {}", target.string(), ec.message())};
    }
    return {target, measure(chosen)};
}

// Puts each reading into `reasons` when it crosses a threshold and into `fine` when it does not,
// and keeps the worst level. Both lists are cleared first, so judging the same object again does
// not double them. The stop threshold is tested before the tight one, and a value equal to a
// threshold counts as crossing it.
void pressure_judge(PressureReading& r) {
    const PressureThresholds& t = r.thresholds;
    PressureLevel level = PressureLevel::Clear;
    r.reasons.clear();
    r.fine.clear();
    if (r.swap) {
        const std::string text = swap_text(*r.swap, r.ram_bytes);
        const double used = double(r.swap->used);
        if (r.ram_bytes) {
            // With 6 GiB of swap used on 16 GiB of RAM the share is 37.5%: thresholds of 25 and 50
            // would make that Tight, and 30 and 35 Saturated.
            const double pct_ram = used * 100.0 / double(*r.ram_bytes);
            if (pct_ram >= t.swapUsedPctOfRamStop) {
                raise_to(level, PressureLevel::Saturated);
                r.reasons.push_back(
                    fmt::format("{} ≥ {}% of RAM — every fork waits on the pager", text, t.swapUsedPctOfRamStop));
            } else if (pct_ram >= t.swapUsedPctOfRamTight) {
                raise_to(level, PressureLevel::Tight);
                r.reasons.push_back(fmt::format("{} ≥ {}% of RAM", text, t.swapUsedPctOfRamTight));
            } else {
                r.fine.push_back(text);
            }
        } else {
            // A box without swap has a total of 0, which must not become a divisor.
            const double pct = r.swap->total ? used * 100.0 / double(r.swap->total) : 0.0;
            // Without a RAM total the share of the swap area decides, and it raises the level to
            // Tight at most; swapPctStop only changes which threshold the text quotes. The floor
            // keeps small areas quiet: under a 2 GiB floor, 1 GiB used of a 1 GiB area is 100% and
            // still fine.
            if (r.swap->total && r.swap->used >= t.swapFloorGib && pct >= t.swapPctTight) {
                raise_to(level, PressureLevel::Tight);
                r.reasons.push_back(fmt::format(
                    "{} ≥ {}% of the set — the only memory reading available, and the set is one macOS resizes, so "
                    "this cannot refuse work by itself (#0673)",
                    text, pct >= t.swapPctStop ? t.swapPctStop : t.swapPctTight));
            } else {
                r.fine.push_back(text);
            }
        }
    }
    if (r.free_bytes) {
        const double gib = double(*r.free_bytes) / kGib;
        const std::string text = fmt::format("{:.1f} GiB free on {}", gib, r.probe_path.string());
        // Here less is worse, so the comparisons run the other way from those for swap and gates.
        if (gib <= t.freeGibStop) {
            raise_to(level, PressureLevel::Saturated);
            r.reasons.push_back(
                fmt::format("{} ≤ {} GiB — a full suite writes several GiB to target/", text, t.freeGibStop));
        } else if (gib <= t.freeGibTight) {
            raise_to(level, PressureLevel::Tight);
            r.reasons.push_back(fmt::format("{} ≤ {} GiB", text, t.freeGibTight));
        } else {
            r.fine.push_back(text);
        }
    }
    // The gate count is judged in every case; a slot directory that could not be listed counts as
    // 0 gates and does not lead to Unknown.
    const uint64_t n = r.gates.size();
    const std::string gates = fmt::format("{} gate(s) holding a token", n);
    if (n >= t.gatesStop) {
        raise_to(level, PressureLevel::Saturated);
        r.reasons.push_back(fmt::format("{} ≥ {} — the lease is being bypassed", gates, t.gatesStop));
    } else if (n >= t.gatesTight) {
        raise_to(level, PressureLevel::Tight);
        r.reasons.push_back(fmt::format("{} ≥ {}", gates, t.gatesTight));
    } else {
        r.fine.push_back(gates);
    }
    // A missing reading matters only when nothing else raised the level: a full disk stays
    // Saturated even if swap could not be read. At Clear `reasons` is still empty, so the
    // assignment loses nothing.
    if (level == PressureLevel::Clear && (!r.swap || !r.ram_bytes || !r.free_bytes)) {
        level = PressureLevel::Unknown;
        r.reasons = r.unreadable;
    }
    r.level = level;
}

// Starts the measurement at once, so the caller can do other work before wait(). The environment
// is read here, on the calling thread, and the new thread gets its own copies of the path and
// text, since it may outlive this object.
TargetSpaceProbe::TargetSpaceProbe(const fs::path& probe_path)
    : probe_path_(probe_path), started_at_(std::chrono::steady_clock::now()) {
    const char* ctd = std::getenv("CARGO_TARGET_DIR");
    const std::string cargo_target_dir = ctd ? ctd : "";
    // The thread shares ownership of the promise and can still deliver after nobody waits any
    // more. A future taken from a promise, unlike one from std::async, does not block in its
    // destructor, so a hung volume cannot hold up the caller there.
    auto answer = std::make_shared<std::promise<TargetSpace>>();
    std::future<TargetSpace> pending = answer->get_future();
    try {
        std::thread([answer, probe_path, cargo_target_dir] {
            answer->set_value(build_target_space(probe_path, cargo_target_dir));
        }).detach();
        pending_ = std::move(pending);
    } catch (const std::system_error&) {
    }
}

// Hands the result out once: a second call after success answers nothing. After a time-out the
// future is kept, so a later call can still pick up an answer that has arrived since.
std::optional<TargetSpace> TargetSpaceProbe::wait() {
    if (!pending_ || pending_->wait_until(started_at_ + kTargetWait) != std::future_status::ready) return std::nullopt;
    TargetSpace space = pending_->get();
    pending_.reset();
    return space;
}

PressureReading memory_pressure_probe(const fs::path& probe_path, const fs::path& home, uint64_t now_secs,
                                      const std::vector<LeaseHolder>* gates) {
    // Nothing runs between this start and the other overload, so this form may block for nearly
    // the full wait on a slow volume.
    TargetSpaceProbe space(probe_path);
    return memory_pressure_probe(space, home, now_secs, gates);
}

PressureReading memory_pressure_probe(TargetSpaceProbe& probe, const fs::path& home, uint64_t now_secs,
                                      const std::vector<LeaseHolder>* gates) {
    PressureReading r;
    auto meminfo = plat::read_private_file("/proc/meminfo");
    // Three outcomes become two: a read error keeps its own message, a missing file becomes an
    // error saying so, and text passes through.
    pressure_read_memory(r, !meminfo ? Result<std::string>(fail(meminfo.error()))
                            : *meminfo ? Result<std::string>(std::move(**meminfo))
                                       : Result<std::string>(fail("it does not exist")));

    if (std::optional<TargetSpace> space = probe.wait()) {
        r.probe_path = std::move(space->target);
        if (space->free_bytes)
            r.free_bytes = *space->free_bytes;
        else
            r.unreadable.push_back(fmt::format("free space: {}", space->free_bytes.error().message));
    } else {
        // The target is unknown at this point, since finding it is part of the work that did not
        // finish; the probed path stands in for it in the message.
        r.probe_path = normalise(probe.probe_path());
        r.unreadable.push_back(fmt::format(
            "free space: the build target under {} did not answer in {} ms — the device holding it is not responding",
            r.probe_path.string(), kTargetWait.count()));
    }

    // A list passed in is copied, which saves reading the slots again and leaves the caller's list
    // untouched.
    r.gates = gates ? *gates : gate_lease_queue_read(gate_slots_dir());

    const fs::path cache = pressure_thresholds_path(home);
    std::optional<std::string> cache_text = read_text(cache);
    uint64_t age = 0;
    struct stat st {};
    // A cache dated later than `now_secs`, or one whose status cannot be read, gets age 0; the
    // subtraction would otherwise wrap to a huge number.
    if (cache_text && ::stat(cache.c_str(), &st) == 0 && st.st_mtime >= 0 && uint64_t(st.st_mtime) <= now_secs)
        age = now_secs - uint64_t(st.st_mtime);
    std::vector<std::pair<std::string, std::string>> overrides;
    for (const auto& [_, var] : pressure_knobs()) {
        const std::string name(var);
        // A variable set to the empty string counts as unset and gives no note.
        if (const char* v = std::getenv(name.c_str()); v && *v) overrides.emplace_back(name, v);
    }
    r.thresholds = pressure_thresholds_load(std::move(cache_text), age, overrides);
    r.threshold_source = r.thresholds.source;
    r.cache_age_secs = r.thresholds.cache_age_secs;
    r.notes = r.thresholds.notes;
    // Must come after the thresholds, gates and readings are in place, as it derives the level and
    // both lists from them.
    pressure_judge(r);
    return r;
}

std::string pressure_verdict_line(const PressureReading& r) {
    // As soon as there is a reason the fine readings are left out, so the line shows only what
    // drove the verdict. Two reasons read "SATURATED — do NOT start heavy work here (first ·
    // second)".
    const std::vector<std::string>& items = r.reasons.empty() ? r.fine : r.reasons;
    std::string joined;
    for (const std::string& s : items) {
        if (!joined.empty()) joined += " · ";
        joined += s;
    }
    // A judged reading has at least its gate count in one of the lists, so this form without
    // brackets serves one that has not been through pressure_judge.
    if (joined.empty()) return fmt::format("{} — {}", pressure_level_name(r.level), pressure_headline(r.level));
    return fmt::format("{} — {} ({})", pressure_level_name(r.level), pressure_headline(r.level), joined);
}

}  // namespace tarn
