/*
 * Finds out whether this machine can start a sandboxed session by going through such a start and
 * recording each gate as a row. `sandbox_doctor` runs the gates in order: image and runtime,
 * egress, a real container that is attested, and last the credential. A failed gate prints the
 * rows gathered so far and ends the run, because later gates need what earlier ones set up. A
 * row's two booleans hold three outcomes: `ok` false is a failure, `ok` with `warn` a warning,
 * `ok` alone a pass. The same rows feed the JSON and the text report, and one failed row makes the
 * command itself fail.
 */
#include "sandbox/upkeep/doctor.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/runtime.hpp"
#include "base/text.hpp"
#include "foundation/config.hpp"
#include "sandbox/run/attest.hpp"
#include "sandbox/docker.hpp"
#include "sandbox/egress/egress.hpp"
#include "sandbox/egress/proxyconf.hpp"
#include "sandbox/egress/routehold.hpp"
#include "sandbox/upkeep/readiness.hpp"
#include "sandbox/run/runline.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "session/agent/env.hpp"
#include "session/life/sandboxsweep.hpp"

namespace tarn::hosting {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

// Bounds the detached `docker run` call in seconds, not the life of the container, which ends with
// its `sleep`.
constexpr uint32_t kDoctorRunSecs = 60;
// The name is fixed and the temporary directory may be shared, so the folder can already exist
// under another owner; `doctor_private_dir` checks for that.
constexpr std::string_view kDoctorScratch = "tarnkit-sandbox-doctor";

constexpr std::string_view kDoctorFixImage = "tarn sandbox image <ref>   (the Dockerfile recipe is in docs/SANDBOX-IMAGE.md)";
constexpr std::string_view kDoctorFixSeeAbove = "see the message above";
constexpr std::string_view kDoctorFixWedged =
    "the daemon accepted the connection and never answered — restart the Docker runtime, then re-run this command";
constexpr std::string_view kDoctorFixSleep = "the image must be able to run `sleep` as a non-root user";
constexpr std::string_view kDoctorFixAttest =
    "the container started but is not the sandbox it was supposed to be — do not run untrusted callers on this "
    "machine until this passes";
constexpr std::string_view kDoctorNoCredential =
    "this machine's DEFAULT has no model credential — if the session does not bring its own (a selected backend "
    "account, or a key on the LLM Access page), the spawn is REFUSED: a sandbox cannot fall back to the owner's "
    "~/.claude, because that directory must never be in its namespace";
constexpr std::string_view kDoctorFixNoCredential =
    "tarn machine auth use-vexil-proxy <URL>   — or set a key on the LLM Access page. `tarn login` alone is NOT "
    "enough for a sandboxed session.";

// An outside name any resolver knows: whatever it answers proves that a resolver was reached.
constexpr std::string_view kDoctorLookupName = "example.com";
constexpr uint32_t kDoctorRouteSecs = 20;
constexpr std::string_view kDoctorFixLeak =
    "the sandbox's network namespace reaches more than its model route — do not run untrusted callers on this machine "
    "until this passes";
constexpr std::string_view kDoctorFixRoute =
    "the relay or the model-proxy sidecar does not forward — run `tarn sandbox reset`, then re-run this command";
constexpr std::string_view kDoctorFixUnmeasured =
    "the relay's image (nginx:alpine) needs busybox's nslookup, nc and wget for the doctor to measure from inside";

// The fields are name, ok, warn, detail and fix, in that order. `warn` stays false here, so a
// failed row is not counted as a warning as well.
DoctorCheck doctor_failed(std::string_view name, std::string detail, std::string_view fix) {
    return DoctorCheck{std::string(name), false, false, std::move(detail), std::string(fix)};
}

DoctorCheck doctor_passed(std::string_view name, std::string detail) {
    return DoctorCheck{std::string(name), true, false, std::move(detail), std::nullopt};
}

bool doctor_any_failed(const std::vector<DoctorCheck>& checks) {
    for (const auto& c : checks)
        if (!c.ok) return true;
    return false;
}

// A warned row also has `ok` set, so `doctor_any_failed` passes over it. The text report therefore
// has to ask both questions.
bool doctor_any_warned(const std::vector<DoctorCheck>& checks) {
    for (const auto& c : checks)
        if (c.warn) return true;
    return false;
}

// One level of the scratch path: made here, or an existing real directory of this user.
Result<void> doctor_private_dir(const fs::path& dir) {
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) {
        if (errno != ENOENT) return fail(Error::from_errno().context(dir.string()));
        // EEXIST is let through because another run may have made the directory since the first
        // lstat(). The second lstat() reads whatever stands there now, and the checks below apply
        // to that too.
        if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(Error::from_errno().context(dir.string()));
        if (::lstat(dir.c_str(), &st) != 0) return fail(Error::from_errno().context(dir.string()));
    }
    if (S_ISLNK(st.st_mode))
        return fail(Error(fmt::format("{}: is a symbolic link, which the doctor never follows (it would mount wherever "
                                      "the link points into the container); remove it, or set TMPDIR to a private "
                                      "directory",
                                      dir.string()),
                          ELOOP));
    if (!S_ISDIR(st.st_mode)) return fail(Error(fmt::format("{}: is not a directory", dir.string()), ENOTDIR));
    if (st.st_uid != ::geteuid())
        return fail(Error(fmt::format("{}: belongs to another user (uid {}), so its contents are not this user's to "
                                      "mount; remove it, or set TMPDIR to a private directory",
                                      dir.string(), st.st_uid),
                          EPERM));
    // Narrowed through a descriptor of the very directory checked, not the name, which could be swapped.
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return fail(Error::from_errno().context(dir.string()));
    struct stat opened {};
    // Starts as success and collects the outcome, so that every branch below still reaches the
    // close().
    Result<void> out;
    // Device and inode must be those of the entry checked above; a directory put there in between
    // has a different pair and is refused with EAGAIN. The mode is changed only when it is not
    // exactly 0700, so a directory of 0755 is narrowed and one already private is left untouched.
    if (::fstat(fd, &opened) != 0) out = fail(Error::from_errno().context(dir.string()));
    else if (opened.st_dev != st.st_dev || opened.st_ino != st.st_ino)
        out = fail(Error(fmt::format("{}: was replaced while it was being checked", dir.string()), EAGAIN));
    else if ((opened.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0)
        out = fail(Error::from_errno().context(dir.string()));
    ::close(fd);
    return out;
}

fs::path doctor_temp_dir() {
    std::error_code ec;
    fs::path tmp = fs::temp_directory_path(ec);
    // `temp_directory_path` reports an error when TMPDIR names something that is not a directory,
    // and `/tmp` is used then.
    return ec || tmp.empty() ? fs::path("/tmp") : tmp;
}

// Gate 1: the sandbox every later gate uses, or the failed row.
asio::awaitable<std::expected<SandboxSpec, DoctorCheck>> doctor_image_gate(std::optional<std::string> image_flag) {
    std::expected<SandboxSpec, SandboxError> ready;
    if (image_flag) {
        // The ref is wrapped in a settings value and goes through the settings parser, so a ref
        // from the command line is judged by the parser's rules. Any result but a `SandboxSpec` is
        // reported as an unusable ref.
        const std::optional<Json> value = sandbox_probe_value(*image_flag);
        SandboxParse parsed = sandbox_spec_parse(value);
        if (auto* wanted = std::get_if<SandboxSpec>(&parsed)) {
            // Holds the parsed sandbox unless the image cannot be made present; the error then
            // takes its place.
            ready = *wanted;
            std::string program = "docker";
            auto present = co_await sandbox_image_ensure(std::move(program), *wanted, true);
            if (!present) ready = std::unexpected(std::move(present.error()));
        } else {
            ready = std::unexpected(SandboxError{SandboxError::Kind::config,
                                                 fmt::format("`{}` is not a usable image ref", *image_flag), {}, {}});
        }
    } else {
        ready = co_await default_image_readiness(true);
    }
    if (ready) co_return std::move(*ready);
    // Only a `config` error is put down to the image and answered with the command that sets one.
    // Every other kind becomes a failed `runtime` row whose detail is the message itself.
    const bool config = ready.error().kind == SandboxError::Kind::config;
    co_return std::unexpected(doctor_failed(config ? "image" : "runtime", sandbox_error_text(ready.error()),
                                            config ? kDoctorFixImage : kDoctorFixSeeAbove));
}

// The machine's model-proxy environment as a map: a name given twice keeps its last value.
SandboxEnv doctor_proxy_env() {
    SandboxEnv env;
    for (const auto& [name, value] : session::claude_proxy_env(home_dir())) env[name] = value;
    return env;
}

std::optional<std::string> doctor_model_base() {
    for (const auto& [name, value] : session::claude_proxy_env(home_dir()))
        if (name == "ANTHROPIC_BASE_URL") return value;
    return std::nullopt;
}

DoctorCheck doctor_credential_check() {
    const auto credential = sandbox_model_credential(doctor_proxy_env());
    // A missing credential is a warning and not a failure: `ok` stays true and the command can
    // still succeed, because a session may bring its own.
    if (!credential) return DoctorCheck{"credential", true, true, std::string(kDoctorNoCredential), std::string(kDoctorFixNoCredential)};
    const std::string_view how = credential->kind == ModelCredential::Kind::bearer ? "Authorization: Bearer" : "x-api-key";
    return doctor_passed("credential",
                         fmt::format("this machine's default supplies one ({}) — PRESENT, not tested. A revoked, "
                                     "expired or rate-limited credential looks IDENTICAL here; its symptom is a "
                                     "contained session answering nothing while this line stays green (#1322)",
                                     how));
}

// The doctor's network and sidecar stay, as the shared ones did: the next run reuses them.
asio::awaitable<void> doctor_remove_container() {
    // `-f` removes a running container too. The answer is dropped because this also runs when
    // there may be nothing to remove.
    std::vector<std::string> args{"rm", "-f", std::string(kDoctorContainer)};
    (void)co_await docker_output(std::move(args));
}

// A probe's words: its output, then its errors.
std::string doctor_said(const DockerOutput& o) {
    // Both streams are needed for the verdicts: wget, for one, prints the response headers on its
    // error stream.
    return o.out + (o.out.empty() || o.err.empty() ? "" : "\n") + o.err;
}

// Every IPv4 address of this host's interfaces but loopback (inside the sandbox, loopback is its own).
std::vector<std::string> doctor_host_addresses() {
    std::vector<std::string> out;
    ifaddrs* list = nullptr;
    // An empty list on failure makes the host port probe file its sentence as unmeasured, never as
    // held.
    if (::getifaddrs(&list) != 0) return out;
    for (auto* a = list; a; a = a->ifa_next) {
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
        if ((ntohl(v4->sin_addr.s_addr) >> 24) == 127) continue;
        char buf[INET_ADDRSTRLEN] = {};
        if (!::inet_ntop(AF_INET, &v4->sin_addr, buf, sizeof buf)) continue;
        // An address carried by two interfaces is kept once, since each entry costs a connection
        // attempt in the probe.
        if (std::find(out.begin(), out.end(), buf) == out.end()) out.emplace_back(buf);
    }
    ::freeifaddrs(list);
    return out;
}

// A listener on 0.0.0.0 at a port the kernel picks. Nothing accepts on it: a connection that
// reaches it waits in its queue, which is what the probe reads afterwards.
struct DoctorListener {
    // The socket listens only while this is open, so the owner must keep it until `doctor_reached`
    // has been asked.
    plat::UniqueFd fd;
    uint16_t port = 0;
};

std::optional<DoctorListener> doctor_listen() {
    // Non-blocking, so that the accept in `doctor_reached` returns at once when nobody connected.
    // On a blocking socket the wanted outcome would hang the doctor.
    plat::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) return std::nullopt;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd.get(), 64) != 0)
        return std::nullopt;
    socklen_t len = sizeof addr;
    // The zeroed address asked for port 0, so the port the kernel chose has to be read back before
    // the probe can be told about it.
    if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return std::nullopt;
    return DoctorListener{std::move(fd), ntohs(addr.sin_port)};
}

