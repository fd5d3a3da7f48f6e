/*
 * Judges whether uncommitted changes in the lead's tree stand in the way of landing a branch.
 * `worktree_census` reads the tracked changes from git status, lets `relevant_dirt` discard those
 * that already match the upstream revision, and sorts the rest by whether they are staged or touch
 * files the branch brings in. Staged paths go on to `staged_analysis`, which checks whether their
 * content is already on a base ref. Status and incoming-path failures become `Unknown`, and a
 * failed measurement falls back to plain `Index`, so doubt ends in a blocking verdict.
 */
#include "crew/landing/leaddirt.hpp"

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

#include "base/text.hpp"
#include "crew/git.hpp"

namespace tarn::crew::gitmerge {

namespace fs = std::filesystem;

namespace {

// Git ends each `-z` record with a NUL, which leaves an empty last piece after splitting; dropping
// empties removes it. Names with spaces or line feeds survive intact.
std::vector<std::string> nul_names(std::string_view out) {
    std::vector<std::string> names;
    for (std::string& n : split(out, '\0'))
        if (!n.empty()) names.push_back(std::move(n));
    return names;
}

// Whole lines as a line reader yields them: split at line feeds, a trailing carriage return
// dropped, no empty piece after a final line feed.
std::set<std::string> line_set(std::string_view text) {
    std::set<std::string> out;
    while (!text.empty()) {
        size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (line.ends_with('\r')) line.remove_suffix(1);
        out.emplace(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return out;
}

// The "--" keeps git from reading a path as an option or a revision, so options and refs must
// already be in `args`.
GitArgs with_paths(GitArgs args, const std::vector<std::string>& paths) {
    args.push_back("--");
    args.insert(args.end(), paths.begin(), paths.end());
    return args;
}

// Yields `StagedOnBase` only when every staged path passes both tests: some base ref exists
// against which it adds no lines, and each of its lines occurs in at least one ref. The first path
// to fail returns `Index` with the full staged list, as do an empty list, one above the limit, or
// no refs.
LeadDirt staged_analysis(const fs::path& root, std::string_view upstream, const std::vector<std::string>& staged) {
    const std::vector<std::string> refs = base_ref_names(root, upstream);
    if (staged.empty() || staged.size() > kStagedAnalysisMax || refs.empty()) return {LeadDirt::Index{staged}};

    std::map<std::string, std::string> blobs;
    if (auto ls = git(root, with_paths({"-c", "core.quotePath=false", "ls-files", "--stage", "-z"}, staged)))
        for (const std::string& rec : nul_names(*ls)) {
            // A record reads "100644 <blob> 0<TAB>src/a.cpp", so the blob id is the second word
            // before the tab. A path staged for deletion has no record, hence no blob, and ends as
            // `Index`.
            size_t tab = rec.find('\t');
            if (tab == std::string::npos) continue;
            auto words = split_whitespace(std::string_view(rec).substr(0, tab));
            if (words.size() >= 2) blobs[rec.substr(tab + 1)] = words[1];
        }

    // (ref index, path) -> added count, or nothing for "not a number"; a ref whose run failed
    // records nothing at all.
    std::vector<std::optional<std::map<std::string, std::optional<uint32_t>>>> added(refs.size());
    for (size_t i = 0; i < refs.size(); ++i) {
        auto out = git(root, with_paths({"-c", "core.quotePath=false", "diff", "--cached", "--numstat",
                                         "--end-of-options", refs[i]},
                                        staged));
        if (!out) continue;
        std::map<std::string, std::optional<uint32_t>> counts;
        // Numstat prints no line for a path that equals the ref, so each path starts at 0. This
        // also guarantees that the later `at(path)` finds an entry.
        for (const std::string& p : staged) counts[p] = 0;
        for (const std::string& line : split(*out, '\n')) {
            auto fields = split(line, '\t');
            if (fields.size() < 3) continue;
            // Binary files show "-" instead of a number; that parses to nothing and later marks
            // the path as not measured.
            auto n = parse_u64_decimal(fields[0]);
            counts[fields[2]] = n && *n <= UINT32_MAX ? std::optional<uint32_t>(static_cast<uint32_t>(*n)) : std::nullopt;
        }
        added[i] = std::move(counts);
    }

    std::vector<std::pair<std::string, std::string>> pairs;
    for (const std::string& path : staged) {
        StagedMeasure m{path};
        if (auto b = blobs.find(path); b != blobs.end()) m.blob = b->second;
        if (m.blob)
            if (auto content = git(root, {"cat-file", "-p", *m.blob})) {
                // Sets ignore order and repetition, so a moved or duplicated line is not new. With
                // staged lines a and b, one ref holding only a and another only b, nothing remains
                // here, yet each ref still sees one added line; the `min_added` test is what
                // rejects that case.
                std::set<std::string> fresh = line_set(*content);
                for (const std::string& ref : refs) {
                    // A ref that lacks the file counts as empty text, so it removes nothing from
                    // `fresh`.
                    auto theirs = git(root, {"show", "--end-of-options", ref + ":" + path});
                    for (const std::string& l : line_set(theirs ? std::string_view(*theirs) : std::string_view()))
                        fresh.erase(l);
                    m.compared = true;
                }
                m.new_lines = static_cast<uint32_t>(fresh.size());
            }
        m.measured = true;
        // Takes the smallest count over the refs: 3 added against one and 0 against another gives
        // 0. A single failed or non-numeric count clears `measured` and so rejects the path, even
        // if another ref gave 0.
        std::optional<uint32_t> least;
        for (const auto& counts : added) {
            if (!counts) {
                m.measured = false;
                continue;
            }
            const std::optional<uint32_t>& n = counts->at(path);
            if (!n) m.measured = false;
            else least = least ? std::min(*least, *n) : *n;
        }
        if (m.measured && least) m.min_added = *least;
        if (!(m.measured && m.compared && m.min_added == 0 && m.new_lines == 0 && m.blob && m.blob->size() >= 7))
            return {LeadDirt::Index{staged}};
        pairs.emplace_back(path, *m.blob);
    }
    std::ranges::sort(pairs);
    return {LeadDirt::StagedOnBase{std::move(pairs)}};
}

}  // namespace

// `Unknown` blocks too: a tree that could not be read is not treated as clean.
bool LeadDirt::blocks() const {
    return !std::holds_alternative<Clean>(v) && !std::holds_alternative<Bystanders>(v);
}

// `Clean` and `Unknown` both give an empty list, so use `blocks()` rather than emptiness to decide
// whether landing may proceed.
std::vector<std::string> LeadDirt::paths() const {
    if (auto* b = std::get_if<Bystanders>(&v)) return b->paths;
    if (auto* o = std::get_if<Overlap>(&v)) return o->paths;
    if (auto* i = std::get_if<Index>(&v)) return i->paths;
    std::vector<std::string> out;
    if (auto* s = std::get_if<StagedOnBase>(&v))
        for (const auto& [path, blob] : s->pairs) out.push_back(path);
    return out;
}

RelevantDirt relevant_dirt(const fs::path& project_root, std::string_view upstream,
                           const std::vector<StatusEntry>& entries) {
    // Only an unstaged entry is judged by the diff, so without one no tree is walked for it.
    std::optional<std::set<std::string>> differing;
    if (std::ranges::any_of(entries, [](const StatusEntry& e) { return !e.staged; }))
        if (auto diff = git(project_root, {"diff", "--name-only", "-z", "--end-of-options", std::string(upstream), "--"})) {
            differing.emplace();
            for (std::string& n : nul_names(*diff)) differing->insert(std::move(n));
        }
    RelevantDirt out;
    for (const StatusEntry& e : entries) {
        // An unstaged entry is dropped only when the diff succeeded and shows no difference from
        // upstream. If the diff failed, everything is kept.
        if (!differing || e.staged || differing->contains(e.path)) out.kept.push_back(e);
        else ++out.dropped;
    }
    out.kept_count = out.kept.size();
    return out;
}

// Three dots compare `b` with its merge base with `a`, so changes made only on `a` are left out.
// `--no-renames` lists a renamed file under both its old and new name, letting an edit to either
// be matched.
Result<std::vector<std::string>> incoming_paths(const fs::path& project_root, std::string_view a, std::string_view b) {
    auto out = git(project_root, {"diff", "--name-only", "--no-renames", "-z", "--end-of-options",
                                  fmt::format("{}...{}", a, b)});
    if (!out) return std::unexpected(out.error());
    return nul_names(*out);
}

LeadDirt worktree_census(const fs::path& project_root, std::string_view base, std::string_view branch) {
    auto status = git(project_root, {"status", "--porcelain", "-uno", "-z"});
    if (!status) return {LeadDirt::Unknown{fmt::format("lead tree status failed: {}", status.error().message)}};
    const std::string upstream = landing_rev(project_root, base);
    RelevantDirt rel = relevant_dirt(project_root, upstream, porcelain_z_entries(*status));
    if (rel.kept.empty()) return {LeadDirt::Clean{}};
    auto incoming = incoming_paths(project_root, upstream, branch);
    if (!incoming) return {LeadDirt::Unknown{std::string(trim(incoming.error().message))}};
    std::vector<std::string> staged, overlap, all;
    for (const StatusEntry& e : rel.kept) {
        all.push_back(e.path);
        if (e.staged) staged.push_back(e.path);
        if (std::ranges::find(*incoming, e.path) != incoming->end()) overlap.push_back(e.path);
    }
    // Staged paths take precedence over overlap: one staged file decides the verdict even if
    // another, unstaged file is also changed by the branch.
    if (!staged.empty()) return staged_analysis(project_root, upstream, staged);
    if (!overlap.empty()) return {LeadDirt::Overlap{std::move(overlap)}};
    return {LeadDirt::Bystanders{std::move(all)}};
}

}  // namespace tarn::crew::gitmerge
