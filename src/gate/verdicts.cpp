/*
 * Turns the JSON record files of a verdict directory into Verdict values and answers whether a run
 * was green. A single record goes from `read` through `record_text` to `parse`; the listing walks
 * the directory and hands each file's text to the same `parse`, then sorts. The judging functions
 * rely on the presence flags that `parse` sets, so a count that was missing is not mistaken for a
 * zero.
 */
#include "gate/verdicts.hpp"

#include <algorithm>
#include <cctype>

#include "base/json.hpp"
#include "base/text.hpp"
#include "foundation/config.hpp"
#include "platform/files.hpp"

namespace tarn::gate {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> text_member(const Json& j, std::string_view key) { return json_str(j, key); }

// A list of texts, or nothing when it is absent, not an array, or holds anything but text.
std::optional<std::vector<std::string>> text_list(const Json& j, std::string_view key) {
    const Json* a = json_arr(j, key);
    if (!a) return std::nullopt;
    std::vector<std::string> out;
    // One element that is not text discards the whole list. For `failed` that leaves `has_failed`
    // false, so a half-readable list can't pass for a short or empty one.
    for (const Json& e : *a) {
        if (!e.is_string()) return std::nullopt;
        out.push_back(e.get<std::string>());
    }
    return out;
}

// A link at a record's name reads as no record: records are plain files the gate renames into place.
std::optional<std::string> read_whole(const fs::path& p) {
    auto text = plat::read_private_file(p);
    if (!text) return std::nullopt;
    return std::move(*text);
}

}  // namespace

namespace gateverdict {

// JSON that is not an object still yields a Verdict, but with `is_object` false, so `well_formed`
// and with it `verdict_is_green` say no.
std::optional<Verdict> parse(std::string_view text, std::string_view sha) {
    auto doc = json_parse(text);
    if (!doc) return std::nullopt;
    const Json& j = *doc;
    Verdict v;
    v.is_object = j.is_object();
    v.sha = text_member(j, "sha").value_or(std::string(sha));
    v.at = json_u64(j, "at").value_or(0);
    v.at_iso = text_member(j, "atIso");
    v.worktree = text_member(j, "worktree");
    v.selection = text_member(j, "selection");
    v.targets = text_member(j, "targets");
    v.covers = text_member(j, "covers");
    v.gated_tree = text_member(j, "gatedTree");
    // The flag separates a recorded 0 from a missing or mistyped `passed`, which both leave the
    // number at 0.
    if (auto p = json_u64(j, "passed")) {
        v.passed = *p;
        v.has_passed = true;
    }
    v.inconclusive = json_u64(j, "inconclusive").value_or(0);
    if (auto f = text_list(j, "failed")) {
        v.failed = std::move(*f);
        v.has_failed = true;
    }
    v.state = text_member(j, "state").value_or("judged");
    v.log = text_member(j, "log");
    v.inconclusive_names = text_list(j, "inconclusiveNames");
    v.failed_occurrences = json_u64(j, "failedOccurrences").value_or(0);
    v.unnamed_failures = json_u64(j, "unnamedFailures").value_or(0);
    return v;
}

bool usable_sha(std::string_view sha) {
    return sha.size() >= 7 && sha.size() <= 64 &&
           std::ranges::all_of(sha, [](unsigned char c) { return std::isxdigit(c) != 0; });
}

std::optional<std::string> record_text(const fs::path& dir, std::string_view sha) {
    if (!usable_sha(sha)) return std::nullopt;
    return read_whole(dir / (std::string(sha) + ".json"));
}

std::optional<Verdict> read(const fs::path& dir, std::string_view sha) {
    auto text = record_text(dir, sha);
    if (!text) return std::nullopt;
    return parse(*text, sha);
}

}  // namespace gateverdict

std::optional<bool> verdict_judged_nothing(const Verdict& v) {
    if (!v.has_passed) return std::nullopt;
    // One inconclusive result is enough to make this false: 0 passed, 1 inconclusive, 0 failed did
    // judge something.
    return v.passed == 0 && v.inconclusive == 0 && v.failed.empty();
}

bool verdict_is_green(const Verdict& v) {
    // `well_formed` comes first and guarantees `has_passed`, so the optional holds a value by the
    // time it is compared with true.
    return v.well_formed() && !v.is_void() && v.failed.empty() && verdict_judged_nothing(v) != true;
}

std::vector<Verdict> gate_verdicts_list(const fs::path& dir) {
    std::vector<Verdict> out;
    std::error_code ec;
    // The `error_code` forms don't throw. A directory that can't be opened skips the loop, and an
    // error midway ends it with the records gathered so far.
    fs::directory_iterator it(dir, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        const fs::path& p = it->path();
        if (p.extension() != ".json") continue;
        const std::string stem = utf8_lossy(p.stem().string());
        if (stem.empty()) continue;
        auto text = read_whole(p);
        if (!text) continue;
        if (auto v = gateverdict::parse(*text, stem)) out.push_back(std::move(*v));
    }
    // Directory order is unspecified, so the sort fixes it. A record without a usable `at` counts
    // as 0 and lands after the dated ones.
    std::ranges::stable_sort(out, [](const Verdict& a, const Verdict& b) {
        if (a.at != b.at) return a.at > b.at;
        return a.sha < b.sha;
    });
    return out;
}

fs::path default_verdict_dir() {
    if (auto d = env_var("TARN_GATE_VERDICT_DIR"); d && !d->empty()) return *d;
    return home_dir() / "gate-verdicts";
}

}  // namespace tarn::gate
