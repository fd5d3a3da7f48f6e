#include "foundation/incident.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <optional>

#include "base/json.hpp"
#include "base/text.hpp"
#include "foundation/config.hpp"
#include "platform/files.hpp"

namespace tarn {

namespace {

constexpr size_t kIncidentKeep = 50;
constexpr size_t kIncidentTextMax = 240;
constexpr size_t kTokenWordMin = 24;
constexpr std::string_view kRedacted = "<redacted>";
constexpr std::array<std::string_view, 4> kSeverityNames = {"ok", "warn", "BROKEN", "UNKNOWN"};
constexpr std::array<std::string_view, 9> kMarkers = {"Bearer ", "bearer ", "token=",  "Token=",        "key=",
                                                      "Key=",    "secret=", "password=", "authorization="};

IncidentSeverity severity_from(const std::optional<std::string>& name) {
    for (int i = 0; i < 3; ++i)
        if (name && *name == kSeverityNames[size_t(i)]) return IncidentSeverity(i);
    return IncidentSeverity::Unknown;
}

// At most 240 bytes, cut at a character boundary, with an ellipsis when cut.
std::string clip(std::string_view text) {
    if (text.size() <= kIncidentTextMax) return std::string(text);
    size_t end = kIncidentTextMax;
    while (end > 0 && (uint8_t(text[end]) & 0xC0) == 0x80) --end;
    return std::string(text.substr(0, end)) + "…";
}

// Member names whose string value is a secret, compared without case, also as the end of a
// longer name ("access_token", "clientSecret").
constexpr std::array<std::string_view, 5> kSecretMembers = {"token", "password", "secret", "apikey", "authorization"};
constexpr size_t kMemberNameMax = 64;

bool secret_member(std::string_view name) {
    const std::string lower = to_lower_ascii(name);
    return std::ranges::any_of(kSecretMembers, [&](std::string_view m) { return lower.ends_with(m); });
}

// Where the string that starts after its opening `quote` ends (the closing quote's offset), or
// npos, also when that is more than `most` bytes on. A backslash escapes the next character, so
// an escaped quote inside a plain string does not end it.
size_t string_end(std::string_view text, size_t from, std::string_view quote, size_t most = SIZE_MAX) {
    const size_t to = text.size() - from > most ? from + most : text.size();
    for (size_t i = from; i < to; ++i) {
        if (text.compare(i, quote.size(), quote) == 0) return i;
        if (text[i] == '\\') ++i;
    }
    return std::string_view::npos;
}

size_t skip_blanks(std::string_view text, size_t i) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
    return i;
}

// Pass 0: the string values of secret-named JSON members, at any depth, also in JSON that sits
// escaped inside another JSON string (a server's error body quoted in a log line).
std::string redact_json_members(std::string_view text) {
    std::string out;
    size_t copied = 0, i = 0;
    while ((i = text.find('"', i)) != std::string_view::npos) {
        const bool escaped = i > 0 && text[i - 1] == '\\';
        const std::string_view quote = escaped ? std::string_view("\\\"") : std::string_view("\"");
        const size_t name_at = i + 1;
        // Any quote may open a member name: a string that is not one is looked into as well,
        // since escaped JSON inside it has members of its own.
        ++i;
        const size_t name_end = string_end(text, name_at, quote, kMemberNameMax);
        if (name_end == std::string_view::npos) continue;
        size_t j = skip_blanks(text, name_end + quote.size());
        if (j >= text.size() || text[j] != ':' || !secret_member(text.substr(name_at, name_end - name_at))) continue;
        j = skip_blanks(text, j + 1);
        if (text.compare(j, quote.size(), quote) != 0) continue;
        const size_t value_at = j + quote.size();
        const size_t value_end = string_end(text, value_at, quote);
        if (value_end == std::string_view::npos) break;
        out.append(text.substr(copied, value_at - copied));
        if (value_end > value_at) out.append(kRedacted);
        copied = value_end;
        i = value_end + quote.size();
    }
    out.append(text.substr(copied));
    return out;
}

bool value_end(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f' || c == '"' || c == '&' ||
           c == '\'' || c == ')';
}

// Pass 1: the value after each marker. The marker that occurs first in the text is taken first, so
// every marked value is redacted whatever the order of the markers in the text.
std::string redact_marked(std::string_view text) {
    std::string out;
    std::string_view rest = text;
    for (;;) {
        size_t best = std::string_view::npos;
        std::string_view marker;
        for (std::string_view m : kMarkers) {
            size_t at = rest.find(m);
            if (at < best) best = at, marker = m;
        }
        if (best == std::string_view::npos) break;
        size_t value_at = best + marker.size();
        size_t value_to = value_at;
        while (value_to < rest.size() && !value_end(rest[value_to])) ++value_to;
        out.append(rest.substr(0, value_at));
        if (value_to > value_at) out.append(kRedacted);
        rest.remove_prefix(value_to);
    }
    out.append(rest);
    return out;
}

bool token_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
           c == '-' || c == '.' || c == '=' || c == '_';
}

