// Copying a creation that was just published locally out to the kesto sharing service: a private
// room for the collection, the agent invited, the bundle's files and a capped provenance record
// uploaded, a pre-check, the submission and its publication. The copy is strictly secondary: it
// runs after the local publish and never undoes it; every failure is contained, reported and
// returned as the record's `error`. Nothing is retried. Thread-safe; one awaited request at a time.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/json.hpp"
#include "base/result.hpp"

namespace tarn::collection {

namespace asio = boost::asio;

// What the publish command hands over, with its defaults already applied.
struct KestoCopyRequest {
    std::string creation_id;      // the local creation just published
    std::string title;
    std::string summary;          // --summary, empty when absent
    std::string kind = "report";  // --kind
    std::string collection = "main";  // --to
    std::string workspace_id;     // of the publishing credentials; the provenance record's emitter
    // The bundle directory; nothing for a link-only or URL-only publish, which kesto cannot serve.
    std::optional<std::filesystem::path> bundle_dir;
    std::string owner_flag;  // --kesto-owner
    std::string agent_flag;  // --kesto-agent
};

// Where the copy's lines go: `out` for the success line, `err` for warnings and the failure lines.
// Unset ones write to the process's standard output and standard error.
struct KestoCopyLines {
    std::function<void(std::string_view)> out;
    std::function<void(std::string_view)> err;
};

// The room of a collection: "<owner>/tarnkit-<collection>".
std::string kesto_room_id(std::string_view owner, std::string_view collection);

// Runs the whole copy: {id, state, room, files, url} on success, else the message of the step that
// failed (warnings of the pre-check and the submit go to `lines.err` on the way).
asio::awaitable<Result<Json>> kesto_outward_copy(KestoCopyRequest request, KestoCopyLines lines = {});

// The publish command's step: runs kesto_outward_copy and reports it — "→ kesto: {url} ({state})"
// on `out` unless `json_output`, or the two failure lines on `err` — and returns the value for the
// publish record's `kesto` member: the success record, or {error: message}. Never fails.
asio::awaitable<Json> kesto_copy_outward(KestoCopyRequest request, bool json_output, KestoCopyLines lines = {});

}  // namespace tarn::collection
