/*
 * Builds one status row per crew child and renders it as JSON, a state word and a detail line.
 * `compute_row_at` gathers the recorded metadata, then reads git only for a worktree that is live,
 * and finally joins gate holders and fences by session id. It does not set the activity, idle
 * time, witness or overrides, so the renderers show whatever those fields hold when they are
 * called. Facts that could not be read stay distinct from good ones, as an unreadable tree or an
 * unset optional.
 */
#include "crew/members/featurerow.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/text.hpp"
#include "crew/fence/area.hpp"
#include "crew/spawn/base.hpp"
#include "crew/git.hpp"
#include "crew/members/readers.hpp"
#include "foundation/host/gatelease.hpp"

namespace tarn::crew {

namespace fs = std::filesystem;

namespace {

// Merges several lambdas into one visitor. `std::visit` needs a match for each alternative, so a
// new tree or head state without its own lambda stops the build instead of being shown wrongly.
template <class... F>
struct overload : F... {
    using F::operator()...;
};
// Lets the lambda types be deduced from the braces at each use.
template <class... F>
overload(F...) -> overload<F...>;

// A missing value and an empty one both read as "", so callers treat the two alike.
std::string text_of(const Json& j, std::string_view key) { return json_str(j, key).value_or(""); }

// Blanks folded to single spaces, ends trimmed.
std::string fold_words(std::string_view text) {
    std::string out;
    for (const auto& w : split_whitespace(text)) {
        if (!out.empty()) out += ' ';
        out += w;
    }
    return out;
}

// "{}@{}" per candidate joined by "≠" when they disagree; the one sha when they agree.
std::string base_sha_of(const BaseResolution& res) {
    if (res.candidates.empty()) return {};
    // A single candidate agrees with itself, so names appear only when at least two shas differ:
    // main at a1 and origin/main at b2 give "main@a1≠origin/main@b2".
    const bool agree = std::all_of(res.candidates.begin(), res.candidates.end(),
                                   [&](const BaseCandidate& c) { return c.sha == res.candidates.front().sha; });
    if (agree) return res.candidates.front().sha;
    std::vector<std::string> parts;
    for (const auto& c : res.candidates) parts.push_back(fmt::format("{}@{}", c.name, c.sha));
    return fmt::format("{}", fmt::join(parts, "≠"));
}

// The order of the checks is the priority: an unreadable ledger hides everything else, then the
// last record, then a count of records that could not be read. An empty result means there is
// nothing to show.
std::string override_badge(const override_record::Ledger& l, uint64_t as_of_ms) {
    if (l.error) return fmt::format("⚠ override ledger UNREADABLE ({})", *l.error);
    if (!l.records.empty()) {
        const auto& last = l.records.back();
        // A record stamped later than the row's time gives age 0, since the unsigned subtraction
        // would otherwise wrap to a huge number. With 90000 and 30000 the age is 60 seconds.
        const uint64_t age_s = as_of_ms > last.when_ms ? (as_of_ms - last.when_ms) / 1000 : 0;
        std::string s = fmt::format("⚠ force-merged ({}, {} ago)", override_record::kind_word(last.kind), age_compact(age_s));
        // The last record is the one spelled out, so three records add " +2 earlier".
        if (l.records.size() > 1) s += fmt::format(" +{} earlier", l.records.size() - 1);
        if (l.unreadable > 0) s += fmt::format(" +{} unreadable", l.unreadable);
        return s;
    }
    // Reached only when no record could be read; the damaged ones still prove an override, so the
    // badge is not left out.
    if (l.unreadable > 0)
        return fmt::format("⚠ {} unreadable override record(s) — something was force-merged here", l.unreadable);
    return {};
}

}  // namespace

// The leading space belongs to the marker, so it can be appended straight to other text and a
// clean tree adds nothing.
std::string_view dirt_marker(const TreeDirt& d) {
    return std::visit(overload{[](const TreeDirt::Clean&) { return std::string_view(); },
                               [](const TreeDirt::Dirty&) { return std::string_view(" ✗dirty"); },
                               [](const TreeDirt::Unreadable&) { return std::string_view(" ?unreadable"); }},
                      d.v);
}

std::string_view dirt_word(const TreeDirt& d) {
    return std::visit(overload{[](const TreeDirt::Clean&) { return std::string_view("clean"); },
                               [](const TreeDirt::Dirty&) { return std::string_view("dirty"); },
                               [](const TreeDirt::Unreadable&) { return std::string_view("unreadable"); }},
                      d.v);
}

// An unreadable tree blocks as well, because it cannot be shown to be clean.
bool dirt_blocks_merge(const TreeDirt& d) { return !d.clean(); }

std::string_view head_marker(const headstate::HeadState& h) {
    using H = headstate::HeadState;
    return std::visit(overload{[](const H::Attached&) { return std::string_view(); },
                               [](const H::Rebasing&) { return std::string_view(" ⟳REBASING"); },
                               [](const H::InOperation& o) {
                                   if (o.op == "merge") return std::string_view(" ⟳MERGING");
                                   if (o.op == "cherry-pick") return std::string_view(" ⟳CHERRY-PICK");
                                   // Any operation other than the two tested above is shown as a
                                   // revert.
                                   return std::string_view(" ⟳REVERTING");
                               },
                               [](const H::Detached&) { return std::string_view(" ⚠DETACHED"); }},
                      h.v);
}

std::string first_clause(std::string_view text) {
    const std::string_view t = trim(text);
    // Only the first stop mark is considered. All of them are ASCII, so the cut cannot fall inside
    // a UTF-8 character.
    const size_t at = t.find_first_of("\n!.:;?");
    if (at != std::string_view::npos) {
        const size_t cut = at + (t[at] == ':' ? 1 : 0);
        // A clause under 8 bytes says too little, so the whole text is used. "Fix parser: handle
        // tabs" becomes "Fix parser:" with its colon kept, while "Fix: handle tabs" would be cut
        // at 4 and stays whole.
        if (cut >= 8) return fold_words(t.substr(0, cut));
    }
    return fold_words(t);
}

std::string clamp_label(std::string_view text) {
    const std::string folded = fold_words(text);
    if (utf8_length(folded) <= 56) return folded;
    std::string out;
    size_t taken = 0;
    for (const auto& w : split(folded, ' ')) {
        const size_t n = utf8_length(w);
        // Leaves room for a joining space and the ellipsis within 56 characters. With 50 taken, a
        // word of 4 passes and brings the total to 55, plus the ellipsis 56; a word of 5 stops the
        // loop.
        if (taken + n >= 55) break;
        if (!out.empty()) {
            out += ' ';
            ++taken;
        }
        out += w;
        taken += n;
    }
    // A first word of 55 characters or more leaves nothing collected, so it is cut inside the word
    // rather than giving a bare ellipsis.
    if (out.empty()) out = std::string(utf8_prefix(folded, 55));
    return out + "…";
}

// A feature of blanks counts as missing and the brief is used. If both are blank the label is
// empty.
std::string label_for_row(std::string_view feature, std::string_view brief) {
    const std::string_view pick = trim(feature).empty() ? brief : feature;
    return clamp_label(first_clause(pick));
}

// Every key is written for every row, with null for an unknown value, so a reader need not test
// for presence.
Json FeatureRow::to_json() const {
    Json j = Json::object();
    j["id"] = id;
    j["title"] = title;
    j["role"] = "feature";
    j["standalone"] = standalone;
    j["dir"] = dir;
    j["worktree"] = dir;
    j["branch"] = branch;
    j["base"] = base;
    j["ahead"] = ahead;
    j["behind"] = behind;
    // True for an unreadable tree too; `dirtyState` and `dirtyWhy` tell that case from real
    // changes.
    j["dirty"] = dirt_blocks_merge(dirt);
    j["dirtyState"] = dirt_word(dirt);
    if (auto* u = std::get_if<TreeDirt::Unreadable>(&dirt.v)) j["dirtyWhy"] = u->why;
    else j["dirtyWhy"] = nullptr;
    j["gone"] = gone;
    j["activity"] = activity;
    j["idleMs"] = json_or_null(idle_ms);
    j["feature"] = feature;
    j["name"] = name;
    j["brief"] = brief;
    Json shared = Json::array();
    if (area) {
        j["area"] = *area;
        // The shared paths are derived from the declared areas on each call. Without areas the
        // list stays empty, and `area` being null shows that nothing was declared.
        for (const auto& s : guard::fence_of_areas(*area, {}).shared) shared.push_back(s);
    } else {
        j["area"] = nullptr;
    }
    j["shared"] = std::move(shared);
    j["forceOverrides"] = override_record::to_json(overrides);
    j["oracle"] = oracle;
    j["gateSlot"] = gate_slot;
    j["gatePid"] = gate_pid;
    j["baseSha"] = base_sha;
    j["asOf"] = utc_timestamp_at_ms(as_of_ms);
    j["asOfMs"] = as_of_ms;
    j["landed"] = json_or_null(landed);
    j["aheadIsBySha"] = true;
    return j;
}

std::string FeatureRow::state() const {
    // A missing folder outranks any reported activity.
    if (gone) return standalone ? "folder-gone" : "worktree-gone";
    return readiness::activity_word(activity, idle_ms, witness);
}

std::optional<std::string> FeatureRow::detail_line(bool fences) const {
    std::vector<std::string> parts;
    // Tested before `gone`, because a standalone child with no recorded folder is also marked gone
    // and would otherwise print an empty path.
    if (dir.empty()) parts.emplace_back("worktree: NOT RECORDED");
    else if (gone) parts.push_back(fmt::format("worktree GONE (was {})", dir));
    else parts.push_back(dir);
    const std::vector<std::string> globs = area.value_or(std::vector<std::string>{});
    const guard::Fence f = guard::fence_of_areas(globs, {});
    // No area and an empty area list end up here alike, as both yield no declared globs.
    if (f.declared.empty()) {
        parts.emplace_back("area: ANY PATH — not partitioned (never recorded)");
    } else if (fences) {
        for (auto& line : guard::fence_rows_declared_only(globs)) parts.push_back(std::move(line));
    } else {
        parts.push_back(fmt::format("fence: {} path(s) + {} shared — `tarn feature guard {}` for the globs, STRICT flag "
                                    "and auto-claimed paths",
                                    f.declared.size(), f.shared.size(), id));
    }
    if (auto badge = override_badge(overrides, as_of_ms); !badge.empty()) parts.push_back(std::move(badge));
    return fmt::format("      {}", fmt::join(parts, "  ·  "));
}

// The time is a parameter so that the row's timestamp and the age in its override badge are
// measured from the same moment.
FeatureRow compute_row_at(const Json& session_row, const std::vector<GateHolder>& holders,
                          const std::vector<guard::ArmedChild>& fences, uint64_t now_ms) {
    FeatureRow r;
    r.id = text_of(session_row, "sessionId");
    // Absent metadata or crew data becomes an empty object, so the lookups below yield empty
    // values instead of needing checks of their own.
    const Json meta = json_obj(session_row, "metadata") ? *json_obj(session_row, "metadata") : Json::object();
    const Json crew = json_obj(meta, "crew") ? *json_obj(meta, "crew") : Json::object();
    if (const Json* summary = json_obj(meta, "summary"); summary && json_str(*summary, "text"))
        r.title = *json_str(*summary, "text");
    else
        r.title = text_of(meta, "name");
    r.feature = label_for_row(text_of(crew, "feature"), text_of(crew, "brief"));
    r.brief = text_of(crew, "brief");
    r.name = std::string(trim(text_of(crew, "name")));
    r.oracle = std::string(trim(text_of(crew, "oracle")));
    // Assigned only when recorded, so the row's default base survives an absent or empty value.
    if (auto b = json_str(crew, "baseBranch"); b && !b->empty()) r.base = *b;
    r.standalone = json_bool(crew, "standalone") == true;
    r.dir = childmode::child_directory(crew, text_of(session_row, "directory"));
    r.as_of_ms = now_ms;

    // A standalone child is judged by its folder alone. No git is asked, so branch, counts, dirt
    // and landed keep their defaults.
    if (r.standalone) {
        std::error_code ec;
        r.gone = r.dir.empty() || !fs::exists(fs::path(r.dir), ec);
    } else {
        const bool live = presence::presence_of(r.dir).is_live();
        // Unlike a standalone child, a worktree child without a recorded folder is not called
        // gone; the detail line reports it as not recorded.
        r.gone = !live && !r.dir.empty();
        r.branch = text_of(crew, "branch");
        if (live) {
            const fs::path wt(r.dir);
            // The recorded branch is preferred, and the checked-out one is read only when nothing
            // was recorded.
            if (r.branch.empty()) r.branch = gitmerge::current_branch(wt);
            auto stated = gitmerge::ahead_behind_stated(wt, r.base);
            r.ahead = stated.counts.ahead;
            r.behind = stated.counts.behind;
            r.head_state = std::move(stated.state);
            r.dirt = TreeDirt::of(wt);
            r.base_sha = base_sha_of(gitmerge::resolve_base(wt, r.base));
            // The in-memory merge is the row's dearest read: only asked when something is ahead.
            if (r.ahead > 0 && !r.branch.empty() && !r.branch.starts_with('-')) {
                auto probe = landing::probe(wt, r.branch, r.base);
                // Three outcomes are kept: landed, not landed, and unset when the probe could not
                // tell, which becomes null in the JSON.
                if (std::holds_alternative<landing::Landing::AlreadyLanded>(probe.v)) r.landed = true;
                else if (!std::holds_alternative<landing::Landing::Unknown>(probe.v)) r.landed = false;
            }
        }
    }

    for (const auto& h : holders)
        if (!h.session.empty() && h.session == r.id) {
            r.gate_slot = h.slot;
            r.gate_pid = h.pid;
            break;
        }
    for (const auto& f : fences)
        if (f.session_id == r.id) {
            // An armed fence with no areas leaves `area` unset, so the row reads as not
            // partitioned.
            if (!f.areas.empty()) r.area = f.areas;
            break;
        }
    return r;
}

FeatureRow compute_row_full(const Json& session_row, const std::vector<GateHolder>& holders,
                            const std::vector<guard::ArmedChild>& fences) {
    return compute_row_at(session_row, holders, fences, now_ms());
}

// Holders and fences are not looked up here, so an empty gate slot or unset area in this row says
// nothing about the child.
FeatureRow compute_row(const Json& session_row) { return compute_row_full(session_row, {}, {}); }

std::vector<GateHolder> gate_holders(const fs::path& slots_dir) {
    std::vector<GateHolder> out;
    // Keeps the order of the lease read, which decides the entry `compute_row_at` reports when a
    // session appears twice.
    for (auto& h : gate_lease_queue_read(slots_dir)) out.push_back({std::move(h.session), std::move(h.name), h.pid});
    return out;
}

}  // namespace tarn::crew
