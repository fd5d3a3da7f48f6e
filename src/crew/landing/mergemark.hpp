// The note `feature merge` leaves in the shared checkout's git directory while its own `git merge`
// runs there: which branch, at which tip, onto which HEAD. It is removed when the merge returns;
// one still there afterwards means a run of ours died mid-merge, so a MERGE_HEAD or a staged merge
// that matches it is ours to name and repair, not a peer's to wait for.
// Thread-safe: keeps no state; blocking (git, one small file).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tarn::crew::mergemark {

inline constexpr std::string_view NAME = "tarn-merge-in-flight";

// Best effort: a merge is not refused because its note could not be written.
void write(const std::filesystem::path& root, std::string_view branch, std::string_view tip, std::string_view head);
void clear(const std::filesystem::path& root);

// What a dead run of ours left in `root`, as "<what> — repair: <one command line>"; nothing
// when there is no note, or when what is there does not match it (then it is not ours).
std::optional<std::string> own_leftover(const std::filesystem::path& root);

}  // namespace tarn::crew::mergemark
