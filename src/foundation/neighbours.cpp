#include "foundation/neighbours.hpp"

#include <chrono>
#include <cstdio>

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

}  // namespace

void incident_record(std::string_view cause, IncidentSeverity severity, std::string_view text) {
    std::fprintf(stderr, "%.*s\n", int(text.size()), text.data());
    uint64_t now = uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count());
    std::string stored = clip(text);
    // The daemon and every command record into one ledger: each count is read and written back
    // under the ledger's lock, so none is lost to a writer in another process.
    auto count_in = [&](const std::optional<std::string>& old) {
        Json entries = Json::array();
        if (old) {
            if (auto doc = json_parse(*old)) {
                if (const Json* list = json_arr(*doc, "incidents"))
                    for (const Json& e : *list)
                        if (json_str(e, "cause")) entries.push_back(e);
            }
        }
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
        return std::optional<std::string>(json_pretty(doc));
    };
    auto dir = home_dir_ensure();
    Result<void> written = dir ? plat::shared_file_update(*dir / "incidents.json", count_in)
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
