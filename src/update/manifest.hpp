// The release manifest `latest.json` as a record: what the release pipeline publishes beside its
// detached signature, and what a catalog is derived from (update/catalog.hpp). Only the record
// lives here for now; reading one from its bytes arrives with the manifest commands.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace tarn::update {

// One build of the program for one target triple.
struct TargetEntry {
    std::string archive;  // file name under the download service's /download/
    std::string sha256;
    std::optional<uint64_t> size;
};

struct Manifest {
    std::string version;
    std::string commit;
    std::string tag;
    std::string published_at;               // RFC 3339 UTC, as published
    std::map<std::string, TargetEntry> targets;  // by target triple
    std::string connector_tree;
    std::string signature;
};

}  // namespace tarn::update
