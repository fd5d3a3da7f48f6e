// The release manifest `latest.json`: the small document a release server publishes to say which
// connector build is current and where its archives are, one per target triple, each pinned by
// its SHA-256. Every reader of it (the release commands, the catalog derived from it, the
// connector status) reads it by the rules here, from its text or from an already parsed value:
// known members by name, others ignored whatever their value, a member given twice or a required
// one missing refusing the whole document. A JSON array is read by position in member order.
// Also here: the order of version texts the connector's builds compare by. Pure; thread-safe.
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "update/trust/verify.hpp"

namespace tarn::update {

// One build of the program for one target triple.
struct TargetEntry {
    std::string archive;  // file name under the download service's /download/
    std::string sha256;   // 64 lowercase hex, compared as text
    std::optional<uint64_t> size;  // informational; absent reads as nothing (shown as 0)
};

struct Manifest {
    std::string version;
    std::string commit;
    std::string tag;                             // empty: none (absent or null)
    std::string published_at;                    // RFC 3339 UTC, as published; empty: none
    std::map<std::string, TargetEntry> targets;  // by target triple
    std::optional<std::string> connector_tree;   // null and absent are nothing
    std::string signature;                       // carried along, never read
};

// Reads a manifest from its text. A refusal names the record ("struct Manifest",
// "struct TargetEntry") and the member: "duplicate member `version` in struct Manifest",
// "missing member `targets` in struct Manifest", "invalid length 3, expected struct Manifest with
// 7 elements", "invalid type: string, expected struct TargetEntry", …
Result<Manifest> manifest_parse(std::string_view text);
// The same rules over a parsed value (whose parser already kept one of any repeated member).
Result<Manifest> manifest_from_json(const Json& value);

// Checks `bytes` against its detached .sig text with `keys`, then reads them as a manifest; a
// document that is not one is the malformed kind, "manifest is not a release manifest: {}". The
// signature decides: the .sig's `signed_sha256` is never read.
TrustResult<Manifest> release_manifest_verify(std::string_view bytes, std::string_view sig_text,
                                              std::span<const PinnedKey> keys);

// A version text as numbers: cut at every '.', '-' and '+', each piece giving the number of its
// leading decimal digits; a piece that starts with no digit gives nothing (1.2.3-rc.4 is 1 2 3 4).
std::vector<uint64_t> version_components(std::string_view version);
// Element by element; when one list is a prefix of the other the longer is greater ("1.2" <
// "1.2.0").
std::strong_ordering version_order(std::string_view a, std::string_view b);

}  // namespace tarn::update
