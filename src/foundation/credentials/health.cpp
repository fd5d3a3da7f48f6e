#include "foundation/credentials/health.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <limits>
#include <mutex>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "foundation/config.hpp"
#include "base/text.hpp"
#include "platform/files.hpp"
#include "platform/lineappend.hpp"

namespace tarn {

namespace fs = std::filesystem;

namespace {

constexpr uintmax_t kLogTrimBytes = 262144;

std::mutex g_run_mu;
RefusalRun g_run;

// When a connect acceptance last read the record with no refusals standing (steady milliseconds, 0
// for never or for a refusal recorded here since): every reply of a busy command is an acceptance,
// and only a standing refusal gives one anything to say.
std::atomic<uint64_t> g_clean_read_ms{0};
constexpr uint64_t kCleanReadFreshMs = 1000;

uint64_t steady_ms() {
    return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count());
}

constexpr std::string_view kRefusalPhrases[] = {
    "jwt signature verification failed", "signature verification failed", "token expired",
    "token is expired", "invalid token", "credential revoked", "jwt expired", "token has been revoked",
    "has been unenrolled",
};

std::string one_line(std::string_view text) {
    std::string s(text);
    std::replace(s.begin(), s.end(), '\n', ' ');
    std::replace(s.begin(), s.end(), '\r', ' ');
    return std::string(trim(s));
}

// Keeps the newer half of the log's lines, replacing the log atomically. Called under the log's
// lock, so no line appended by another process meanwhile is lost.
void trim_log(const fs::path& path) {
    std::error_code ec;
    auto size = fs::file_size(path, ec);
    if (ec || size <= kLogTrimBytes) return;
    auto text = plat::read_private_file(path);
    // Lines are split at line feeds, which no other byte can carry, so a log holding bytes that are
    // not UTF-8 (a multi-byte character cut by a writer killed part-way) is trimmed like any other;
    // refusing it would let the log grow without end.
    if (!text || !*text) return;
    std::vector<std::string_view> lines;
    std::string_view rest = **text;
    while (!rest.empty()) {
        size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    }
    std::string kept;
    for (size_t i = lines.size() / 2; i < lines.size(); ++i) {
        kept += lines[i];
        kept += '\n';
    }
    (void)plat::write_private_file_atomic(path, kept);
}

Json health_json(const RefreshHealth& health) {
    Json j = Json::object();
    j["consecutiveFailures"] = health.consecutive_failures;
    if (health.first_failure_at) j["firstFailureAt"] = *health.first_failure_at;
    if (health.last_success_at) j["lastSuccessAt"] = *health.last_success_at;
    return j;
}

RefreshHealth health_parse(const std::optional<std::string>& text) {
    RefreshHealth h;
    if (!text) return h;
    auto j = json_parse(*text);
    if (!j) return h;
    h.consecutive_failures = uint32_t(json_u64(*j, "consecutiveFailures").value_or(0));
    h.first_failure_at = json_i64(*j, "firstFailureAt");
    h.last_success_at = json_i64(*j, "lastSuccessAt");
    return h;
}

// One read-modify-write of refresh-health.json under its lock; returns the record as `change` left
// it. Nothing is written when the state directory cannot be made, or when the record is unchanged.
RefreshHealth refresh_health_change(const std::function<void(RefreshHealth&)>& change) {
    auto dir = home_dir_ensure();
    if (!dir) {
        RefreshHealth h = refresh_health_read();
        change(h);
        return h;
    }
    RefreshHealth result;
    auto updated = plat::shared_file_update(*dir / "refresh-health.json", [&](const std::optional<std::string>& cur) {
        result = health_parse(cur);
        change(result);
        return std::optional<std::string>(json_compact(health_json(result)) + "\n");
    });
    // The lock could not be had: the record is still counted and reported, just not stored.
    if (!updated) {
        result = refresh_health_read();
        change(result);
    }
    return result;
}

}  // namespace

std::string_view credential_plane_name(CredentialPlane plane) {
    return plane == CredentialPlane::Connect ? "connect" : "refresh";
}

