#include "foundation/neighbours.hpp"

#include <chrono>
#include <cstdio>
#include <mutex>

#include "foundation/config.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "platform/files.hpp"

namespace tarn {

namespace fs = std::filesystem;

namespace {

constexpr size_t kIncidentKeep = 50;
constexpr size_t kIncidentTextMax = 240;
const char* const kSeverityNames[] = {"ok", "warn", "BROKEN", "UNKNOWN"};

int severity_rank(const Json& j) {
    auto name = json_str(j, "severity");
    for (int i = 0; i < 3; ++i)
        if (name && *name == kSeverityNames[i]) return i;
    return 3;
}

// At most 240 bytes, cut at a character boundary, with an ellipsis when cut.
std::string clip(std::string_view text) {
    if (text.size() <= kIncidentTextMax) return std::string(text);
    size_t end = kIncidentTextMax;
    while (end > 0 && (uint8_t(text[end]) & 0xC0) == 0x80) --end;
    return std::string(text.substr(0, end)) + "…";
}

// Recordings of one process never interleave their read, update and replace.
std::mutex g_incident_mu;

}  // namespace

void incident_record(std::string_view cause, IncidentSeverity severity, std::string_view text) {
    std::fprintf(stderr, "%.*s\n", int(text.size()), text.data());
    std::lock_guard lock(g_incident_mu);
    fs::path path = home_dir() / "incidents.json";
    Json entries = Json::array();
    if (auto old = credential_file_read(path)) {
        if (auto doc = json_parse(*old)) {
            if (const Json* list = json_arr(*doc, "incidents"))
                for (const Json& e : *list)
                    if (json_str(e, "cause")) entries.push_back(e);
        }
    }
    uint64_t now = uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count());
    std::string stored = clip(text);
    bool found = false;
    for (Json& e : entries) {
        if (json_str(e, "cause") != cause) continue;
        e["severity"] = kSeverityNames[std::max(severity_rank(e), int(severity))];
        e["count"] = json_u64(e, "count").value_or(0) + 1;
        e["lastMs"] = now;
        e["lastText"] = stored;
        found = true;
        break;
    }
    if (!found) {
        Json e = Json::object();
        e["cause"] = cause;
        e["severity"] = kSeverityNames[int(severity)];
        e["count"] = 1;
        e["firstMs"] = now;
        e["lastMs"] = now;
        e["lastText"] = stored;
        entries.push_back(std::move(e));
        while (entries.size() > kIncidentKeep) entries.erase(entries.begin());
    }
    Json doc = Json::object();
    doc["incidents"] = std::move(entries);
    auto dir = home_dir_ensure();
    Result<void> written = dir ? plat::write_private_file_atomic(*dir / "incidents.json", json_pretty(doc))
                               : Result<void>(std::unexpected(dir.error()));
    if (!written)
        std::fprintf(stderr,
                     "[tarn:incident] could not record '%.*s' (%s) — this failure is in the log but not in the "
                     "ledger, so `tarn doctor` will under-count it\n",
                     int(cause.size()), cause.data(), written.error().message.c_str());
}

void rescue_token_sync(const fs::path& state_dir, const Credentials& creds, uint64_t now_ms) {
    std::error_code ec;
    if (!fs::exists(state_dir / "companion.json", ec)) return;
    // A companion record is written only by the update plane, which hands tokens over itself.
    std::fprintf(stderr, "[tarn] the rescue companion's token hand-over is not available in this build\n");
}

}  // namespace tarn
