/*
 * Compares what the engine and the kernel report about a started container with what was planned
 * for it, and refuses on any difference. sandbox_attest_container drives it: it polls the engine's
 * inspect answer, ties the reported pid to the container through /proc, looks at the relay pair
 * when there is one, and hands the answer to sandbox_attest. Each check adds to a list of
 * mismatches instead of stopping, so one refusal names them together. Values are compared as text,
 * and a missing or mistyped JSON member reads as a plain default such as "false", "0" or an empty
 * text. The approved mount objects come from sandbox_mount_object, which has to run before the
 * comparison.
 */
#include "sandbox/run/attest.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include <charconv>
#include <cmath>
#include <limits>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "base/runtime.hpp"
#include "base/text.hpp"
#include "sandbox/docker.hpp"
#include "sandbox/egress/proxyconf.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "session/life/sandboxsweep.hpp"

namespace tarn::hosting {

namespace fs = std::filesystem;

namespace {

// The status file of a process is a few kilobytes.
constexpr size_t kAttestStatusMax = 64 * 1024;

// std::from_chars takes no leading plus sign, so one is removed here. The whole text must be used
// up: "+1.5" gives 1.5, while "1.5x" and an empty text give nothing.
std::optional<double> attest_parse_f64(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    double value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

// Returns a reference into `j`, or to one shared null value when `j` is no object or lacks the
// key. Lookups can therefore be chained through absent levels without a check at each one. `j`
// must outlive the result.
const Json& attest_member(const Json& j, std::string_view key) {
    static const Json null_value;
    if (!j.is_object()) return null_value;
    auto it = j.find(std::string(key));
    return it == j.end() ? null_value : *it;
}

// Only a real JSON true reads as "true". An absent member reads as "false", so a check that plans
// "true" fails when the engine does not report the setting.
std::string attest_bool(const Json& j, std::string_view key) {
    const Json& m = attest_member(j, key);
    return m.is_boolean() && m.get<bool>() ? "true" : "false";
}

std::string attest_text(const Json& j, std::string_view key) {
    const Json& m = attest_member(j, key);
    return m.is_string() ? m.get<std::string>() : std::string();
}

// Renders a number as a signed 64-bit integer, clamped at both ends, so an unsigned value above
// INT64_MAX reads as INT64_MAX. Anything that is not a number reads as "0", which differs from any
// non-zero limit that was planned.
std::string attest_signed(const Json& j, std::string_view key) {
    const Json& m = attest_member(j, key);
    if (m.is_number_unsigned()) return std::to_string(m.get<uint64_t>() > uint64_t(INT64_MAX) ? INT64_MAX : int64_t(m.get<uint64_t>()));
    if (m.is_number_integer()) return std::to_string(m.get<int64_t>());
    if (m.is_number_float()) {
        const double d = m.get<double>();
        if (std::isnan(d)) return "0";
        // The constant is 2^63, the first double beyond the range. Converting it or anything
        // larger to int64_t would be undefined, so the clamp must come before the cast.
        if (d >= 9.2233720368547758e18) return std::to_string(INT64_MAX);
        if (d <= -9.2233720368547758e18) return std::to_string(INT64_MIN);
        return std::to_string(int64_t(d));
    }
    return "0";
}

std::vector<std::string> attest_texts(const Json& list) {
    std::vector<std::string> out;
    if (!list.is_array()) return out;
    for (const auto& item : list)
        if (item.is_string()) out.push_back(item.get<std::string>());
    return out;
}

// A path that cannot be resolved, for instance because it does not exist, is kept as its own text,
// so the comparison still has something to show.
fs::path attest_canonical(const std::string& path) {
    std::error_code ec;
    fs::path c = fs::canonical(path, ec);
    return ec ? fs::path(path) : c;
}

void attest_compare(std::vector<AttestMismatch>& out, std::string field, std::string planned, std::string observed) {
    if (planned != observed) out.push_back({std::move(field), std::move(planned), std::move(observed)});
}

// The image as the runtime names it: podman qualifies a local image with "localhost/" and a
// Docker Hub one with "docker.io/library/".
std::string attest_observed_image(const std::string& planned, const std::string& observed) {
    // The match is on the whole name: planned "alpine:3" accepts "docker.io/library/alpine:3", but
    // "example/alpine:3" is returned as observed and becomes a mismatch.
    for (std::string_view prefix : {"", "localhost/", "docker.io/library/"})
        if (observed == std::string(prefix) + planned) return planned;
    return observed;
}

// Works in two passes: first each planned mount is looked up by its place in the container and its
// mode and source compared, then the reported mounts are searched for places nobody planned. An
// answer without a mount list counts as an empty one, so the planned mounts are then reported as
// absent.
void attest_mounts(std::vector<AttestMismatch>& out, const std::vector<SandboxMount>& planned, const Json& inspected) {
    static const Json empty = Json::array();
    const Json& mounts = inspected.is_array() ? inspected : empty;
    for (const auto& plan : planned) {
        const Json* found = nullptr;
        for (const auto& m : mounts)
            if (attest_text(m, "Destination") == plan.container) {
                found = &m;
                break;
            }
        if (!found) {
            attest_compare(out, fmt::format("Mounts[{}]", plan.container), fmt::format("{} ({})", plan.host, plan.ro ? "ro" : "rw"),
                           "absent");
            continue;
        }
        const Json& rw = attest_member(*found, "RW");
        // Only an explicit `RW` of false counts as read-only. A mount that was planned read-only
        // therefore fails when the engine leaves the member out.
        const bool observed_ro = rw.is_boolean() && !rw.get<bool>();
        attest_compare(out, fmt::format("Mounts[{}].ro", plan.container), plan.ro ? "true" : "false",
                       observed_ro ? "true" : "false");
        // The source the engine reports is taken as it stands: resolved again now, a path flipped
        // back since the start would read as the planned one.
        const std::string source = attest_text(*found, "Source");
        // The reported source may be the planned text or its resolved form. If /home/a/ws is a
        // link to /data/ws, both spellings pass and /data/other is reported. Only the planned side
        // is resolved.
        attest_compare(out, fmt::format("Mounts[{}].source", plan.container), attest_canonical(plan.host).string(),
                       source == plan.host ? attest_canonical(plan.host).string() : source);
    }
    // The other direction: a mount at an unplanned place is a mismatch even when everything
    // planned is there.
    for (const auto& m : mounts) {
        const std::string dest = attest_text(m, "Destination");
        bool planned_dest = false;
        for (const auto& plan : planned) planned_dest = planned_dest || plan.container == dest;
        if (planned_dest) continue;
        const Json& source = attest_member(m, "Source");
        attest_compare(out, fmt::format("Mounts[{}]", dest), "absent", source.is_string() ? source.get<std::string>() : "?");
    }
}

SandboxError attest_refusal(std::string message) {
    return SandboxError{SandboxError::Kind::attestation_failed, std::move(message), {}, {}};
}


// The first element of a `docker inspect` of `name`, or null when there is none.
asio::awaitable<Result<Json>> attest_inspect_one(std::vector<std::string> args) {
    // A failed command, an answer that is no list and an empty list all become null. attest_relay
    // then reads its defaults from that null and reports a relay that is not there as not running,
    // so absence ends in a refusal.
    auto answer = co_await docker_json(std::move(args));
    if (!answer) co_return fail(answer.error());
    co_return *answer && (*answer)->is_array() && !(*answer)->empty() ? (**answer)[0] : Json(nullptr);
}

// What the relay layout promises, read back: the relay runs with no network at all and sees only
// its configuration and the sidecar's socket folder (read-only); the sidecar serves that folder.
// Each difference is prefixed with the container it was found on.
void attest_relay(std::vector<AttestMismatch>& out, const std::string& relay, const Json& inspected,
                  const std::string& sidecar, const Json& sidecar_inspected, const fs::path& socket_dir,
                  const fs::path& relay_config) {
    const std::string at = fmt::format("Relay[{}].", relay);
    attest_compare(out, at + "State.Running", "true", attest_bool(attest_member(inspected, "State"), "Running"));
    attest_compare(out, at + "HostConfig.NetworkMode", "none",
                   attest_text(attest_member(inspected, "HostConfig"), "NetworkMode"));
    // The network mode alone is not relied on: a network joined separately shows up in this list.
    // The "none" entry is left out, so a relay without a network compares equal to "[]".
    std::vector<std::string> attached;
    if (const Json& nets = attest_member(attest_member(inspected, "NetworkSettings"), "Networks"); nets.is_object())
        for (const auto& [name, _] : nets.items())
            if (name != "none") attached.push_back(name);
    attest_compare(out, at + "Networks", "[]", attest_text_list(attached));
    const std::string mount(kSandboxProxySocketMount);
    // Collected in a list of its own, because attest_mounts names its fields without a container
    // and each one needs the relay's prefix before it joins the others.
    std::vector<AttestMismatch> mounts;
    attest_mounts(mounts, {{relay_config.string(), "/etc/nginx/nginx.conf", true}, {socket_dir.string(), mount, true}},
                  attest_member(inspected, "Mounts"));
    for (auto& m : mounts) out.push_back({at + m.field, std::move(m.planned), std::move(m.observed)});
    // Stays "absent" when the sidecar has no mount at this place, which cannot equal the socket
    // folder's absolute path. Both sides are resolved, so a link and its target read the same.
    std::string served = "absent";
    if (const Json& list = attest_member(sidecar_inspected, "Mounts"); list.is_array())
        for (const auto& m : list)
            if (attest_text(m, "Destination") == mount) served = attest_canonical(attest_text(m, "Source")).string();
    attest_compare(out, fmt::format("Sidecar[{}].Mounts[{}].source", sidecar, mount), attest_canonical(socket_dir.string()).string(),
                   served);
}

}  // namespace

// Has three outcomes: an error when the command could not be run or printed something that is no
// JSON, an empty optional when it ran and exited with a failure, and the parsed value otherwise.
// Callers read the empty optional as "no such object", not as a broken engine.
asio::awaitable<Result<std::optional<Json>>> docker_json(std::vector<std::string> args) {
    std::string shown;
    // The command text has to be built before `args` is moved into the call, since the errors
    // below still quote it.
    for (const auto& a : args) shown += (shown.empty() ? "" : " ") + a;
    auto run = co_await docker_output(std::move(args));
    if (!run) {
        // A timeout goes back unchanged; other errors gain the command line and keep their
        // os_code, so a caller can still tell them apart by number.
        if (run.error().os_code == ETIMEDOUT) co_return fail(run.error());
        co_return fail(Error(fmt::format("docker {}: {}", shown, run.error().message), run.error().os_code));
    }
    if (!run->success) co_return std::optional<Json>{};
    auto parsed = json_parse(run->out);
    if (!parsed) co_return fail(fmt::format("docker {}: unparseable output ({})", shown, parsed.error().message));
    co_return std::optional<Json>{std::move(*parsed)};
}

// Reads a size with an optional one-letter suffix in powers of 1024, in either case: "512m" is 512
// * 1048576 = 536870912 and "1.5g" is 1610612736. Nothing is returned for text that is no number,
// and sandbox_attest then compares no memory limit.
std::optional<uint64_t> sandbox_memory_bytes(std::string_view text) {
    std::string t = to_lower_ascii(trim(text));
    if (t.empty()) return std::nullopt;
    double factor = 1;
    switch (t.back()) {
        case 'b': factor = 1; break;
        case 'k': factor = 1024.0; break;
        case 'm': factor = 1048576.0; break;
        case 'g': factor = 1073741824.0; break;
        // Zero marks "no suffix": the last character then belongs to the number and must not be
        // cut off. For "1024" the factor goes back to 1 and all four digits are parsed.
        default: factor = 0; break;
    }
    if (factor != 0) t.pop_back();
    else factor = 1;
    auto number = attest_parse_f64(trim(t));
    if (!number) return std::nullopt;
    const double bytes = *number * factor;
    // Negative and NaN results become 0, because converting them to an unsigned integer is not
    // defined for values out of range. The upper clamp below serves the same purpose.
    if (std::isnan(bytes) || bytes <= 0) return 0;
    if (bytes >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max();
    return uint64_t(bytes);
}

// Turns a CPU count into billionths of a CPU, the unit of the engine's `NanoCpus`: "1.5" becomes
// 1500000000. The result is clamped before the cast, as an out-of-range conversion would be
// undefined.
std::optional<int64_t> sandbox_nano_cpus(std::string_view text) {
    auto number = attest_parse_f64(text);
    if (!number) return std::nullopt;
    const double nanos = *number * 1e9;
    if (std::isnan(nanos)) return 0;
    if (nanos >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
    if (nanos <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
    return int64_t(nanos);
}

// Writes the list as quoted words, with quotes and backslashes escaped, so that two different
// lists cannot give the same text. The words a and b become ["a", "b"], while the single word "a,
// b" stays one quoted item.
std::string attest_text_list(const std::vector<std::string>& items) {
    std::string out = "[";
    for (size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        out += '"';
        for (char c : items[i]) {
            if (c == '"' || c == '\\') out += '\\';
            out += c;
        }
        out += '"';
    }
    return out + "]";
}

// Reads the capability bounding set, a hexadecimal mask, from a /proc status text. Sixteen zeros
// give 0, meaning no capability is left. A missing or unreadable line gives nothing, which
// sandbox_attest does not take for an empty set.
std::optional<uint64_t> proc_status_cap_bounding(std::string_view status) {
    for (const auto& line : split(status, '\n')) {
        std::string_view l = line;
        if (!l.starts_with("CapBnd:")) continue;
        const std::string_view hex = trim(l.substr(7));
        uint64_t value = 0;
        auto [end, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), value, 16);
        if (ec != std::errc{} || end != hex.data() + hex.size() || hex.empty()) return std::nullopt;
        return value;
    }
    return std::nullopt;
}

std::optional<uint32_t> proc_status_uid(std::string_view status) {
    for (const auto& line : split(status, '\n')) {
        std::string_view l = line;
        if (!l.starts_with("Uid:")) continue;
        // The kernel lists the real, effective, saved and filesystem ids in this order; only the
        // first, the real one, is used.
        const auto words = split_whitespace(l.substr(4));
        if (words.empty()) return std::nullopt;
        uint32_t value = 0;
        const std::string& real = words.front();
        auto [end, ec] = std::from_chars(real.data(), real.data() + real.size(), value);
        if (ec != std::errc{} || end != real.data() + real.size()) return std::nullopt;
        return value;
    }
    return std::nullopt;
}

// The id may stand anywhere in a line, because its surroundings differ between cgroup drivers:
// "0::/docker/<id>" and "0::/system.slice/docker-<id>.scope" both match.
bool proc_cgroup_names_container(std::string_view cgroup, std::string_view container_id) {
    // A short or empty id could match by chance; the runtimes report the full 64 digits.
    if (container_id.size() < 32) return false;
    for (const auto& line : split(cgroup, '\n'))
        if (line.find(container_id) != std::string::npos) return true;
    return false;
}

// Gives the device and inode of the object behind `host`, which sandbox_mount_objects_check later
// compares with what the container sees. Only the numbers are kept; the descriptors are closed on
// return.
Result<SandboxMountObject> sandbox_mount_object(const std::string& host, const std::string& container) {
    // Component by component from the root, no link followed anywhere on the way: the object is
    // the one this very text names, not whatever a link swapped in while it was being approved.
    const fs::path path(host);
    if (!path.is_absolute()) return failf("{}: not an absolute path", host);
    plat::UniqueFd at(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (at.get() < 0) return fail(Error::from_errno().context("/"));
    for (const auto& part : path.relative_path()) {
        // A path ending in a slash yields an empty last component, which names nothing new.
        if (part.empty()) continue;
        if (part == "." || part == "..") return failf("{}: not a canonical path", host);
        // With O_PATH and O_NOFOLLOW together, a link is opened as itself instead of failing, so
        // the fstat below can recognise it and name the component. O_PATH also needs no read
        // permission on the object.
        plat::UniqueFd next(::openat(at.get(), part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (next.get() < 0) return fail(Error::from_errno().context(host));
        struct stat st{};
        if (::fstat(next.get(), &st) != 0) return fail(Error::from_errno().context(host));
        if (S_ISLNK(st.st_mode))
            return failf("{}: `{}` became a link after the path was resolved (a link is not followed)", host,
                         part.string());
        // The next lookup starts from this open object, so renaming a folder already passed cannot
        // redirect the rest of the walk. The parent's descriptor is closed by the move.
        at = std::move(next);
    }
    struct stat st{};
    if (::fstat(at.get(), &st) != 0) return fail(Error::from_errno().context(host));
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) return failf("{}: neither a folder nor a file", host);
    return SandboxMountObject{container, host, uint64_t(st.st_dev), uint64_t(st.st_ino)};
}

// `root` is the container's file system as seen from the host. An approved object matches only
// when device and inode are both equal; a target that cannot be examined is a mismatch, not a
// skip.
std::vector<AttestMismatch> sandbox_mount_objects_check(const fs::path& root, const std::vector<SandboxMountObject>& approved) {
    std::vector<AttestMismatch> out;
    for (const auto& one : approved) {
        const std::string field = fmt::format("Mounts[{}].object", one.container);
        const std::string planned = fmt::format("{} (device {}, inode {})", one.host, one.dev, one.ino);
        // The target as the container's own root resolves it; a link there is not followed.
        const fs::path inside = root / fs::path(one.container).relative_path();
        struct stat st{};
        if (::lstat(inside.c_str(), &st) != 0) {
            out.push_back({field, planned, fmt::format("not to be looked at ({})", Error::from_errno().message)});
            continue;
        }
        // On a match the observed text is built from the same host path and numbers as the planned
        // one, so nothing is added. With device 2049 and inode 77 approved but inode 91 found, it
        // reads "another object (device 2049, inode 91)".
        attest_compare(out, field, planned,
                       fmt::format("{} (device {}, inode {})", st.st_dev == one.dev && st.st_ino == one.ino ? one.host : "another object",
                                   uint64_t(st.st_dev), uint64_t(st.st_ino)));
    }
    return out;
}

// Judges one inspect answer without asking the engine anything. An empty result means that no
// compared setting differs. `cap_bounding` and `relay_id` are evidence gathered by the caller and
// may be absent or empty; then the engine's answer has to match without them.
std::vector<AttestMismatch> sandbox_attest(const SandboxSpec& sandbox, std::string_view container, const fs::path& workspace,
                                           const fs::path& home, const Json& inspected, std::optional<uint64_t> cap_bounding,
                                           std::string_view relay_id) {
    std::vector<AttestMismatch> out;
    const Json& state = attest_member(inspected, "State");
    const Json& config = attest_member(inspected, "Config");
    const Json& host = attest_member(inspected, "HostConfig");

    attest_compare(out, "State.Running", "true", attest_bool(state, "Running"));
    attest_compare(out, "Config.Image", sandbox.image, attest_observed_image(sandbox.image, attest_text(config, "Image")));
    attest_compare(out, "Config.User", sandbox_container_user(sandbox), attest_text(config, "User"));
    attest_compare(out, "HostConfig.ReadonlyRootfs", "true", attest_bool(host, "ReadonlyRootfs"));
    if (sandbox.hold) {
        // Held, nothing of the image may run before the release: the holder must be what starts.
        const Json& entry = attest_member(config, "Entrypoint");
        // An entrypoint may be reported as one string or as a list; both become a list, which must
        // hold the holder's path and nothing else.
        const std::vector<std::string> seen = entry.is_string() ? std::vector<std::string>{entry.get<std::string>()}
                                                                : attest_texts(entry);
        attest_compare(out, "Config.Entrypoint", attest_text_list({std::string(kSandboxHoldTarget)}), attest_text_list(seen));
    }

    const auto cap_drop = attest_texts(attest_member(host, "CapDrop"));
    // Either proof is enough: the kernel's bounding set being zero, or "ALL" in the engine's list.
    // The first covers an engine that lists the dropped capabilities one by one. An unknown
    // bounding set does not compare equal to 0.
    bool all_dropped = cap_bounding == uint64_t{0};
    for (const auto& cap : cap_drop) all_dropped = all_dropped || to_lower_ascii(cap) == "all";
    attest_compare(out, "HostConfig.CapDrop", "ALL", all_dropped ? "ALL" : attest_text_list(cap_drop));

    const auto security = attest_texts(attest_member(host, "SecurityOpt"));
    bool no_new = false;
    for (const auto& opt : security) no_new = no_new || opt.find("no-new-privileges") != std::string::npos;
    attest_compare(out, "HostConfig.SecurityOpt", "no-new-privileges", no_new ? "no-new-privileges" : attest_text_list(security));

    std::vector<std::string> tmpfs_keys;
    if (const Json& tmpfs = attest_member(host, "Tmpfs"); tmpfs.is_object())
        for (const auto& [key, _] : tmpfs.items()) tmpfs_keys.push_back(key);
    bool has_tmp = false;
    for (const auto& key : tmpfs_keys) has_tmp = has_tmp || key == "/tmp";
    attest_compare(out, "HostConfig.Tmpfs", "/tmp", has_tmp ? "/tmp" : attest_text_list(tmpfs_keys));

    // Limits the plan leaves unset are not compared, so an engine default there is no mismatch.
    if (sandbox.pidsLimit) attest_compare(out, "HostConfig.PidsLimit", std::to_string(*sandbox.pidsLimit), attest_signed(host, "PidsLimit"));
    if (auto bytes = sandbox_memory_bytes(sandbox.memory))
        attest_compare(out, "HostConfig.Memory", std::to_string(*bytes), attest_signed(host, "Memory"));
    if (sandbox.cpus)
        if (auto nanos = sandbox_nano_cpus(*sandbox.cpus))
            attest_compare(out, "HostConfig.NanoCpus", std::to_string(*nanos), attest_signed(host, "NanoCpus"));

    // Podman reports "bridge" for a named network; the only network attached then says which.
    const std::string network = sandbox_network_value(sandbox.network, container);
    std::string mode = attest_text(host, "NetworkMode");
    const Json& networks = attest_member(attest_member(inspected, "NetworkSettings"), "Networks");
    // The single attached network replaces the reported mode only if it is the planned one. With a
    // second network attached the mode stays as reported and the comparison below fails.
    if (mode != network && networks.is_object() && networks.size() == 1 && networks.contains(network)) mode = network;
    // The engines name a joined namespace by the other container's id.
    if (network.starts_with("container:") && !relay_id.empty() && mode == "container:" + std::string(relay_id)) mode = network;
    attest_compare(out, "HostConfig.NetworkMode", network, mode);

    attest_mounts(out, sandbox_daemon_mounts(sandbox, container, workspace, home), attest_member(inspected, "Mounts"));
    return out;
}

// Returns the record of what was proved, or a refusal. `uid_seen` may be null; it is written only
// after the pid has been tied to the container, and otherwise keeps the caller's value. `identity`
// selects the sidecar, its socket folder and the relay's configuration, and is used only for a
// proxy network.
asio::awaitable<std::expected<Json, SandboxError>> sandbox_attest_container(SandboxSpec sandbox, std::string container,
                                                                             fs::path workspace, fs::path home,
                                                                             std::string identity,
                                                                             std::optional<uint32_t>* uid_seen,
                                                                             std::vector<SandboxMountObject> objects) {
    std::optional<Json> inspected;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // Ends early once the container runs. If it never does, the last answer received is still
    // judged below, and its `State.Running` becomes a mismatch. An error from docker_json ends the
    // polling at once.
    for (int i = 0; i < kAttestInspections; ++i) {
        if (i > 0) {
            timer.expires_after(kAttestInterval);
            co_await timer.async_wait(asio::use_awaitable);
        }
        std::vector<std::string> args{"inspect", container};
        auto answer = co_await docker_json(std::move(args));
        if (!answer) co_return std::unexpected(attest_refusal(answer.error().message));
        // A non-zero exit or an empty list: the container is not there yet.
        if (!*answer || !(*answer)->is_array() || (*answer)->empty()) continue;
        inspected = (**answer)[0];
        if (attest_bool(attest_member(*inspected, "State"), "Running") == "true") break;
    }
    if (!inspected)
        co_return std::unexpected(attest_refusal(fmt::format(
            "the container `{}` could not be inspected after it was started, so nothing about its confinement is "
            "known. Refusing.",
            container)));

    std::optional<uint64_t> cap_bounding;
    std::vector<AttestMismatch> object_mismatches;
    // With no approved objects there is nothing to prove, so an unreadable /proc is no mismatch by
    // itself. With at least one, this stays false until the process has been looked into.
    bool objects_seen = objects.empty();
    // The engine reports pid 0 for a container that has no running process, and /proc/0 names
    // none.
    if (auto pid = json_i64(attest_member(*inspected, "State"), "Pid"); pid && *pid > 0) {
        const fs::path proc = fmt::format("/proc/{}", *pid);
        const std::string id = attest_text(*inspected, "Id");
        struct Seen {
            std::string status;
            std::vector<AttestMismatch> objects;
        };
        // Captures copies, so the work does not depend on the coroutine's locals. It gives nothing
        // as soon as one read fails or the cgroup does not name the container, and partial
        // findings are dropped.
        auto read = [proc, id, objects]() -> std::optional<Seen> {
            auto cgroup = plat::read_untrusted_file(proc / "cgroup", kAttestStatusMax);
            if (!cgroup || !*cgroup || !proc_cgroup_names_container(**cgroup, id)) return std::nullopt;
            auto status = plat::read_untrusted_file(proc / "status", kAttestStatusMax);
            if (!status || !*status) return std::nullopt;
            Seen seen{**status, sandbox_mount_objects_check(proc / "root", objects)};
            // The pid may have been reused between the reads: it must still be the container's.
            auto again = plat::read_untrusted_file(proc / "cgroup", kAttestStatusMax);
            if (!again || !*again || !proc_cgroup_names_container(**again, id)) return std::nullopt;
            return seen;
        };
        if (auto seen = co_await run_blocking(std::move(read))) {
            cap_bounding = proc_status_cap_bounding(seen->status);
            if (uid_seen) *uid_seen = proc_status_uid(seen->status);
            object_mismatches = std::move(seen->objects);
            objects_seen = true;
        }
    }
    // Not being able to look counts as a difference, so approved mounts are never taken as proved
    // by default.
    if (!objects_seen)
        object_mismatches.push_back({"Mounts.objects", "the approved folders, proved by device and inode",
                                     "the container's first process could not be tied to it or looked into"});
    // Three states: null when no relay was checked, true when relay and sidecar matched, and false
    // when they did not. False never reaches the record, because the same mismatches cause the
    // refusal below.
    Json internal = nullptr;
    std::vector<AttestMismatch> relay_mismatches;
    std::string relay_id;
    if (sandbox.network.kind == SandboxNetwork::Kind::proxy && container.starts_with(kSandboxContainerPrefix)) {
        const std::string relay =
            session::sandbox_relay_container(container.substr(kSandboxContainerPrefix.size()));
        const std::string sidecar = sandbox_proxy_container(identity);
        std::vector<std::string> relay_args{"inspect", relay};
        auto relay_seen = co_await attest_inspect_one(std::move(relay_args));
        if (!relay_seen) co_return std::unexpected(attest_refusal(relay_seen.error().message));
        std::vector<std::string> sidecar_args{"inspect", sidecar};
        auto sidecar_seen = co_await attest_inspect_one(std::move(sidecar_args));
        if (!sidecar_seen) co_return std::unexpected(attest_refusal(sidecar_seen.error().message));
        // Needed by sandbox_attest, where the engine may name the joined network namespace by this
        // id instead of the relay's name. It is empty when the relay was not found.
        relay_id = attest_text(*relay_seen, "Id");
        attest_relay(relay_mismatches, relay, *relay_seen, sidecar, *sidecar_seen, sandbox_proxy_socket_dir(identity),
                     sandbox_proxy_config_dir(identity) / "relay.conf");
        internal = relay_mismatches.empty();
    }
    auto mismatches = sandbox_attest(sandbox, container, workspace, home, *inspected, cap_bounding, relay_id);
    mismatches.insert(mismatches.end(), relay_mismatches.begin(), relay_mismatches.end());
    mismatches.insert(mismatches.end(), object_mismatches.begin(), object_mismatches.end());

    if (!mismatches.empty()) {
        std::string joined;
        for (const auto& line : attestation_mismatch_lines(mismatches)) joined += (joined.empty() ? "" : "; ") + line;
        co_return std::unexpected(
            attest_refusal("the container that started does not match the sandbox it was supposed to be — " + joined));
    }
    // Reached only with an empty mismatch list, so values taken from the plan, such as image and
    // user, are also what the engine reported. The ids and mounts are copied from the inspect
    // answer itself.
    Json record = Json::object();
    record["attested"] = true;
    record["container"] = container;
    record["containerId"] = attest_text(*inspected, "Id");
    record["image"] = sandbox.image;
    // The top-level `Image` is the id of the image actually used, whereas `Config.Image`, compared
    // earlier, is the name it was started by.
    record["imageId"] = attest_text(*inspected, "Image");
    record["user"] = sandbox_container_user(sandbox);
    record["network"] = sandbox_network_name(sandbox.network);
    record["networkInternal"] = internal;
    record["readOnlyRootfs"] = true;
    record["capDropAll"] = true;
    record["noNewPrivileges"] = true;
    const Json& mounts = attest_member(*inspected, "Mounts");
    record["mounts"] = mounts;
    co_return record;
}

}  // namespace tarn::hosting