CredentialVerdict classify_credential_failure(bool is_http, uint16_t status, std::string_view message,
                                              uint64_t now_ms) {
    {
        std::lock_guard lk(g_run_mu);
        if (is_http && status == 403) return CredentialVerdict::Forbidden;
        std::string lower = to_lower_ascii(message);
        bool refused = (is_http && status == 401) ||
                       std::any_of(std::begin(kRefusalPhrases), std::end(kRefusalPhrases),
                                   [&](std::string_view p) { return lower.find(p) != std::string::npos; });
        if (!refused) return CredentialVerdict::NotCredential;
        if (!g_run.detail) {
            g_run = RefusalRun{std::string(message), now_ms, 1};
        } else {
            if (g_run.failures != std::numeric_limits<uint64_t>::max()) ++g_run.failures;
            g_run.detail = std::string(message);
        }
    }
    record_refusal(CredentialPlane::Connect, message, unix_now_secs());
    return CredentialVerdict::Refused;
}

RefreshHealth record_refusal(CredentialPlane plane, std::string_view detail, int64_t now_secs) {
    g_clean_read_ms.store(0);
    RefreshHealth h = refresh_health_change([&](RefreshHealth& cur) {
        if (cur.consecutive_failures != std::numeric_limits<uint32_t>::max()) ++cur.consecutive_failures;
        if (!cur.first_failure_at) cur.first_failure_at = now_secs;
    });
    append_credential_log(home_dir(), fmt::format("REFUSED plane={} failures={} detail={}",
                                                  credential_plane_name(plane), h.consecutive_failures,
                                                  one_line(detail)));
    return h;
}

bool connect_acceptance_due() {
    const uint64_t clean = g_clean_read_ms.load();
    return clean == 0 || steady_ms() - clean >= kCleanReadFreshMs;
}

void record_acceptance(CredentialPlane plane, int64_t now_secs) {
    if (plane == CredentialPlane::Refresh) {
        refresh_health_write(RefreshHealth{0, std::nullopt, now_secs});
        append_credential_log(home_dir(), "ACCEPTED plane=refresh (failure run cleared)");
        return;
    }
    // Written back unchanged, which leaves the file as it is.
    RefreshHealth h = refresh_health_change([](RefreshHealth&) {});
    g_clean_read_ms.store(h.consecutive_failures == 0 ? std::max<uint64_t>(steady_ms(), 1) : 0);
    if (h.consecutive_failures != 0)
        append_credential_log(home_dir(),
                              fmt::format("ACCEPTED plane=connect while {} refusal(s) stand — a live access token "
                                          "is not evidence the credential family is live",
                                          h.consecutive_failures));
}

fs::path refresh_health_path() { return home_dir() / "refresh-health.json"; }

RefreshHealth refresh_health_read() {
    auto text = plat::read_private_file(refresh_health_path());
    return health_parse(text ? *text : std::nullopt);
}

void refresh_health_write(const RefreshHealth& health) {
    refresh_health_change([&](RefreshHealth& cur) { cur = health; });
}

void append_credential_log(const fs::path& state_dir, std::string_view event) {
    fs::path path = state_dir / "credential.log";
    std::string line = fmt::format("{} {}\n", utc_timestamp_now(), one_line(event));
    // Appends and the trim take the log's lock: a line appended while another process rewrites
    // the log would otherwise be lost. Without the lock the line is still appended, untrimmed.
    auto lock = plat::shared_file_lock(path);
    if (lock) trim_log(path);
    int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return;
    // Not every writer holds the lock, so a part line a killed one left is fenced off, never cut.
    (void)plat::append_lines(fd, line, plat::TornTail::fence);
    (void)::fchmod(fd, 0600);
    ::close(fd);
}

RefusalRun refusal_run_take() {
    std::lock_guard lk(g_run_mu);
    return std::exchange(g_run, RefusalRun{});
}

std::optional<Json> credential_health_json() {
    std::lock_guard lk(g_run_mu);
    if (!g_run.detail) return std::nullopt;
    Json j = Json::object();
    j["state"] = "rejected";
    j["sinceMs"] = g_run.since_ms;
    j["failures"] = g_run.failures;
    j["detail"] = *g_run.detail;
    j["remedy"] = "run `tarn login` on this machine — its stored credential is being refused";
    return j;
}

}  // namespace tarn
