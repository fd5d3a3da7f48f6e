// The text forms of artifact records for `tarn artifact`: sizes, the file table, the summary of
// one artifact, the artifact listing and the quota table. Every value taken from a reply is
// escaped for the terminal. Pure; thread-safe.
#pragma once

#include <string>

#include "base/json.hpp"

namespace tarn::collection {

// "-" for a negative, infinite or NaN count; below 1024 "{n} B" (whole bytes); from 1024 divided
// by 1024 at most four times while still at least 1024, "{:.2f} {unit}" with KiB, MiB, GiB or TiB
// (TiB has no upper limit).
std::string format_bytes(double bytes);

// PATH SIZE ETAG and one row per entry of `files` (a JSON array): path (else empty), size in
// whole bytes (else 0), etag (else "-").
std::string file_table_text(const Json& files);

// One line each: ID, Alias, Type, Parent (only when a string), Collection, Files, Versions,
// Staging (only when staged changes are present), Perms (only for a non-empty permissions
// object), Manifest (only when it differs from an empty object; an absent one counts as empty).
std::string artifact_summary_text(const Json& record);

// ID ALIAS TYPE COLL FILES VERS and one row per item; "no artifacts\n" for none.
std::string artifact_list_text(const Json& items);

// Four label/value rows without a header: stored (with the share of the quota), reserved,
// headroom and objects; missing numbers count as 0.
std::string quota_text(const Json& usage);

}  // namespace tarn::collection
