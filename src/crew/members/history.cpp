/*
 * Two functions ask the repository itself, for the base's refs and for the last fetch, while the
 * other two work only on text handed to them. The log parser ties a revert to its target by the
 * hash in the commit body when one is there, and falls back on the title quoted in the subject
 * otherwise. Its views point into the caller's buffer, so what a result keeps is copied into
 * strings of its own.
 */
#include "crew/members/history.hpp"

#include <sys/stat.h>

#include "base/text.hpp"
#include "crew/spawn/base.hpp"
#include "crew/git.hpp"

namespace tarn::crew {

namespace fs = std::filesystem;

namespace {

bool history_is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

// Cutting at the last quote keeps titles that contain quotes: `Revert "Revert "a""` with the
// prefix `Revert "` gives `Revert "a"`, one level peeled off.
std::optional<std::string> quoted_title_after(std::string_view subject, std::string_view prefix) {
    subject = trim(subject);
    if (!subject.starts_with(prefix)) return std::nullopt;
    const std::string_view rest = subject.substr(prefix.size());
    const size_t last = rest.rfind('"');
    if (last == std::string_view::npos) return std::nullopt;
    return std::string(rest.substr(0, last));
}

BaseRefsSummary base_refs_summary(const fs::path& repo, std::string_view base) {
    const BaseResolution res = gitmerge::resolve_base(fs::path(utf8_lossy(repo.string())), base);
    BaseRefsSummary s;
    s.base = std::string(base);
    for (const auto& c : res.candidates) {
        s.ref_names.push_back(c.name);
        if (c.remote_tracking && !s.remote_sha) s.remote_sha = c.sha;
    }
    // Without a local-to-remote comparison the count stays empty, which is not the same answer as
    // 0 commits behind.
    if (res.local_vs_remote) s.remote_behind = res.local_vs_remote->first;
    return s;
}

std::optional<uint64_t> fetch_head_time(const fs::path& repo) {
    auto answer = git_timed(repo, {"rev-parse", "--git-path", "FETCH_HEAD"}, 2);
    if (!answer) return std::nullopt;
    const std::string name(trim(*answer));
    if (name.empty()) return std::nullopt;
    // git may print a relative path; joining it to `repo` keeps stat from resolving it against
    // this process's working directory.
    const fs::path file = fs::path(name).is_absolute() ? fs::path(name) : repo / name;
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return std::nullopt;
    // A time before 1970 would wrap to a huge number in the unsigned cast below. Otherwise 12 s
    // and 345678901 ns give 12345.
    if (st.st_mtim.tv_sec < 0) return std::nullopt;
    return static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000 + static_cast<uint64_t>(st.st_mtim.tv_nsec) / 1000000;
}

RevertLog revert_log_parse(std::string_view out) {
    RevertLog log;
    for (std::string_view rec : split(out, '\0')) {
        // `git log -z` separates records with NUL, and a line break may lead the next one.
        while (!rec.empty() && (rec.front() == '\n' || rec.front() == '\r')) rec.remove_prefix(1);
        const size_t t1 = rec.find('\t');
        if (t1 == std::string_view::npos) continue;
        const std::string sha(trim(rec.substr(0, t1)));
        if (sha.empty()) continue;
        std::string_view rest = rec.substr(t1 + 1);
        const size_t t2 = rest.find('\t');
        const std::string_view subject = rest.substr(0, t2);
        std::string_view body = t2 == std::string_view::npos ? std::string_view() : rest.substr(t2 + 1);
        body = body.substr(0, body.find('\t'));
        bool by_sha = false;
        for (const auto& raw : split(body, '\n')) {
            std::string_view line = trim(raw);
            if (!line.starts_with("This reverts commit ")) continue;
            line.remove_prefix(20);
            size_t n = 0;
            while (n < line.size() && history_is_hex(line[n])) ++n;
            // A run shorter than 7 digits is not taken as a hash, and the title may still serve.
            // `This reverts commit ABCDEF1.` stops at the dot and records abcdef1.
            if (n < 7) continue;
            log.reverts.emplace_back(to_lower_ascii(line.substr(0, n)), sha);
            by_sha = true;
        }
        // A body may name several commits, each with its own pair; once one is found the title is
        // skipped, so the same revert is not listed both ways.
        if (by_sha) continue;
        if (auto title = quoted_title_after(subject, "Revert \"")) log.reverted_titles.emplace_back(*title, sha);
        else if (auto again = quoted_title_after(subject, "Reapply \"")) log.reapplied_titles.emplace_back(*again, sha);
    }
    return log;
}

}  // namespace tarn::crew
