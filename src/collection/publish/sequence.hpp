// Publishing: finished work becomes a creation in one of the workspace's collections. One run
// resolves the credentials and the target, finds (or, for "main", makes) the collection, builds
// the manifest (running --verify-cmd when asked), creates the creation, uploads the bundle's files
// and a --cover file, commits them, asks for a generated cover, marks the session link and, with
// --to-kesto, copies the creation outward. Every refusal comes before the creation is made; after
// it, a failure leaves what was written in place. The cover request, the link mark and the
// outward copy never fail a publish.
//
// Requests are made one after another inside one task. Two publishes of one process can both find
// the workspace empty; the daemon, which runs publishes for mesh callers side by side, asks for
// one lock around finding and making the root feed and "main", so it makes each once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/args.hpp"
#include "base/json.hpp"
#include "base/result.hpp"

namespace tarn::collection {

// What a publish made.
struct PublishResult {
    std::string id;
    std::string title;
    std::string collection;  // the collection's alias
    std::string status;      // "published", or "submitted" in an editorial collection
    std::string snapshot;    // "full", "cover-only" or "none"
    uint64_t files = 0;      // bundle files and the --cover file uploaded
    std::optional<std::string> cover;  // the cover request's note; none with --cover or --no-cover
    Json kesto = nullptr;              // the outward copy's result or {"error"}; null without --to-kesto
    std::optional<std::string> live_url;
    std::string source;  // the bundle directory as given, or "" for no bundle
};

// The record as JSON, members in their fixed order.
Json publish_result_json(const PublishResult& result);
// What `tarn collection publish` prints without --json.
std::string publish_result_text(const PublishResult& result);

struct PublishOptions {
    // Hold the process's one lock while the target collection is found or made.
    bool serialise_collections = false;
};

// The whole sequence for the words of one publish ("publish", the target word, the flags).
boost::asio::awaitable<Result<PublishResult>> collection_publish(ParsedWords words, PublishOptions options = {});

// `tarn collection publish`: the sequence, then the record as text or, with --json, as JSON.
boost::asio::awaitable<Result<void>> collection_publish_cmd(const ParsedWords& words);

// What the outward copy is handed.
struct OutwardCopy {
    std::string creation_id;
    std::string title;
    std::string summary;
    std::string kind;
    std::string collection;  // the --to name, else "main"
    std::string workspace;
    std::optional<std::string> bundle_dir;  // none when the target is not a bundle
    ParsedWords words;                      // --kesto-owner, --kesto-agent and the rest
};
// Copies the creation to the kesto sharing service: the result object (id, state, room, files,
// url), or the failure text.
boost::asio::awaitable<Result<Json>> kesto_copy_outward(OutwardCopy copy);

}  // namespace tarn::collection
