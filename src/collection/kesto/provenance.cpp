/*
 * Builds the provenance record as JSON and shrinks it to a byte limit. provenance_manifest writes
 * a digest beside each prompt, which lets provenance_prompt_chain remove the text, and later the
 * whole entry, while keeping evidence of what stood there. The shrinking works on the JSON alone
 * and measures the whole record again after each change.
 */
#include "collection/kesto/provenance.hpp"

#include "base/digest.hpp"

namespace tarn::collection {

PromptEntry prompt_entry(std::string text) { return PromptEntry{"user", std::move(text), false}; }

Json provenance_manifest(const Provenance& record) {
    Json agents = Json::array();
    for (const ProvenanceAgent& a : record.agents) {
        Json model = Json::object();
        model["provider"] = a.provider;
        model["id"] = a.model_id;
        model["version"] = json_or_null(a.version);
        Json agent = Json::object();
        agent["name"] = a.name;
        agent["model"] = std::move(model);
        agent["system_prompt_sha256"] = sha256_lower_hex(a.system_prompt);
        agents.push_back(std::move(agent));
    }
    Json chain = Json::array();
    for (size_t i = 0; i < record.prompt_chain.size(); ++i) {
        const PromptEntry& p = record.prompt_chain[i];
        Json entry = Json::object();
        // The index is fixed when the record is built and is not renumbered after drops, so the
        // marker's from_seq and to_seq refer to positions in the full chain.
        entry["seq"] = uint64_t(i);
        entry["role"] = p.role;
        entry["content_sha256"] = sha256_lower_hex(p.content);
        if (p.withhold)
            entry["content_withheld"] = true;
        else
            entry["content"] = p.content;
        chain.push_back(std::move(entry));
    }
    Json calls = Json::array();
    for (const ToolCall& c : record.tool_calls) {
        Json call = Json::object();
        call["tool"] = c.tool;
        call["routed_via"] = c.direct ? "direct" : "kesto_tools";
        call["summary"] = json_or_null(c.summary);
        calls.push_back(std::move(call));
    }
    Json creation = Json::object();
    creation["external_id"] = record.external_id;
    // Equal to external_id, so repeated copies of one creation carry the same key.
    creation["idempotency_key"] = record.external_id;

    Json out = Json::object();
    out["manifest_version"] = 1;
    out["emitted_by"] = record.emitted_by;
    out["creation"] = std::move(creation);
    out["human_seed"] = record.human_seed;
    out["agents"] = std::move(agents);
    out["prompt_chain"] = std::move(chain);
    out["sources"] = record.sources;
    out["tool_calls"] = std::move(calls);
    return out;
}

size_t provenance_size(const Json& record) {
    // A record that cannot be written has nothing to measure, and counts as fitting.
    auto text = json_compact_strict(record);
    return text ? text->size() : 0;
}

ProvenanceCapped provenance_prompt_chain(Json& record, size_t cap) {
    ProvenanceCapped out;
    auto fits = [&] { return provenance_size(record) <= cap; };
    // A record that already fits is returned untouched, with zero counts and `fits` true.
    if (fits()) return out;

    // Looked up afresh each round: adding the marker to the record may move its members.
    auto chain_of = [&]() -> Json* {
        Json* c = record.is_object() && record.contains("prompt_chain") ? &record["prompt_chain"] : nullptr;
        return c && c->is_array() ? c : nullptr;
    };
    if (Json* chain = chain_of()) {
        for (Json& entry : *chain) {
            // Entries already withheld have no content and are passed over, so `withheld` counts
            // only texts removed here. An entry without a digest keeps its text, since nothing
            // else would identify it.
            if (!entry.is_object() || !entry.contains("content") || !entry.contains("content_sha256")) continue;
            entry.erase("content");
            entry["content_withheld"] = true;
            ++out.withheld;
            if (fits()) return out;
        }
    }

    std::string digests;
    std::optional<uint64_t> from_seq;
    // The marker is written before the size is tested again, so its own bytes count towards the
    // cap. Dropping seq 0 and then 1 from a chain of three leaves seq 2 and a marker with
    // dropped_count 2, from_seq 0, to_seq 1 and the SHA-256 of the two hex digests joined in that
    // order.
    for (Json* c = chain_of(); c && c->size() >= 2 && !fits(); c = chain_of()) {
        Json removed = std::move(c->front());
        c->erase(c->begin());
        const uint64_t seq = json_u64(removed, "seq").value_or(0);
        if (!from_seq) from_seq = seq;
        if (auto d = json_str(removed, "content_sha256")) {
            digests += *d;
            ++out.dropped;
        }
        Json marker = Json::object();
        marker["dropped_count"] = uint64_t(out.dropped);
        marker["from_seq"] = *from_seq;
        marker["to_seq"] = seq;
        marker["dropped_digest"] = sha256_lower_hex(digests);
        record["prompt_chain_truncated"] = std::move(marker);
    }
    // Measured again because the loop also ends when one prompt is left, whether or not the record
    // fits.
    out.fits = fits();
    return out;
}

}  // namespace tarn::collection