bool looks_like_token(std::string_view w) {
    if (w.size() < kTokenWordMin) return false;
    if (w.starts_with("eyJ")) return true;
    if (w.find('/') != std::string_view::npos && w.find('.') != std::string_view::npos) return false;
    // Three or more short parts joined by - _ . read as a name (a slug, a dotted identifier).
    size_t parts = 1, part_len = 0;
    bool parts_short = true;
    for (char c : w) {
        if (c == '-' || c == '_' || c == '.') {
            ++parts;
            part_len = 0;
        } else if (++part_len > kTokenWordMin - 1) {
            parts_short = false;
        }
    }
    if (parts >= 3 && parts_short) return false;
    size_t letters = 0, digits = 0;
    for (char c : w) {
        if (c >= '0' && c <= '9') ++digits;
        else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) ++letters;
    }
    return letters > 0 && digits > 0 && letters + digits > kTokenWordMin - 1;
}

// Pass 2: long words that look like tokens.
std::string redact_words(std::string_view text) {
    std::string out;
    size_t i = 0;
    while (i < text.size()) {
        size_t end = i;
        while (end < text.size() && token_char(text[end])) ++end;
        std::string_view word = text.substr(i, end - i);
        if (looks_like_token(word)) out.append(kRedacted);
        else out.append(word);
        if (end < text.size()) out.push_back(text[end++]);
        i = end;
    }
    return out;
}

IncidentEntry entry_from(const Json& e) {
    IncidentEntry out;
    out.cause = *json_str(e, "cause");
    out.last_ms = json_u64(e, "lastMs").value_or(0);
    out.first_ms = json_u64(e, "firstMs").value_or(out.last_ms);
    out.count = uint32_t(std::min<uint64_t>(json_u64(e, "count").value_or(0), UINT32_MAX));
    out.last_text = json_str(e, "lastText").value_or("");
    out.severity = severity_from(json_str(e, "severity"));
    return out;
}

Json entry_json(const IncidentEntry& e) {
    Json j = Json::object();
    j["cause"] = e.cause;
    j["severity"] = incident_severity_name(e.severity);
    j["count"] = e.count;
    j["firstMs"] = e.first_ms;
    j["lastMs"] = e.last_ms;
    j["lastText"] = e.last_text;
    return j;
}

}  // namespace

std::string_view incident_severity_name(IncidentSeverity s) { return kSeverityNames[size_t(s) & 3]; }

std::vector<IncidentEntry> incidents_parse(std::string_view text) {
    std::vector<IncidentEntry> out;
    auto doc = json_parse(text);
    if (!doc) return out;
    const Json* list = json_arr(*doc, "incidents");
    if (!list) return out;
    for (const Json& e : *list)
        if (json_str(e, "cause")) out.push_back(entry_from(e));
    return out;
}

std::vector<IncidentEntry> incidents_load() {
    auto text = plat::read_private_file(home_dir() / "incidents.json");
    if (!text || !*text) return {};
    return incidents_parse(**text);
}

std::string incident_redact(std::string_view text) {
    return redact_words(redact_marked(redact_json_members(text)));
}

void incident_record(std::string_view cause, IncidentSeverity severity, std::string_view text) {
    // The log gets the redacted text too: the daemon's log is read by more people than the ledger.
    const std::string redacted = incident_redact(text);
    log_line(redacted);
    const uint64_t now = uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::system_clock::now().time_since_epoch())
                                      .count());
    const std::string stored = clip(redacted);
    // The daemon and every command record into one ledger: each count is read and written back
    // under the ledger's lock, so none is lost to a writer in another process or thread.
    auto count_in = [&](const std::optional<std::string>& old) {
        std::vector<IncidentEntry> entries = old ? incidents_parse(*old) : std::vector<IncidentEntry>{};
        auto same = std::find_if(entries.begin(), entries.end(), [&](const IncidentEntry& e) { return e.cause == cause; });
        if (same != entries.end()) {
            same->count = same->count == UINT32_MAX ? UINT32_MAX : same->count + 1;
            same->last_ms = now;
            same->last_text = stored;
            same->severity = std::max(same->severity, severity);
        } else {
            entries.push_back(IncidentEntry{std::string(cause), stored, now, now, 1, severity});
            if (entries.size() > kIncidentKeep)
                entries.erase(entries.begin(), entries.begin() + ptrdiff_t(entries.size() - kIncidentKeep));
        }
        Json list = Json::array();
        for (const IncidentEntry& e : entries) list.push_back(entry_json(e));
        Json doc = Json::object();
        doc["incidents"] = std::move(list);
        return std::optional<std::string>(json_pretty(doc));
    };
    auto dir = home_dir_ensure();
    Result<void> written = dir ? plat::shared_file_update(*dir / "incidents.json", count_in)
                               : Result<void>(std::unexpected(dir.error()));
    if (!written)
        log_line("[tarn:incident] could not record '" + std::string(cause) + "' (" + written.error().message +
                 ") — this failure is in the log but not in the ledger, so `tarn doctor` will under-count it");
}

}  // namespace tarn
