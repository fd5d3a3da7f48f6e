/*
 * Keeps the per-child log of forced merges and words what the lead is told about it.
 * `record_override` posts the issue comment first, since the ids it landed on go into the ledger
 * line, then finds the path, creates the folder and appends one line of JSON. `read_ledger`
 * resolves the same path and hands each line to `parse_line`, which takes back what `to_json`
 * wrote. The words in `kKinds` tie the two ends together. Failures end up in fields of
 * `RecordOutcome` or `Ledger`, from which `line` and the JSON form report them.
 */
#include "crew/gates/overrides.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/text.hpp"
#include "crew/fence/bindings.hpp"
#include "crew/git.hpp"
#include "platform/files.hpp"
#include "platform/lineappend.hpp"

namespace tarn::crew::override_record {

namespace fs = std::filesystem;

namespace {

// `word` is the form stored in ledger lines, so changing one makes lines already written with it
// count as unreadable. `sentence` only goes into the issue comment and can be reworded freely.
struct KindRow {
    Kind kind;
    std::string_view word, sentence;
};
constexpr KindRow kKinds[] = {
    {Kind::Readiness, "readiness", "merged a child that was NOT ready"},
    {Kind::Cohabitant, "cohabitant", "reset a worktree another crew child was standing in (#0688)"},
    {Kind::UnderGate, "under-gate", "merged a branch already contained in ref(s) under a RUNNING gate (#0557)"},
};

const KindRow& row(Kind k) {
    for (const KindRow& r : kKinds)
        if (r.kind == k) return r;
    // Each enumerator has a row above, so only a value outside the enum gets here. A new `Kind`
    // needs its own row, or it would be recorded as readiness.
    return kKinds[0];
}

// The id becomes a file name under the ledger folder. With no slash allowed and the two dot names
// refused, the joined path stays inside that folder: "a/b" fails at the slash, while "fix-12.b"
// passes.
bool usable_child_id(std::string_view id) {
    if (id.empty() || id.size() > 128 || id == "." || id == "..") return false;
    for (unsigned char c : id) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '.' || c == '_';
        if (!ok) return false;
    }
    return true;
}

// The ids "12" and "15" give "#12, #15"; an empty list gives an empty string.
std::string issue_refs(const std::vector<std::string>& ids) {
    std::string out;
    for (const auto& id : ids) out += (out.empty() ? "#" : ", #") + id;
    return out;
}

// Appenders share no lock: a part line a killed one left is fenced off and skipped by the reader.
Result<void> append_line(const fs::path& path, std::string_view line) {
    if (auto r = plat::append_lines_at(path, line, plat::TornTail::fence); !r)
        return std::unexpected(Error(fmt::format("{}: {}", path.string(), r.error().message)));
    return {};
}

std::optional<OverrideRecord> parse_line(std::string_view line) {
    auto doc = json_parse(line);
    if (!doc || !doc->is_object()) return std::nullopt;
    auto when = json_u64(*doc, "whenMs");
    auto lead = json_str(*doc, "lead");
    auto word = json_str(*doc, "kind");
    auto reasons = json_str(*doc, "reasons");
    // These four fields are required. A line without one of them yields nothing, and `read_ledger`
    // counts it as unreadable instead of guessing a value.
    if (!when || !lead || !word || !reasons) return std::nullopt;
    auto kind = kind_of_word(*word);
    if (!kind) return std::nullopt;
    OverrideRecord r{*when, *lead, *kind, *reasons, {}};
    if (const Json* a = json_arr(*doc, "issues")) {
        for (const Json& e : *a) {
            if (!e.is_string()) {
                // The issue list is optional and taken whole or not at all: ["4", 5] leaves the
                // record with no issues, but the record itself is kept.
                r.issues.clear();
                break;
            }
            r.issues.push_back(e.get<std::string>());
        }
    }
    return r;
}

}  // namespace

std::string_view kind_word(Kind k) { return row(k).word; }
std::string_view kind_sentence(Kind k) { return row(k).sentence; }
std::optional<Kind> kind_of_word(std::string_view word) {
    for (const KindRow& r : kKinds)
        if (r.word == word) return r.kind;
    return std::nullopt;
}

Json OverrideRecord::to_json() const {
    Json j = Json::object();
    j["whenMs"] = when_ms;
    j["lead"] = lead;
    j["kind"] = std::string(kind_word(kind));
    j["reasons"] = reasons;
    j["issues"] = issues;
    return j;
}

