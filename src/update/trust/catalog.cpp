/*
 * Builds one in-memory catalog shape from two JSON sources, an envelope payload or a release
 * manifest, and keeps the version floor on disk. Both builders share the helpers for rollout
 * members, channels and recalls, so a change to one of those helpers reaches both. Unusable
 * optional entries are dropped one at a time, while a missing `catalog_version` or `valid_until`
 * fails the whole payload. The floor lives in one file, which the writer reads again under its
 * lock. Fetching yields plain text and checks no signature; parsing is a separate call.
 */
#include "update/trust/catalog.hpp"

#include <cerrno>
#include <limits>

#include <fmt/format.h>

#include "base/text.hpp"
#include "foundation/http/client.hpp"
#include "platform/files.hpp"
#include "update/helpers.hpp"

namespace tarn::update {

namespace fs = std::filesystem;

namespace {

using E = CatalogTrustError;

// The string items of an array member; anything else is an empty list.
std::vector<std::string> text_list(const Json* obj, std::string_view key) {
    std::vector<std::string> out;
    // A null `obj` is accepted, so a caller can hand over the result of `json_obj` for an absent
    // include or exclude block without testing it.
    const Json* arr = obj ? json_arr(*obj, key) : nullptr;
    if (!arr) return out;
    // Items of another type are dropped singly: ["a", 5, "b"] gives a and b.
    for (const Json& item : *arr)
        if (item.is_string()) out.push_back(item.get<std::string>());
    return out;
}

// The rollout block and the text members every release reads alike, from a catalog entry or a
// manifest's raw JSON.
void read_release_members(const Json& entry, CatalogRelease& r) {
    // Without a rollout block the release keeps its defaults: `percent` 0, no `not_before`, empty
    // lists.
    const Json* rollout = json_obj(entry, "rollout");
    if (rollout) {
        // The `contains` test tells an absent start time from an unreadable one. Absent leaves
        // `not_before` empty; present but unparseable, such as "soon", becomes INT64_MAX, so a
        // typo holds the release back instead of starting it at once.
        if (rollout->contains("not_before")) {
            auto at = json_str(*rollout, "not_before");
            auto ms = at ? iso_utc_parse_ms(*at) : std::nullopt;
            r.not_before = ms.value_or(std::numeric_limits<int64_t>::max());
        }
        r.salt = json_text_member(*rollout, "salt");
        const Json* include = json_obj(*rollout, "include");
        const Json* exclude = json_obj(*rollout, "exclude");
        r.include_workspaces = text_list(include, "workspaces");
        r.include_machines = text_list(include, "machines");
        r.include_tags = text_list(include, "tags");
        r.exclude_workspaces = text_list(exclude, "workspaces");
        r.exclude_machines = text_list(exclude, "machines");
        r.percent = json_f64(*rollout, "percent").value_or(0);
    }
    r.severity = json_text_member(entry, "severity");
    r.notes_md = json_text_member(entry, "notes_md");
    if (auto from = json_text_member(entry, "min_from"); !from.empty()) r.min_from = std::move(from);
}

CatalogChannels channels_of(const Json& channels) {
    CatalogChannels out;
    for (const auto& [name, comps] : channels.items()) {
        // The channel is created before its value is looked at, so {"stable": 3} still yields a
        // "stable" channel with no components. Inside an object, components whose version is not a
        // string are left out.
        auto& map = out[name];
        if (!comps.is_object()) continue;
        for (const auto& [comp, version] : comps.items())
            if (version.is_string()) map[comp] = version.get<std::string>();
    }
    return out;
}

// An empty result means the entry names no component or no version; `catalog_parse` then skips
// that entry and keeps the rest.
std::optional<CatalogRelease> release_of(const Json& entry) {
    CatalogRelease r;
    r.component = json_text_member(entry, "component");
    r.version = json_text_member(entry, "version");
    if (r.component.empty() || r.version.empty()) return std::nullopt;
    if (const Json* artifacts = json_obj(entry, "artifacts")) {
        for (const auto& [target, a] : artifacts->items()) {
            // `size` stays optional: an artifact with url and sha256 but no size is kept, and
            // whoever reads it has to handle the empty value.
            ReleaseArtifact art{json_text_member(a, "url"), json_text_member(a, "sha256"), json_u64(a, "size")};
            if (art.url.empty() || art.sha256.empty()) continue;
            r.artifacts.emplace(target, std::move(art));
        }
    }
    read_release_members(entry, r);
    // The default is set here and not in `read_release_members`, because the manifest path shares
    // that helper and keeps an absent severity empty.
    if (r.severity.empty()) r.severity = "normal";
    r.commit = json_text_member(entry, "commit");
    return r;
}

fs::path catalog_state_path(const fs::path& state_dir) { return state_dir / "catalog-state.json"; }

// Absent text, broken JSON and a missing member all become 0, the lowest floor, so none of them
// can outrank a version in a comparison.
uint64_t highest_of(const std::optional<std::string>& text) {
    if (!text) return 0;
    auto doc = json_parse(*text);
    return doc ? json_u64(*doc, "highestCatalogVersion").value_or(0) : 0;
}

}  // namespace

Result<std::string> read_local_document(const std::string& path, size_t max_bytes) {
    auto text = plat::read_untrusted_file(path, max_bytes);
    if (!text) return fail(text.error());
    // There are two layers: the outer result holds a read failure, the inner optional is empty
    // when there is no file. The second case is turned into ENOENT here so that callers get an
    // error for it too.
    if (!*text) return fail(Error::from_errno(ENOENT).context(path));
    return std::move(**text);
}

std::vector<Recall> catalog_recalls_parse(const Json& doc) {
    std::vector<Recall> out;
    const Json* recalls = json_arr(doc, "recalls");
    if (!recalls) return out;
    for (const Json& item : *recalls) {
        Recall r{json_text_member(item, "component"), json_text_member(item, "version"),
                 json_text_member(item, "reason"), std::nullopt};
        // Only component and version are required; a recall without a reason is kept with an empty
        // one.
        if (r.component.empty() || r.version.empty()) continue;
        // An empty target stays nullopt, so a reader can tell "no replacement named" from a
        // version text.
        if (auto target = json_text_member(item, "target"); !target.empty()) r.target = std::move(target);
        out.push_back(std::move(r));
    }
    return out;
}

TrustResult<ReleaseCatalog> catalog_parse(std::string_view payload) {
    // The required members are checked in order and the first failure is the one reported.
    // Channels, releases and recalls are optional: when absent or of the wrong type they leave an
    // empty container and no error.
    auto doc = json_parse(payload);
    if (!doc) return std::unexpected(E::malformed(fmt::format("payload is not JSON: {}", doc.error().message)));
    ReleaseCatalog cat;
    auto version = json_u64(*doc, "catalog_version");
    if (!version) return std::unexpected(E::malformed("missing catalog_version (the rollback defence)"));
    cat.catalog_version = *version;
    auto valid_until = json_str(*doc, "valid_until");
    if (!valid_until) return std::unexpected(E::malformed("missing valid_until (the staleness defence)"));
    cat.valid_until = iso_utc_parse_ms(*valid_until);
    if (!cat.valid_until)
        return std::unexpected(E::malformed(fmt::format("valid_until {} is not an RFC3339 UTC timestamp", *valid_until)));
    if (const Json* channels = json_obj(*doc, "channels")) cat.channels = channels_of(*channels);
    if (const Json* releases = json_arr(*doc, "releases"))
        for (const Json& entry : *releases)
            if (auto r = release_of(entry)) cat.releases.push_back(std::move(*r));
    cat.recalls = catalog_recalls_parse(*doc);
    return cat;
}

ReleaseCatalog catalog_from_manifest(const Manifest& manifest, std::string_view raw_json) {
    // Raw text that does not parse becomes an empty object, not an error. The result then still
    // holds the release built from `manifest`, with default rollout values and the "stable"
    // channel.
    const Json raw = json_parse(raw_json).value_or(Json::object());
    ReleaseCatalog cat;
    CatalogRelease r;
    r.component = "connector";
    r.version = manifest.version;
    r.commit = manifest.commit;
    for (const auto& [triple, t] : manifest.targets)
        r.artifacts.emplace(triple, ReleaseArtifact{fmt::format("{}/download/{}", kReleaseDownloadBase, t.archive),
                                                    t.sha256, t.size});
    read_release_members(raw, r);
    cat.releases.push_back(std::move(r));
    if (const Json* channels = json_obj(raw, "channels"))
        cat.channels = channels_of(*channels);
    else
        cat.channels["stable"]["connector"] = manifest.version;
    cat.recalls = catalog_recalls_parse(raw);
    // Division drops the milliseconds: 1700000000500 gives version 1700000000. A time before 1970
    // is excluded because the cast to unsigned would turn it into an enormous version.
    if (auto ms = iso_utc_parse_ms(manifest.published_at); ms && *ms >= 0) cat.catalog_version = uint64_t(*ms / 1000);
    return cat;
}

// The value can be out of date by the time a catalog is accepted, which is why
// `catalog_state_write` does not take it as an argument and reads the file itself.
uint64_t catalog_state_highest(const fs::path& state_dir) {
    auto text = plat::read_private_file(catalog_state_path(state_dir));
    return text ? highest_of(*text) : 0;
}

bool catalog_version_past_clock(uint64_t version, int64_t now_ms) {
    // A clock before 1970 is raised to 0, since a negative value would wrap in the cast.
    const uint64_t now_s = uint64_t(std::max<int64_t>(now_ms, 0) / 1000);
    // The first comparison guards the unsigned subtraction: version 5 at second 10 would wrap to a
    // huge distance. The limit itself is still accepted: with the day's 86400 seconds and a clock
    // at 1000000, version 1086400 passes and 1086401 does not.
    return version > now_s && version - now_s > uint64_t(kDatedAheadMs / 1000);
}

Result<void> catalog_state_write(const fs::path& state_dir, uint64_t accepted, int64_t now_ms) {
    // Such a floor would refuse every genuine catalog after it; the checks refuse its document
    // first, and no caller may store it either.
    if (catalog_version_past_clock(accepted, now_ms))
        return failf("refusing to record catalog version {}: it is more than a day past this machine's clock ({})",
                     accepted, iso_utc_from_ms(now_ms));
    // The directory has to exist before the update, which puts the state file in it.
    if (auto made = plat::create_missing_dirs(state_dir); !made) return fail(made.error());
    return plat::shared_file_update(catalog_state_path(state_dir), [&](const std::optional<std::string>& current) {
        // Decided on the file as it is under its lock, not on what the check read before.
        uint64_t stored = highest_of(current);
        // A stored mark past the clock counts as 0, so the maximum below becomes `accepted`. This
        // is the one case in which the mark goes down.
        if (catalog_version_past_clock(stored, now_ms)) stored = 0;
        // The document is built anew, so members other than the three set here do not survive a
        // write.
        Json state = Json::object();
        // A lower `accepted` is not refused here: stored 120 and accepted 100 leave the highest at
        // 120 and set the last accepted to 100. Turning down a replay is up to the caller, before
        // this call.
        state["highestCatalogVersion"] = std::max(stored, accepted);
        state["lastAcceptedVersion"] = accepted;
        state["lastCheck"] = iso_utc_from_ms(now_ms);
        return std::optional<std::string>(json_pretty(state));
    });
}

std::vector<uint64_t> version_parts(std::string_view version) {
    std::vector<uint64_t> parts;
    // The length follows the text, so 1.2 gives two numbers and 1.2.0 gives three. Compare
    // versions with `version_cmp`, not by comparing these vectors.
    for (const std::string& piece : split(trim(version), '.')) parts.push_back(version_piece_number(piece));
    return parts;
}

std::strong_ordering version_cmp(std::string_view a, std::string_view b) {
    const auto pa = version_parts(a), pb = version_parts(b);
    // The loop runs to the longer length: 1.2 against 1.2.1 is decided at the third pair, 0
    // against 1. Equal means equal in order, not the same text.
    for (size_t i = 0; i < std::max(pa.size(), pb.size()); ++i) {
        const uint64_t x = i < pa.size() ? pa[i] : 0, y = i < pb.size() ? pb[i] : 0;
        if (x != y) return x <=> y;
    }
    return std::strong_ordering::equal;
}

boost::asio::awaitable<Result<std::string>> catalog_source_fetch(std::string source) {
    if (source.starts_with("file://")) co_return read_local_document(source.substr(7), kCatalogSourceMaxBytes);
    if (!source.starts_with("http://") && !source.starts_with("https://"))
        co_return read_local_document(source, kCatalogSourceMaxBytes);
    // One byte past the bound tells a document that was cut from one that fits.
    auto answer = co_await request_timeout_poll(
        request_timeout_new(request_timeout_secs(), send_request_prefix("GET", source, {}, kCatalogSourceMaxBytes + 1)));
    // The answer is unwrapped in layers: an empty outer value means the deadline passed, an inner
    // error means the request failed, and only then are there a status and a body to judge.
    if (!answer) co_return failf("catalog fetch failed: no answer within {}s", request_timeout_secs());
    if (!*answer) co_return fail(answer->error());
    const HttpResponse& r = **answer;
    if (r.status < 200 || r.status > 299) co_return failf("catalog fetch failed: HTTP {}", r.status);
    if (r.body.size() > kCatalogSourceMaxBytes)
        co_return failf("catalog fetch failed: the document is larger than {} bytes", kCatalogSourceMaxBytes);
    co_return r.body;
}

}  // namespace tarn::update
