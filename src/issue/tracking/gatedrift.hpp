// Whether the close gate this program runs is the one a reader of the project's tree sees. The
// gate's source set is read from the project's own checked-in `src/issue/` text: the file that
// defines `issue_close`, the files it includes (a module is a header and its source of one stem),
// and the functions its body reaches through `module::function(` calls. git then counts the
// commits on the project's main line since this program's build commit that touch those files;
// any such commit becomes one warning line. The reading is textual (comments and strings handled,
// no compiler) and every failure falls back to counting the whole `src/issue` and `src/crew`
// trees. Nothing here refuses anything or writes anything; the only effects are git processes.
// Blocking, no state; thread-safe.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tarn::crew {
struct BaseResolution;
}

namespace tarn::issue {

// A file's text with `//` and `/* */` comments removed (line breaks inside block comments kept),
// string, character and raw-string literals kept whole, split into lines.
std::vector<std::string> gate_source_lines(std::string_view text);

// Paths relative to `<root>/src` ("issue/close.cpp"), in byte order; nothing when the set cannot
// be derived or holds fewer than two files.
std::optional<std::set<std::string>> gate_source_set(const std::filesystem::path& root);

// "⚠ could not check this `tarn` (<short>) against the close gate's source in <root> — <reason>. …"
std::string gate_source_unchecked(std::string_view short_build, const std::filesystem::path& root,
                                  std::string_view reason);

// The one warning line, or nothing when there is nothing to report.
std::optional<std::string> gate_source_drift(const std::filesystem::path& root, std::string_view build_commit);
// As above; `main_base` gives `main` resolved, asked only when the check gets that far, so a
// command that resolves it anyway hands over its own answer.
std::optional<std::string> gate_source_drift(const std::filesystem::path& root, std::string_view build_commit,
                                             const std::function<crew::BaseResolution()>& main_base);

// "tarn: <warning>" when this program was not built from the tree at `root` (the close gate's
// source check), asked at most once per process: the first call answers, later ones say nothing.
std::optional<std::string> build_tree_warning(const std::filesystem::path& root);
// Hands build_tree_warning to the crew's guard report, which asks it through a slot.
void build_tree_warning_install();

}  // namespace tarn::issue
