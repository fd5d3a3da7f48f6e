// The crew claim store: `<git common dir>/tarnkit-crew-claims/`, one symbolic link per path a
// fenced child took by committing it when no live sibling held it. The link's name is the
// repository-relative path encoded one-to-one: `%=` first, then `%` → `%%` and `/` → `%-`. Its
// target is the holder's session id. Names without the `%=` lead were written by older hooks
// (`%` → `%%`, `/` → `%`, which gave `q/%y` and `q%/y` one name); they are still read, and no
// relative path ever encoded to a name starting `%=` that way.
// Only the commit hook writes here (exclusive link creation decides a race; a stale claim is
// taken over by replacing the link); the program only reads, and never deletes a claim.
// Thread-safe: keeps no state; blocking.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarn::crew::guard {

inline constexpr std::string_view CLAIMS_REL = "tarnkit-crew-claims";

struct Claim {
    std::string path;        // decoded
    std::string session_id;  // the link target
    bool stale = false;      // the holder is not a still-standing armed child
};

inline constexpr std::string_view CLAIM_NAME_LEAD = "%=";

// The link name of a path; empty for an empty path, which is never claimed.
std::string claim_name(std::string_view path);
// The name an older hook gave the path (ambiguous; read, never written).
std::string legacy_claim_name(std::string_view path);
// The path a link name stands for, in either form.
std::string claim_path_of(std::string_view name);

// Every readable claim, sorted by decoded path; empty without a store. Entries that are not links,
// links with an empty target and names that decode to nothing are skipped.
std::vector<Claim> claims(const std::filesystem::path& repository);

}  // namespace tarn::crew::guard
