/*
 * Gathers what this machine reports about itself and turns it into the facts that choose_release
 * reads. fleet_self_report combines build constants with the channel setting, and release_facts
 * takes that report, adds tags and workspace, and lets the caller replace the build and channel.
 * rollout_bucket gives the number that both the report and the rollout test use.
 * apply_central_holds runs at the other end, on the decision already made.
 */
#include "update/policy/facts.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "base/buildinfo.hpp"
#include "base/debugfmt.hpp"
#include "base/digest.hpp"
#include "base/text.hpp"
#include "foundation/config.hpp"
#include "platform/files.hpp"
#include "update/policy/choice.hpp"
#include "update/helpers.hpp"

namespace tarn::update {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 3> kFactsChannels = {"stable", "beta", "canary"};

// A failed read and an absent file both come back as no text, so the caller simply tries its next
// source.
std::optional<std::string> facts_file_text(const fs::path& path) {
    auto text = plat::read_private_file(path);
    if (!text || !*text) return std::nullopt;
    return std::move(**text);
}

std::optional<std::string> facts_env_text(const char* name) {
    auto v = env_var(name);
    if (!v || !is_valid_utf8(*v)) return std::nullopt;
    return v;
}

}  // namespace

// The result depends only on the three texts, so a machine keeps its bucket for a given component
// and salt, and raising a percentage adds machines without dropping earlier ones. If the first
// four bytes are 00 00 04 D2, the number is 1234 and the bucket 234. Changing the text layout
// would reshuffle all machines.
uint32_t rollout_bucket(std::string_view component, std::string_view salt, std::string_view machine_id) {
    const std::string text = fmt::format("{}|{}|{}", component, salt, machine_id);
    const auto digest = sha256(text);
    // Each byte is widened before the shift, because a byte of 0x80 or more shifted by 24 as a
    // signed int would not fit.
    const uint32_t head = (uint32_t(digest[0]) << 24) | (uint32_t(digest[1]) << 16) | (uint32_t(digest[2]) << 8) |
                          uint32_t(digest[3]);
    return head % 1000;
}

Json fleet_self_report(const fs::path& state_dir, std::string_view machine_id) {
    std::optional<std::string> chosen;
    // The environment comes before the file. A blank or invalid value falls through to the next
    // source, but a non-blank unrecognised one is chosen and ends the search.
    for (auto candidate : {facts_env_text("TARN_UPDATE_CHANNEL"), facts_file_text(state_dir / "update-channel")}) {
        if (!candidate || !is_valid_utf8(*candidate)) continue;
        std::string_view t = trim_unicode(*candidate);
        if (t.empty()) continue;
        chosen = std::string(t);
        break;
    }
    std::string channel = "stable";
    std::optional<std::string> channel_error;
    if (chosen) {
        // Matching ignores ASCII case, so "Beta" becomes "beta". An unknown word leaves the
        // channel at stable and is quoted in channelError as it was written.
        const std::string lower = to_lower_ascii(*chosen);
        if (std::find(kFactsChannels.begin(), kFactsChannels.end(), lower) != kFactsChannels.end()) {
            channel = lower;
        } else {
            channel_error = fmt::format("unrecognised update channel {} — using {}; expected one of {}",
                                        debug_quoted(*chosen), "stable", "stable, beta, canary");
        }
    }
    const std::string_view commit = buildinfo::commit;
    Json r = Json::object();
    r["version"] = std::string(buildinfo::version);
    r["commit"] = commit.empty() ? std::string("unknown") : std::string(commit);
    r["channel"] = channel;
    r["arch"] = std::string(buildinfo::arch);
    r["os"] = "linux";
    // Uses a fixed component, so this number need not match the bucket choice_membership computes
    // for a particular release.
    r["cohortBucket"] = rollout_bucket("connector", "", machine_id);
    if (channel_error) r["channelError"] = *channel_error;
    return r;
}

std::vector<std::string> update_tags_read(const fs::path& state_dir) {
    // A tags file is a few words; a larger one is not ours and gives no tags.
    auto text = plat::read_untrusted_file(state_dir / "update-tags", 64 * 1024);
    if (!text || !*text) return {};
    return split_whitespace(**text);
}

ReleaseFacts release_facts(const fs::path& state_dir, std::string_view machine_id, std::optional<std::string> workspace,
                           std::string_view channel, const std::optional<std::pair<std::string, std::string>>& build) {
    const Json report = fleet_self_report(state_dir, machine_id);
    ReleaseFacts f;
    f.machine_id = std::string(machine_id);
    f.version = json_text_member(report, "version");
    f.commit = json_text_member(report, "commit");
    f.channel = json_text_member(report, "channel");
    f.os = json_text_member(report, "os");
    f.arch = json_text_member(report, "arch");
    f.tags = update_tags_read(state_dir);
    f.workspace = std::move(workspace);
    // Version and commit are replaced together so that they describe one build; os and arch still
    // come from the report.
    if (build) {
        f.version = build->first;
        f.commit = build->second;
    }
    // Written last, so neither the environment variable nor the channel file affects a choice made
    // from these facts.
    f.channel = std::string(channel);
    return f;
}

// None and an empty list are different answers: an empty array gives an empty list. Elements that
// are not strings are skipped, so ["a", 3, "b"] gives two words.
std::optional<std::vector<std::string>> catalog_capabilities(std::string_view document) {
    auto doc = json_parse(document);
    if (!doc || !doc->is_object()) return std::nullopt;
    const Json* caps = json_arr(*doc, "capabilities");
    if (!caps) return std::nullopt;
    std::vector<std::string> out;
    for (const Json& c : *caps)
        if (c.is_string()) out.push_back(c.get<std::string>());
    return out;
}

ReleaseDecision apply_central_holds(ReleaseDecision decision, std::span<const ReleaseHold> holds) {
    // Emergency, recall and pin offers are all deliberate, so a hold stops only what the channel
    // chose.
    if (decision.kind != DecisionKind::offer || decision.deliberate) return decision;
    for (const ReleaseHold& h : holds) {
        if (h.component != decision.component || h.version != decision.to) continue;
        // Built afresh so that no offer field, such as the target, survives in the blocked result.
        ReleaseDecision blocked;
        blocked.kind = DecisionKind::blocked;
        blocked.component = decision.component;
        blocked.reason = fmt::format(
            "{} — the rollout of this version is halted centrally, so this machine is not installing it. Nothing is "
            "wrong with this machine.",
            release_hold_line(h));
        return blocked;
    }
    return decision;
}

}  // namespace tarn::update
