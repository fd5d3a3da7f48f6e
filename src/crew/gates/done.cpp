/*
 * Stores and reads back a child's `feature done` report as a JSON file in the user's crew
 * directory. Writing, reading and clearing all derive the file name from the child id in the same
 * way, which is what lets the lead find what the child wrote. Reading keeps three outcomes apart:
 * a report, no record, and a record that cannot be used.
 */
#include "crew/gates/done.hpp"

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/text.hpp"
#include "foundation/config.hpp"
#include "platform/files.hpp"

namespace tarn::crew {

namespace fs = std::filesystem;

fs::path crew_user_dir(std::string_view leaf) {
    fs::path root;
    // An empty or non-UTF-8 TARN_HOME falls through to HOME. TARN_HOME is used as it stands,
    // without a `.tarn` level: /srv/t with leaf "done" gives /srv/t/crew/done.
    if (auto h = env_var("TARN_HOME"); h && !h->empty() && is_valid_utf8(*h))
        root = *h;
    else if (auto home = env_var("HOME"))
        root = fs::path(*home) / ".tarn";
    else
        root = ".tarn";
    return root / "crew" / std::string(leaf);
}

std::string crew_ledger_file_name(std::string_view child) {
    std::string out;
    out.reserve(child.size() + 5);
    for (unsigned char c : child) {
        // Works byte by byte, so dots and slashes cannot survive and the name stays a single
        // component inside the directory. "ab/c.1" becomes "ab_c_1.json", and a two-byte UTF-8
        // character becomes two underscores.
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
        out.push_back(keep ? char(c) : '_');
    }
    return out + ".json";
}

Result<void> write_crew_ledger_file(const fs::path& dir, std::string_view child, std::string_view bytes) {
    // The directory has to exist before the atomic write, which puts its temporary file there. A
    // failure here returns before anything is written.
    if (auto made = plat::create_missing_dirs(dir); !made) return std::unexpected(made.error());
    return plat::write_private_file_atomic(dir / crew_ledger_file_name(child), bytes);
}

namespace {

Json opt_text(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }

// A member that counts only as text that is not blank; kept as written.
std::optional<std::string> non_blank_text(const Json& j, std::string_view key) {
    auto s = json_str(j, key);
    if (!s || trim(*s).empty()) return std::nullopt;
    return s;
}

}  // namespace

DoneLedger DoneLedger::default_for_user() { return {crew_user_dir("done")}; }

fs::path DoneLedger::path_for(std::string_view child) const { return dir / crew_ledger_file_name(child); }

Result<void> DoneLedger::record(std::string_view child, const DoneReport& r) const {
    Json j = Json::object();
    j["atMs"] = r.at_ms;
    j["child"] = std::string(child);
    // An absent oracle or sha is written as null, not left out; `read` turns null back into an
    // empty optional.
    j["oracle"] = opt_text(r.oracle);
    j["sha"] = opt_text(r.sha);
    return write_crew_ledger_file(dir, child, json_compact(j) + "\n");
}

void DoneLedger::clear(std::string_view child) const {
    std::error_code ec;
    fs::remove(path_for(child), ec);
}

DoneState DoneLedger::read(std::string_view child) const {
    auto text = plat::read_private_file(path_for(child));
    // The outer result is the read failing, the inner optional is the file not being there. They
    // must be tested in this order, because only a successful read can say that the child has not
    // reported.
    if (!text) return {DoneState::Unreadable{"the record exists and could not be read: " + text.error().message}};
    if (!*text) return {DoneState::Absent{}};
    auto doc = json_parse(**text);
    if (!doc)
        return {DoneState::Unreadable{"a `feature done` record IS on disk for this child and is not valid JSON — so "
                                      "                      the child did write here, and what it wrote cannot be "
                                      "read"}};
    // The object test comes first because indexing a JSON value of another type by key is not
    // valid. The pointer refers into `doc`, which lives until the return.
    const Json* at = doc->is_object() && doc->contains("atMs") ? &(*doc)["atMs"] : nullptr;
    // A negative, fractional or quoted time is refused, since the age arithmetic needs an unsigned
    // count. A missing oracle or sha does not spoil the record; only `atMs` is required.
    if (!at || !at->is_number_unsigned())
        return {DoneState::Unreadable{"a `feature done` record IS on disk for this child and carries no readable "
                                      "                      `atMs` — so it reported and the record is incomplete"}};
    return {DoneState::Reported{{at->get<uint64_t>(), non_blank_text(*doc, "oracle"), non_blank_text(*doc, "sha")}}};
}

// The comparison guards an unsigned subtraction that would otherwise wrap to a huge age when the
// clocks disagree: now 900 against 1000 gives 0, now 5000 against 2000 gives 3000.
uint64_t done_age_ms(const DoneReport& r, uint64_t now_ms) { return now_ms > r.at_ms ? now_ms - r.at_ms : 0; }

std::string done_record_failed_text(std::string_view error) {
    return fmt::format(
        "⚠ Could not record this `feature done` ({}). Your merge-request still goes out, but `tarn feature check` "
        "will report that you have not reported done and `tarn feature merge` may refuse; your lead can merge with "
        "--force.",
        error);
}

}  // namespace tarn::crew