std::string RecordOutcome::line() const {
    const std::string why = reason.empty() ? "reason unknown" : reason;
    // The order of these tests carries meaning, as each relies on the earlier ones having failed.
    // The later test on `issues_unread` alone implies that no ledger was written, and the later
    // test on `path` alone implies that the issues were read and none was there.
    if (path && !issues.empty())
        return fmt::format("   Override recorded on {} and on this child's crew ledger ({}).", issue_refs(issues),
                           path->string());
    if (path && issues_unread)
        return fmt::format(
            "   Override recorded on this child's crew ledger ({}). Its crew issues could not be read ({}), so none "
            "was commented on — that ledger is the record.",
            path->string(), *issues_unread);
    if (issues_unread)
        return fmt::format(
            "   ⚠ THIS OVERRIDE IS UNRECORDED. The child's crew issues could not be read ({}) and the crew ledger could "
            "not be written ({}). Nothing but this terminal will remember it; write it down yourself.",
            *issues_unread, why);
    if (path)
        return fmt::format(
            "   Override recorded on this child's crew ledger ({}). It owns no open crew issue, so that ledger is the "
            "record — `tarn feature list --all` and `tarn feature check` read it.",
            path->string());
    if (!issues.empty())
        return fmt::format(
            "   Override recorded on {}.\n   ⚠ the crew ledger could NOT be written ({}), so this override survives "
            "only on the issue.",
            issue_refs(issues), why);
    return fmt::format(
        "   ⚠ THIS OVERRIDE IS UNRECORDED. The child owns no open crew issue and the crew ledger could not be written "
        "({}). Nothing but this terminal will remember it; write it down yourself.",
        why);
}

std::optional<fs::path> ledger_path(const fs::path& project_root, std::string_view child) {
    // Writer and reader both come through here, so an id with stray blanks around it reaches the
    // same file from either side.
    const std::string_view id = trim(child);
    if (!usable_child_id(id)) return std::nullopt;
    auto common = guard::common_dir(project_root);
    if (!common) return std::nullopt;
    return *common / "tarnkit-crew-overrides" / std::string(id);
}

std::string comment_text(std::string_view lead_label, Kind kind, std::string_view reasons) {
    return fmt::format("`tarn feature merge --force` by lead {}: {}.\n\n- {}", lead_label, kind_sentence(kind),
                       reasons);
}

RecordOutcome record_override(const fs::path& project_root, std::string_view child, std::string_view lead, Kind kind,
                              std::string_view reasons, uint64_t now_ms) {
    std::string label(trim(lead));
    if (label.empty()) label = "?";
    RecordOutcome out;
    if (auto commented = comment_on_crew_issues(project_root, child, comment_text(label, kind, reasons)))
        out.issues = std::move(*commented);
    else
        out.issues_unread = commented.error().message;
    // Built after the comment attempt, so `issues` names just the ids the comment landed on. It is
    // empty when the issues could not be read.
    const OverrideRecord rec{now_ms, label, kind, std::string(reasons), out.issues};
    auto path = ledger_path(project_root, child);
    if (!path) {
        out.reason = fmt::format("no override ledger for child {} under {}", child, project_root.string());
        return out;
    }
    if (!path->has_parent_path()) {
        out.reason = fmt::format("{} has no parent", path->string());
        return out;
    }
    if (auto made = plat::create_missing_dirs(path->parent_path()); !made) {
        out.reason = fmt::format("{}: {}", path->parent_path().string(), made.error().message);
        return out;
    }
    // JSON escapes a line break inside `reasons`, so a reason of several lines still takes one
    // ledger line; the newline added here ends the record.
    if (auto w = append_line(*path, json_compact(rec.to_json()) + "\n"); !w) {
        out.reason = w.error().message;
        return out;
    }
    // Set only once the append has succeeded, because `line` takes a set path as proof that the
    // ledger holds the record.
    out.path = *path;
    return out;
}

// An override is one line of a few hundred bytes; tens of thousands of them fit.
constexpr size_t kLedgerLimit = 16u << 20;

Ledger read_ledger(const fs::path& project_root, std::string_view child) {
    Ledger l;
    auto path = ledger_path(project_root, child);
    // A child without a usable ledger path gives an empty ledger with no error set, which
    // `to_json` renders as null.
    if (!path) return l;
    // The ledger lies in the repository's git directory: read as the repository's, bounded.
    auto text = plat::read_untrusted_file(*path, kLedgerLimit);
    if (!text) {
        l.error = fmt::format("{}: {}", path->string(), text.error().message);
        return l;
    }
    if (!*text) return l;
    for (const auto& raw : split(**text, '\n')) {
        const std::string_view line = trim(raw);
        if (line.empty()) continue;
        if (auto r = parse_line(line))
            l.records.push_back(std::move(*r));
        else
            ++l.unreadable;
    }
    return l;
}

Json to_json(const Ledger& l) {
    if (l.is_empty()) return nullptr;
    Json j = Json::object();
    j["count"] = l.records.size();
    j["unreadable"] = l.unreadable;
    // Both arms are spelled as `Json` because the conditional operator needs one common type.
    j["error"] = l.error ? Json(*l.error) : Json(nullptr);
    Json recs = Json::array();
    for (const auto& r : l.records) recs.push_back(r.to_json());
    j["records"] = std::move(recs);
    return j;
}

}  // namespace tarn::crew::override_record
