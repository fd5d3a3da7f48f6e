// Channel files this machine cannot serve, told apart: residue of a record format the product
// retired (a first-format file, a channel that still carries a shared `key`), which may be filed
// away under `.tarnkit/retired-channels/`, and genuinely broken files, which stay where they are.
// Files are moved, never deleted. Plain functions over the file system; safe from any thread, but
// two scans of one folder at once may race over the same file (the loser reports a failed move).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "channel/store.hpp"

namespace tarn::channel {

struct ReapRow {
    enum class Kind { retired_format, shared_key, other_fault } kind = Kind::other_fault;
    std::string file;    // the file's name
    std::string reason;  // why it cannot serve (and, after a failed move, why it is still there)
    std::optional<std::filesystem::path> destination;  // where it was moved, when it was
};

// `<folder>/.tarnkit/retired-channels`.
std::filesystem::path chan_retired_dir(const std::filesystem::path& folder);

// One row per `.json` file of the folder's store that does not load as a record, in path order;
// with `file_away`, the residue rows' files are moved into the retired folder. A file already
// present there under the same name is not overwritten: the move fails and the row says so.
// A store that is missing or cannot be listed gives no rows.
std::vector<ReapRow> chan_reap_scan(const std::filesystem::path& folder, bool file_away);

// Why `<store>/<id>.json` cannot serve: the loader's failure message, or nothing when the file is
// absent, retired or good (and for a word that could not be a channel id).
std::optional<std::string> chan_file_problem(const ChannelStore& store, std::string_view id);

}  // namespace tarn::channel
