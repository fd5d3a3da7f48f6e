// Whether the work a landing put on a base reached the remote: the local base measured against
// `origin/<base>` after the merge, and the one sentence every success line ends with. A landing
// that pushed nothing leaves the local base ahead, and that must be said on a line of its own
// rather than read as delivered. An answer git could not give is `Unknown` with the reason, never
// `OnRemote`. Blocking (git runs); keeps no state; thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace tarn::crew {

struct Delivery {
    struct NoRemote {};  // the repository has no `origin`: the local base is as far as work travels
    using NoOrigin = NoRemote;
    struct OnRemote {};
    // `remote_ref_missing`: `origin/<base>` does not resolve at all (`ahead` is then 0).
    struct NotPushed { uint32_t ahead = 0; bool remote_ref_missing = false; };
    struct Diverged { uint32_t ahead = 0, behind = 0; };
    struct Unknown { std::string reason; };
    std::variant<NoRemote, OnRemote, NotPushed, Diverged, Unknown> v;

    // What every failed landing carries: nothing was measured because nothing landed.
    static Delivery not_attempted();
    // The remote holds the work, or there is no remote for it to reach.
    bool reached_remote() const;
    // One sentence naming where the work is; the warnings begin "⚠".
    std::string clause(std::string_view base) const;
};

// (remote-tracking name, local branch): a name already spelled "origin/x" stays and has no local
// branch; any other becomes "origin/<name>" with the name as its local branch.
std::pair<std::string, std::optional<std::string>> remote_tracking_spelling(std::string_view name);

// The local base against `origin/<base>` in `repository`. A base git would read as an option
// resolves to nothing.
Delivery base_remote_divergence(const std::filesystem::path& repository, std::string_view base);

}  // namespace tarn::crew
