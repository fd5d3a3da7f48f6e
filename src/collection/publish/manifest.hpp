// The records a publish writes: the creation's manifest (what it is, where it came from, how it
// was verified, where it is live, which channel it advertises), the verify record of a
// `--verify-cmd` run, the default collection "main" made on a workspace's first publish, and the
// refusals of a kind outside the list. Flags are read the way every publish reads them: a flag's
// last occurrence wins, and "non-empty" means a value other than the empty text. Pure, except
// `verify_record_run`, which runs the command and blocks. Thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/args.hpp"
#include "base/json.hpp"
#include "collection/publish/target.hpp"

namespace tarn::collection {

// The kinds a creation can have, in the order the refusal lists them.
inline constexpr std::array<std::string_view, 8> kCreationKinds = {"report", "app",  "slides", "dashboard",
                                                                   "dataset", "note", "task",   "negative"};

// The flag's last value when it is given and not empty.
std::optional<std::string> flag_nonempty(const ParsedWords& words, std::string_view name);

// The text split at ",", each piece trimmed of white space, empty pieces dropped, as a JSON array.
Json comma_list(std::string_view text);

// Nothing when --kind is absent, empty or one of the kinds; else the refusal naming the kinds and
// the `tarn collection show` of the --to collection (or "<slug>" without one).
std::optional<std::string> kind_refusal(const ParsedWords& words);

// The create body of the default collection "collections/main" under the root feed.
Json default_collection_body(std::string_view root_feed_id);

// What a verify run recorded, and what its failure warns with.
struct VerifyOutcome {
    Json record;  // cmd, tree, dirty, result, at
    bool failed = false;
    std::string output;
};
// Reads HEAD and the dirty count in `dir`, runs the command there, and records it; "fail" when the
// run reports a failure. Blocks until the command ends.
VerifyOutcome verify_record_run(std::string_view cmd, const std::filesystem::path& dir);
// The directory a verify runs in: a non-empty --in, else the working directory, else ".".
std::filesystem::path verify_dir(const ParsedWords& words);

// The parts of the manifest that the sequence works out; the rest comes from the flags.
struct ManifestParts {
    std::string title;
    PublishTarget target;
    std::optional<std::string> cover;  // the --cover file's name
    bool editorial = false;
    Json channel = nullptr;      // the channel block, or null
    Json verified_by = nullptr;  // the verify record, or null
    uint64_t published_at = 0;
};

// The creation's manifest, members in their fixed order.
Json creation_manifest(const ParsedWords& words, const ManifestParts& parts);

}  // namespace tarn::collection
