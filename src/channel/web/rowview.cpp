/*
 * Turns one stored released-stream row into the JSON a caller sees. A row has to be an object,
 * carry a non-blank `kind` and have that kind in the mapped list; failing any of these hands it to
 * `chanrelease_row_view` with a note saying why. A row that passes gets its common fields first
 * and then a payload chosen by kind. Nothing is kept between calls, so rows can be converted in
 * any order.
 */
#include "channel/web/rowview.hpp"

#include <string>

#include <fmt/format.h>

#include "base/text.hpp"
#include "channel/calls/outbox.hpp"
#include "channel/calls/thread.hpp"

namespace tarn::channel {

namespace {

std::string trimmed_text(const Json& row, const char* key) {
    return std::string(trim(json_str(row, key).value_or("")));
}

bool blank(std::string_view s) { return trim(s).empty(); }

// `kind` is the stored kind, so a held row still arrives here as "refused" and `held` carries the
// difference. Optional members are left out rather than set to null: an "ended" row without a body
// yields an empty object.
Json payload_of(const Json& row, const std::string& kind, bool held) {
    Json p = Json::object();
    if (kind == "progress") {
        std::string text = trimmed_text(row, "text");
        p["text"] = text.empty() ? std::string("Working…") : text;
        p["level"] = "info";
    } else if (kind == "message") {
        p["text"] = json_str(row, "body").value_or("");
    } else if (kind == "inbound") {
        p["text"] = json_str(row, "body").value_or("");
        if (auto from = json_str(row, "from_name"); from && !blank(*from)) p["from"] = *from;
    } else if (kind == "trimmed") {
        p["dropped"] = json_u64(row, "dropped").value_or(0);
        if (auto note = json_str(row, "note"); note && !blank(*note)) p["note"] = *note;
    } else if (kind == "refused") {
        auto g = row.find("guardian");
        const bool verdict = g != row.end() && !g->is_null();
        if (verdict) p["verdict"] = released_guardian_summary(*g);
        if (auto per_hour = json_u64(row, "callsPerHour")) {
            p["callsPerHour"] = *per_hour;
            p["phase"] = "budget";
        }
        // A verdict takes precedence: a held row that already has a guardian result shows the
        // verdict and no waiting text.
        if (held && !verdict) p["waitingFor"] = "Waiting for this channel's owner to review it.";
    } else if (kind == "ended") {
        if (auto reason = json_str(row, "body"); reason && !reason->empty()) p["reason"] = *reason;
    }
    return p;
}

// Keep this list in step with the branches of `payload_of`; a kind added only here would go out
// with an empty payload.
bool mapped(const std::string& kind) {
    for (std::string_view k : {"progress", "message", "inbound", "trimmed", "refused", "ended"})
        if (kind == k) return true;
    return false;
}

}  // namespace

Json row_envelope(const Json& row) {
    if (!row.is_object()) return chanrelease_row_view(row, "this released-stream entry carries no `kind`");
    const std::string kind = trimmed_text(row, "kind");
    if (kind.empty()) return chanrelease_row_view(row, "this released-stream entry carries no `kind`");
    if (!mapped(kind))
        return chanrelease_row_view(row,
                                    fmt::format("released-stream kind '{}' is not mapped by this daemon version", kind));
    // The flag counts on refused rows alone: `held: true` on a "message" row changes nothing.
    const bool held = kind == "refused" && json_bool(row, "held").value_or(false);
    Json v = Json::object();
    v["seq"] = json_u64(row, "seq").value_or(0);
    v["kind"] = held ? std::string("held") : kind;
    v["at"] = row_time_ms(row);
    const std::string origin = json_str(row, "origin").value_or("");
    // An origin outside these four is replaced by the one derived from the kind, so an unknown
    // word is not passed on.
    const bool known = origin == "agent" || origin == "daemon" || origin == "counterparty" || origin == "host";
    v["origin"] = known ? origin : released_origin_of(kind);
    if (std::string call = trimmed_text(row, "callId"); !call.empty()) v["callId"] = call;
    if (auto f = row.find("final"); f != row.end() && f->is_boolean() && f->get<bool>()) v["final"] = true;
    // A count of 0 or 1 is left out; 2 is the first one shown.
    if (auto c = json_u64(row, "coalesced"); c && *c >= 2) v["coalesced"] = *c;
    v["payload"] = payload_of(row, kind, held);
    return v;
}

}  // namespace tarn::channel
