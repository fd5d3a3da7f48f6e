// The provenance record a creation carries when it is copied out to kesto: who emitted it, which
// local creation it is, what the human asked for, the agents, the prompts (each as a digest, its
// text optional), the sources and the tool calls. kesto refuses an oversized record, so before
// upload the record is brought under a size cap: prompt texts are withheld first, oldest first,
// then the oldest prompts are dropped behind a declared truncation marker. Pure functions;
// thread-safe.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"

namespace tarn::collection {

// The largest record kesto takes, in bytes of its compact JSON; a record of exactly this size fits.
inline constexpr size_t kProvenanceCap = 5'242'880;

struct ProvenanceAgent {
    std::string name;
    std::string provider;
    std::string model_id;
    std::string system_prompt;  // only its digest is ever written
    std::optional<std::string> version;
};

struct PromptEntry {
    std::string role;
    std::string content;
    bool withhold = false;
};

struct ToolCall {
    std::string tool;
    std::optional<std::string> summary;
    bool direct = false;  // called directly rather than through kesto's tool route
};

struct Provenance {
    std::string emitted_by;
    std::string external_id;  // the local id of the creation
    std::string human_seed;   // what the human asked for, in one line
    std::vector<ProvenanceAgent> agents;
    std::vector<PromptEntry> prompt_chain;
    std::vector<std::string> sources;
    std::vector<ToolCall> tool_calls;
};

// A prompt the user gave: role "user", the text, not withheld.
PromptEntry prompt_entry(std::string text);

// The record's JSON form: manifest_version 1, emitted_by, creation {external_id, idempotency_key},
// human_seed, agents, prompt_chain (seq, role, content_sha256, then content or content_withheld),
// sources, tool_calls. Digests are lower-case hex SHA-256 of the text's bytes.
Json provenance_manifest(const Provenance& record);

// The length in bytes of the record's compact JSON.
size_t provenance_size(const Json& record);

struct ProvenanceCapped {
    size_t withheld = 0;  // prompt texts removed
    size_t dropped = 0;   // prompts removed (their digests kept in the marker)
    bool fits = true;
};

// Brings `record` (a JSON form as above, changed in place) under `cap`: withholds prompt texts
// from the oldest on until it fits, then drops the oldest prompts, recording them in
// `prompt_chain_truncated` {dropped_count, from_seq, to_seq, dropped_digest}. The last prompt is
// never dropped, so a record too large without its prompts reports that it does not fit.
ProvenanceCapped provenance_prompt_chain(Json& record, size_t cap = kProvenanceCap);

}  // namespace tarn::collection