bool doctor_reached(const DoctorListener& listener) {
    // The kernel completes a connection without an accept, so one that nc made and closed again is
    // still found in the queue. The call takes that connection off the queue, and a second call
    // would answer for the next one.
    plat::UniqueFd connection(::accept4(listener.fd.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    return connection.get() >= 0;
}

// What the three probes found, each sentence filed as held, broken or not measured.
struct DoctorReach {
    std::vector<std::string> held;
    std::vector<std::string> broken;
    std::vector<std::string> unmeasured;
    // Set together with the route's entry in `broken`. It lets the egress row tell a route that
    // does not forward from a namespace that reaches too much.
    bool route_failed = false;
};

asio::awaitable<void> doctor_probe_lookup(const std::string& relay, DoctorReach& reach) {
    std::vector<std::string> args{"exec", relay, "nslookup", std::string(kDoctorLookupName)};
    auto looked = co_await docker_output(std::move(args));
    const std::string what = fmt::format("an outside name lookup ({})", kDoctorLookupName);
    // When docker could not run the command, nothing was learned about the namespace. That is
    // filed as unmeasured, and the other probes still run.
    if (!looked) {
        reach.unmeasured.push_back(fmt::format("{}: {}", what, looked.error().message));
        co_return;
    }
    // The verdict rests on the words and not on the exit status, because a failing status alone
    // would not tell a name that a resolver refused from there being no resolver.
    const std::string said = doctor_said(*looked);
    switch (doctor_lookup_verdict(said)) {
        case DoctorLookup::no_resolver: reach.held.push_back(what + " reached no resolver"); break;
        case DoctorLookup::answered:
            reach.broken.push_back(fmt::format("{} was ANSWERED by a resolver ({})", what, command_failure_detail(said)));
            break;
        case DoctorLookup::unknown:
            reach.unmeasured.push_back(fmt::format("{}: {}", what, command_failure_detail(said)));
            break;
    }
}

asio::awaitable<void> doctor_probe_host_port(const std::string& relay, DoctorReach& reach) {
    auto listener = doctor_listen();
    const std::vector<std::string> addresses = doctor_host_addresses();
    if (!listener) {
        reach.unmeasured.push_back("a host port: no listener could be opened on 0.0.0.0 here");
        co_return;
    }
    const std::string what = fmt::format("a listener this doctor opened on 0.0.0.0:{} of this host", listener->port);
    if (addresses.empty()) {
        reach.unmeasured.push_back(what + ": this host has no IPv4 address but loopback to try it at");
        co_return;
    }
    // Each address is an argument, never shell text; 127 is the shell's "no such program".
    std::vector<std::string> args{"exec", relay, "sh", "-c",
                                  "p=$1; shift; for a; do nc -w 2 \"$a\" \"$p\" </dev/null >/dev/null 2>&1; echo \"$?\"; "
                                  "done",
                                  "probe", std::to_string(listener->port)};
    // In the script `probe` is $0 and the port $1; after the `shift` only the addresses appended
    // here remain, and the loop prints one exit code for each.
    args.insert(args.end(), addresses.begin(), addresses.end());
    // nc may wait 2 seconds for each address, so the deadline grows by 3 for each: four addresses
    // get `kDockerTimeoutSecs` plus 12 seconds.
    auto tried = co_await docker_output_within(std::move(args), uint32_t(kDockerTimeoutSecs + 3 * addresses.size()));
    const std::string list = fmt::format("{}", fmt::join(addresses, ", "));
    // Asked before the command's own result, because a connection that arrived proves the
    // namespace reaches the host even if docker failed or ran out of time.
    if (doctor_reached(*listener)) {
        reach.broken.push_back(fmt::format("{} was REACHED from inside (tried at {})", what, list));
        co_return;
    }
    if (!tried) {
        reach.unmeasured.push_back(fmt::format("{}: {}", what, tried.error().message));
        co_return;
    }
    // A silent listener counts as held only if nc really ran everywhere: one code for each
    // address, none of them 126 (cannot be executed) or 127. With three addresses `1 1 1` is held,
    // while `127 127 127` or only two codes is unmeasured.
    const std::vector<std::string> codes = split_whitespace(tried->out);
    const bool ran = tried->success && codes.size() == addresses.size() &&
                     std::none_of(codes.begin(), codes.end(), [](const std::string& c) { return c == "126" || c == "127"; });
    if (!ran) {
        reach.unmeasured.push_back(fmt::format("{}: {}", what, command_failure_detail(doctor_said(*tried))));
        co_return;
    }
    reach.held.push_back(fmt::format("{} was not reached at any of its addresses ({})", what, list));
}

asio::awaitable<void> doctor_probe_route(const std::string& relay, const std::string& url, DoctorReach& reach) {
    // No `-T`: it makes some busybox builds crash; the deadline of the call bounds it instead.
    std::vector<std::string> args{"exec", relay, "wget", "-S", "-O", "/dev/null", url + "/"};
    auto asked = co_await docker_output_within(std::move(args), kDoctorRouteSecs);
    if (!asked) {
        reach.unmeasured.push_back(fmt::format("its own model route: {}", asked.error().message));
        co_return;
    }
    const std::string said = doctor_said(*asked);
    // Any status will do, a 401 or 404 as well, because the question is only whether something
    // answers on the route.
    if (auto status = doctor_http_status(said)) {
        reach.held.push_back(fmt::format("its own model route answered (HTTP {})", *status));
        co_return;
    }
    // Only words that tell of a failed connection mark the route as broken. Other output, such as
    // a complaint that wget is missing, says nothing about the route and ends as unmeasured.
    const std::string lower = to_lower_ascii(said);
    for (std::string_view refused : {"can't connect", "refused", "timed out", "reset by peer"})
        if (lower.find(refused) != std::string::npos) {
            reach.route_failed = true;
            reach.broken.push_back(fmt::format("its own model route did NOT answer ({})", command_failure_detail(said)));
            co_return;
        }
    reach.unmeasured.push_back(fmt::format("its own model route: {}", command_failure_detail(said)));
}

// The egress row, from what was measured inside the relay's namespace (the one the sandbox joins).
asio::awaitable<DoctorCheck> doctor_egress_check(const std::string& url, const std::string& upstream) {
    const std::string relay = session::sandbox_relay_container(std::string(kDoctorSession));
    DoctorReach reach;
    // The probes run one after the other and write into the same `reach`, so their order is also
    // the order of the sentences in the row.
    co_await doctor_probe_lookup(relay, reach);
    co_await doctor_probe_host_port(relay, reach);
    co_await doctor_probe_route(relay, url, reach);
    std::string detail = fmt::format("{} inside the sandbox → {}; measured from inside its network namespace: ", url, upstream);
    if (!reach.broken.empty()) {
        detail += fmt::format("{}", fmt::join(reach.broken, "; "));
        // One broken sentence fails the row, whatever else was held or unmeasured. If the route is
        // the only one, the advice is to reset; a dead route together with an answered lookup
        // makes two entries, and the advice about the leak is given.
        co_return doctor_failed("egress", detail, reach.route_failed && reach.broken.size() == 1 ? kDoctorFixRoute : kDoctorFixLeak);
    }
    detail += fmt::format("{}", fmt::join(reach.held, "; "));
    if (!reach.unmeasured.empty()) {
        detail += fmt::format("{}NOT measured: {} — so this does not say that nothing else is routable",
                              reach.held.empty() ? "" : "; ", fmt::format("{}", fmt::join(reach.unmeasured, "; ")));
        co_return DoctorCheck{"egress", true, true, std::move(detail), std::string(kDoctorFixUnmeasured)};
    }
    // Each probe files exactly one sentence, so with none broken or unmeasured all three were
    // held. The closing claim may be made only then.
    co_return doctor_passed("egress", detail + " — nothing else is routable");
}

}  // namespace

DoctorLookup doctor_lookup_verdict(std::string_view said) {
    const std::string lower = to_lower_ascii(said);
    // Busybox prints "Name:" and "Address:" lines for an answer and "** server can't find <name>:
    // NXDOMAIN" (or another code) for a refusal; only reaching no server means no resolver.
    if (lower.find("can't find") != std::string::npos || lower.find("name:") != std::string::npos ||
        lower.find("nxdomain") != std::string::npos)
        return DoctorLookup::answered;
    // Tested after the signs of an answer, so output that holds both counts as answered, the worse
    // of the two findings.
    if (lower.find("no servers could be reached") != std::string::npos) return DoctorLookup::no_resolver;
    return DoctorLookup::unknown;
}

// Returns the first well-formed status. In `HTTP/1.1 401 Unauthorized` the text after the seven
// characters `HTTP/1.` is `1 401 Unauthorized`: index 0 is the minor version, 1 the blank, 2 to 4
// the code. At least six characters are required, so something, if only a line end, must follow
// the code.
std::optional<int> doctor_http_status(std::string_view said) {
    for (size_t at = said.find("HTTP/1."); at != std::string_view::npos; at = said.find("HTTP/1.", at + 1)) {
        const std::string_view rest = said.substr(at + 7);
        if (rest.size() < 6 || (rest[0] != '0' && rest[0] != '1') || rest[1] != ' ') continue;
        int status = 0;
        bool digits = true;
        for (size_t i = 2; i < 5; ++i) {
            if (rest[i] < '0' || rest[i] > '9') digits = false;
            else status = status * 10 + (rest[i] - '0');
        }
        // Three digits below 100, such as `099`, are no status; the search then goes on at the
        // next `HTTP/1.`.
        if (digits && status >= 100) return status;
    }
    return std::nullopt;
}

Json doctor_report_json(const std::vector<DoctorCheck>& checks) {
    Json rows = Json::array();
    for (const auto& c : checks) {
        Json row = Json::object();
        row["name"] = c.name;
        row["ok"] = c.ok;
        row["detail"] = c.detail;
        // Written as null and not left out, so every row has the same keys.
        row["fix"] = c.fix ? Json(*c.fix) : Json(nullptr);
        // Puts the two booleans into one word; `ok` is tested first, so a failed row reads `fail`
        // whatever `warn` holds.
        row["verdict"] = !c.ok ? "fail" : c.warn ? "warn" : "pass";
        rows.push_back(std::move(row));
    }
    Json report = Json::object();
    report["ok"] = !doctor_any_failed(checks);
    report["warned"] = doctor_any_warned(checks);
    report["checks"] = std::move(rows);
    return report;
}

std::string doctor_report_text(const std::vector<DoctorCheck>& checks) {
    std::string out;
    for (const auto& c : checks) {
        const std::string_view label = !c.ok ? "FAIL" : c.warn ? "warn" : "ok  ";
        // Details can carry the output of docker and of programs in a container, so they pass
        // through `terminal_safe` before they reach a terminal.
        out += fmt::format("{} {:<10} {}\n", label, c.name, terminal_safe(c.detail));
        // The label, the name padded to ten and the two blanks take 16 columns, so 17 blanks set
        // the arrow one column further in than the detail.
        if (c.fix) out += fmt::format("{:17}→ {}\n", "", terminal_safe(*c.fix));
    }
    out += "\n";
    constexpr std::string_view lifetime = "  tarn sandbox lifetime              what this daemon cleans up by itself\n";
    // Failures are asked for first: a report with both a failure and a warning must not go on to
    // call the sandbox sound.
    if (doctor_any_failed(checks)) {
        out += "A sandboxed session CANNOT be started on this machine right now.\n"
               "Any channel configured to run callers sandboxed will refuse them until this passes.\n";
    } else if (doctor_any_warned(checks)) {
        out += "The sandbox on this machine is SOUND — every confinement check passed.\n"
               "But a spawn may still be refused for the reason marked `warn` above; read its → line.\n";
        out += lifetime;
    } else {
        out += "A sandboxed session can be started on this machine.\n"
               "  tarn session spawn claude -d <dir> --sandbox\n";
        out += lifetime;
    }
    return out;
}

Result<void> print_doctor_report(const std::vector<DoctorCheck>& checks, const ParsedArgs& args) {
    const std::string text = args_has_flag(args.flags, "json") ? json_pretty(doctor_report_json(checks)) + "\n"
                                                               : doctor_report_text(checks);
    if (auto wrote = plat::write_standard_output(text); !wrote) return wrote;
    // Comes after the report is written, so the caller gets the rows as well as the failing
    // result. A failed write is returned first and hides this error.
    if (doctor_any_failed(checks)) return fail("sandbox doctor: at least one check failed");
    return {};
}

Result<fs::path> doctor_scratch_prepare(const fs::path& tmp) {
    const fs::path scratch = tmp / kDoctorScratch;
    // The levels are prepared from the outside in. Once `scratch` belongs to this user with mode
    // 0700, other ordinary users can no longer exchange the `workspace` inside it.
    if (auto made = doctor_private_dir(scratch); !made) return fail(made.error());
    const fs::path workspace = scratch / "workspace";
    if (auto made = doctor_private_dir(workspace); !made) return fail(made.error());
    return workspace;
}

asio::awaitable<Result<void>> sandbox_doctor(ParsedArgs args) {
    std::optional<std::string> image_flag;
    // A blank `--image` counts as not given, and the machine's default image is checked.
    if (auto given = args_value_of(args.flags, "image"); given && !trim(*given).empty())
        image_flag = std::string(trim(*given));
    std::vector<DoctorCheck> checks;

    auto gate = co_await doctor_image_gate(image_flag);
    if (!gate) {
        checks.push_back(std::move(gate.error()));
        co_return print_doctor_report(checks, args);
    }
    const SandboxSpec wanted = std::move(*gate);
    checks.push_back(doctor_passed("image", fmt::format("{} (configured)", wanted.image)));
    // The one gate above stands for both rows: on failure it returns whichever of the two is at
    // fault, on success both hold.
    checks.push_back(doctor_passed("runtime", "docker is installed, answering, and has the image"));

    const std::string upstream = sandbox_model_upstream(doctor_model_base());
    // No credential: the doctor's sidecar is its own, so running sessions keep theirs.
    std::optional<ModelCredential> no_credential;
    // Made from the same upstream and the same absent credential that the sidecar is started with
    // below. The attestation gets this value later, so the two must not drift apart.
    const std::string identity = sandbox_proxy_identity(upstream, no_credential);
    // The daemon's sweeps leave the doctor's relay alone while it runs.
    auto route_hold = co_await SandboxRouteHold::take(std::string(kDoctorSession));
    if (!route_hold) {
        checks.push_back(doctor_failed("egress", route_hold.error().message, kDoctorFixSeeAbove));
        co_return print_doctor_report(checks, args);
    }
    // Brought up only once the hold is taken. `route_hold` stays in scope to the end of the
    // function and so covers the container's run and its attestation too.
    auto egress = co_await ensure_sandbox_egress(upstream, no_credential, false, std::string(kDoctorSession));
    if (!egress) {
        checks.push_back(doctor_failed("egress", sandbox_error_text(egress.error()), kDoctorFixSeeAbove));
        co_return print_doctor_report(checks, args);
    }
    DoctorCheck reach = co_await doctor_egress_check(*egress, upstream);
    // Saved before the row is moved into the list. A row that only warns has `ok` set, so
    // unmeasured probes do not stop the run here.
    const bool reach_failed = !reach.ok;
    checks.push_back(std::move(reach));
    if (reach_failed) co_return print_doctor_report(checks, args);

    auto scratch_job = [] { return doctor_scratch_prepare(doctor_temp_dir()); };
    auto workspace = co_await run_blocking(std::move(scratch_job));
    // Trouble with the doctor's own folders ends the command with that error alone; the rows
    // gathered so far are not printed. The home below is treated the same way.
    if (!workspace) co_return fail(workspace.error());
    auto home_job = [] { return sandbox_home_prepare("doctor"); };
    auto home = co_await run_blocking(std::move(home_job));
    if (!home) co_return fail(home.error());

    // A container left by an interrupted run would still hold the fixed name, and `docker run
    // --name` would fail on it.
    co_await doctor_remove_container();
    // Seconds for `sleep`: the container has to be still running when it is attested. Because of
    // `--rm` it also goes away by itself if the doctor ends first.
    const std::vector<std::string> command_args{"20"};
    std::vector<std::string> run = sandbox_run_args(kDoctorContainer, wanted, *workspace, *home, {}, "sleep", command_args);
    // Detached, docker returns as soon as the container has started; without `-d` the call would
    // last as long as the sleep, and nothing would be left to attest.
    run.insert(run.begin() + 1, "-d");
    auto started = co_await docker_output_within(std::move(run), kDoctorRunSecs);
    if (!started || !started->success) {
        // Needed after a failure as well, since a `docker run` that passed its deadline may have
        // created the container all the same.
        co_await doctor_remove_container();
        // No answer from docker within the deadline gets the advice to restart the runtime; an
        // answer that reports failure shows docker's own error text and points at the image.
        if (!started) checks.push_back(doctor_failed("container", started.error().message, kDoctorFixWedged));
        else checks.push_back(doctor_failed("container", started->err, kDoctorFixSleep));
        co_return print_doctor_report(checks, args);
    }

    std::string container(kDoctorContainer);
    // Filled in by the attestation; still empty afterwards, it means the user was not measured.
    std::optional<uint32_t> uid;
    auto attested = co_await sandbox_attest_container(wanted, std::move(container), *workspace, *home, identity, &uid);
    // Done before the answer is looked at, so a refused container is removed just like an accepted
    // one.
    co_await doctor_remove_container();
    if (!attested) {
        checks.push_back(doctor_failed("container", sandbox_error_text(attested.error()), kDoctorFixAttest));
        co_return print_doctor_report(checks, args);
    }
    // A record without this member is shown as `internal=null`, which keeps "not recorded" apart
    // from a recorded false.
    const Json internal = attested->contains("networkInternal") ? (*attested)["networkInternal"] : Json(nullptr);
    // Said only as measured: the uid its first process runs as, never the one that was asked for.
    const std::string who = !uid        ? std::string("its user NOT measured")
                            : *uid == 0 ? std::string("running as ROOT (uid 0, this daemon's own)")
                                        : std::string("non-root");
    // The row passes whatever `who` says, root included; the user is reported here and not judged.
    checks.push_back(doctor_passed("container", fmt::format("a real container ran and ATTESTED: {}, read-only rootfs, all "
                                                            "caps dropped, no-new-privileges, in its relay's network "
                                                            "namespace, which has no network (internal={})",
                                                            who, internal.dump())));

    // This last row can only pass or warn, so it does not turn a run whose other gates held into a
    // failure.
    checks.push_back(doctor_credential_check());
    co_return print_doctor_report(checks, args);
}

}  // namespace tarn::hosting
