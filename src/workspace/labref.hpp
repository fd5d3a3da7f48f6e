// Workspace references: the short texts (`@node/mini`, `@art/<alias>:<path>`, `@pin/<name>`) by
// which anything in a workspace is addressed and pasted to a peer. A ref is an address, never a
// credential, a URL or a file path. Pure functions; thread-safe.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace tarn::workspace {

// The canonical kinds, in the order every listing and message uses.
inline constexpr std::array<std::string_view, 6> kLabKinds = {"node", "session", "service", "mount", "art", "pin"};

// A parsed ref. `name` is never empty; `path` is only ever set for `art` and is never empty.
struct LabRef {
    std::string kind;
    std::string name;
    std::optional<std::string> path;

    bool operator==(const LabRef&) const = default;
};

// The canonical kind a kind word stands for (trimmed, ASCII case ignored): "machines" is node,
// "svc" is service, "url" is mount, ...; nothing for any other word.
std::optional<std::string> lab_kind_of(std::string_view word);

// The six canonical kinds joined with ", ", as refusals list them.
std::string lab_kinds_joined();

// Parses `@<kind>/<name>` (the "@" optional) or `@art/<alias>:<path>`. The refusal is the message
// the user reads: "empty ref", the URL refusal, the not-a-ref refusal, the unknown kind word, or a
// ref that names nothing.
Result<LabRef> parse_lab_ref(std::string_view text);

// "@<kind>/<name>", then ":<path>" when there is one: the form a pin records as its target.
std::string lab_ref_text(const LabRef& ref);

}  // namespace tarn::workspace
