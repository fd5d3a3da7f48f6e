/*
 * Decides whether a manifest may be signed and signs it, checks a published pair, and prepares
 * recalls. In signing and verifying, the kind read from the document's shape picks the connector
 * or the keplard path. Signing is a chain of refusals that ends with reading the key and writing
 * the signature, and the bytes that were checked are the bytes that get signed. Verifying takes
 * its verdict from the signature and uses the digests to explain a failure. A recall is written as
 * a new unsigned document that has to go through signing afterwards. What the commands print goes
 * through `terminal_safe` first.
 */
#include "update/trust/publish.hpp"

#include <filesystem>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/digest.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "platform/files.hpp"
#include "update/trust/catalog.hpp"
#include "update/helpers.hpp"
#include "update/rescue/keplard.hpp"
#include "update/trust/mainline.hpp"
#include "update/trust/manifest.hpp"
#include "update/trust/releasecmd.hpp"
#include "update/trust/verify.hpp"

namespace tarn::update {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

// Everything printed carries text from documents others wrote (versions, names, commits).
Result<void> print_safe(std::string_view text) { return plat::write_standard_output(terminal_safe(text)); }

// A commit as the lineage messages show it: the first `n` characters of a real id; the
// "(no common ancestor)" stand-in whole.
std::string commit_cut(std::string_view commit, size_t n) {
    if (commit.starts_with('(')) return std::string(commit);
    return std::string(commit.substr(0, n));
}

// Whether the manifest's rollout reaches nobody: no percent above 0 and no include list naming
// anyone. The placeholder of the refusal, or nothing when someone is reached.
std::optional<std::string_view> rollout_reaches_nobody(const Json& doc) {
    // The phrase returned completes the sentence "this manifest …" in the caller's refusal, so a
    // new one has to fit there.
    const Json* rollout = json_obj(doc, "rollout");
    // `contains` has to be asked first, since indexing a const value with a key it lacks is
    // undefined in the JSON library. An explicit null counts as having no block.
    const bool absent = !doc.contains("rollout") || doc["rollout"].is_null();
    if (rollout) {
        // One way of reaching someone is enough. `{"percent": 0, "include": {"tags": ["beta"]}}`
        // passes because of the tag, while `{"include": {"tags": []}}` does not: with no percent
        // given, 0 is assumed, and the list is empty.
        if (json_f64(*rollout, "percent").value_or(0) > 0) return std::nullopt;
        if (const Json* include = json_obj(*rollout, "include"))
            for (std::string_view list : {"machines", "workspaces", "tags"})
                if (const Json* a = json_arr(*include, list); a && !a->empty()) return std::nullopt;
    }
    return absent ? "has no `rollout` block" : "sets `rollout.percent` to 0";
}

// The lineage check's effect: lines printed or written, or the refusal to sign.
Result<void> lineage_gate(const std::string& commit, bool off_main_ok) {
    std::error_code ec;
    fs::path dir = fs::current_path(ec);
    // When the current directory cannot be told, the check still runs, on ".", and its verdict
    // decides what happens next.
    if (ec) dir = ".";
    const LineageVerdict v = lineage_check(dir, commit);
    const std::string shown = commit_cut(commit, 12);
    // An ancestor lets signing go on with a line on standard output, though a failed write of that
    // line is returned and stops the command. A lineage that could not be checked lets it go on
    // with a warning. A diverged commit leaves the switch and is handled below.
    switch (v.kind) {
        case LineageVerdict::Kind::ancestor:
            if (v.behind == 0) return print_safe(fmt::format("lineage: {} IS origin/main — cut from the tip (#0626)\n", shown));
            return print_safe(fmt::format("lineage: {} is an ancestor of origin/main, {} commit(s) behind the tip — a point "
                                   "main reached, so installing it is a roll FORWARD (#0626)\n",
                                   shown, v.behind));
        case LineageVerdict::Kind::unchecked:
            // The suggested git command carries the commit in full, not the shortened form, so
            // that it can be run as printed.
            plat::print_err(terminal_safe(fmt::format(
                "⚠ lineage UNCHECKED for {}: {}. This manifest may pin a commit main never reached, which would "
                "converge every machine that installs it BACKWARDS (#0626). To check it: git fetch origin main && git "
                "merge-base --is-ancestor {} origin/main\n",
                shown, v.reason, commit)));
            return {};
        case LineageVerdict::Kind::diverged: break;
    }
    const std::string fork = commit_cut(v.fork, 8);
    // Without the flag, divergence ends the command before the key is read. With it, the same
    // facts go to the error stream and signing continues.
    if (!off_main_ok)
        return failf("refusing to sign: {} is NOT an ancestor of origin/main — it DIVERGED at {} with {} commit(s) of "
                     "main since and {} commit(s) main lacks. Publishing this does not roll a box forward to a tested "
                     "point on main; it rolls every box that installs it BACKWARDS onto a side branch, and a rollback "
                     "wearing an upgrade's name is worse than no release. Cut from main FIRST, then publish (#0626). "
                     "If you mean it — a hotfix off a release branch — type --off-main-ok",
                     shown, fork, v.main_since, v.main_lacks);
    plat::print_err(terminal_safe(fmt::format(
        "⚠ WAIVED by --off-main-ok: {} is NOT an ancestor of origin/main. It diverged at {} with {} commit(s) of main "
        "since and {} commit(s) main lacks. Every machine that installs this manifest converges BACKWARDS to a point "
        "main never reached. You typed the flag, so this is being signed anyway (#0626)\n",
        shown, fork, v.main_since, v.main_lacks)));
    return {};
}

// Digests are cut to 16 characters, so these lines help a reader recognise an artifact but do not
// show the whole pinned value.
std::string artifact_lines(const KeplardManifest& m) {
    std::string lines;
    for (const auto& [name, a] : m.artifacts)
        lines += fmt::format("  {:<28} {} ({} bytes)\n", name, a.sha256.substr(0, 16), a.size);
    return lines;
}

std::string key_ids(std::span<const PinnedKey> keys) {
    std::string ids;
    for (const PinnedKey& k : keys) ids += (ids.empty() ? "" : ", ") + k.key_id;
    return ids;
}

}  // namespace

// Only the presence of the top-level names counts, not what they hold: `{"targets": null}` is a
// connector manifest here and is refused later by its reader. A top-level array has no names and
// so is neither kind, although `manifest_parse` can read one.
Result<ManifestKind> signable_manifest_kind(std::string_view path, std::string_view text) {
    auto doc = json_parse(text);
    if (!doc) return failf("{} is not JSON ({})", path, doc.error().message);
    const bool targets = doc->is_object() && doc->contains("targets");
    const bool artifacts = doc->is_object() && doc->contains("artifacts");
    if (targets && artifacts)
        return failf("{} has BOTH a `targets` and an `artifacts` map, so which document it is cannot be decided — and "
                     "signing it as either would attest to a meaning nobody checked",
                     path);
    if (targets) return ManifestKind::connector;
    if (artifacts) return ManifestKind::keplard;
    return failf("{} is neither manifest this command signs: a connector release manifest has a `targets` map, an "
                 "keplard trust manifest has an `artifacts` map (see keplard/publish.sh step 2b)",
                 path);
}

namespace {

// The producer's side of the machines' own check (`published_ahead_refusal`), on this clock.
std::optional<std::string> published_too_far_ahead(std::string_view path, std::string_view published_at) {
    // A date that cannot be read gives no refusal here, so nothing returned does not mean the date
    // is good. The connector path refuses an unreadable date before it calls this.
    auto ms = iso_utc_parse_ms(published_at);
    const int64_t now = int64_t(now_ms());
    if (!ms || !dated_past_clock(*ms, now)) return std::nullopt;
    return fmt::format("refusing to sign: {} is dated `published_at` {}, more than a day ahead of this computer's "
                       "clock ({}) — every machine that accepts it would then refuse each later genuine manifest as "
                       "older. Date it when it is published (or set this computer's clock right)",
                       path, published_at, iso_utc_from_ms(now));
}

}  // namespace

// The first match settles it: `--to 1 --to 2` gives 1.
std::optional<std::string> flag_value_after(std::span<const std::string> args, std::string_view flag) {
    for (size_t i = 0; i < args.size(); ++i)
        if (args[i] == flag) return i + 1 < args.size() ? std::optional(args[i + 1]) : std::nullopt;
    return std::nullopt;
}

// Each check returns at once when it fails, and the signature file is written last, so a refused
// document leaves no `.sig` behind. A new document check belongs before the key is loaded.
Result<void> sign_manifest_command(const ParsedArgs& args) {
    // The first positional is the verb itself, so the document's path is the second and two are
    // needed.
    if (args.positionals.size() < 2)
        return fail("usage: tarn release sign-manifest <latest.json> --key <file> --id <key-id> [--out <file>] "
                    "[--allow-no-rollout] [--off-main-ok]");
    const std::string& path = args.positionals[1];
    // The file is read once. The checks and the signature all work on this one string, so a change
    // to the file in the meantime cannot slip unchecked bytes under the signature.
    auto text = read_local_document(path, kCatalogSourceMaxBytes);
    if (!text) return fail(text.error());
    auto kind = signable_manifest_kind(path, *text);
    if (!kind) return fail(kind.error());

    // Exactly one of these is filled below, and which one it is picks the closing message.
    std::optional<Manifest> connector;
    std::optional<KeplardManifest> keplard;
    if (*kind == ManifestKind::connector) {
        auto m = manifest_parse(*text);
        if (!m) return failf("refusing to sign: {} is not a release manifest ({})", path, m.error().message);
        if (m->targets.empty()) return failf("refusing to sign: {} names no targets", path);
        // A machine dates a manifest by this member alone; one it cannot date counts as the oldest
        // catalog there is, which its rollback check never refuses.
        if (auto ms = iso_utc_parse_ms(m->published_at); !ms || *ms / 1000 <= 0)
            return failf("refusing to sign: {} has no `published_at` — an undated manifest passes every machine's "
                         "rollback check and can be replayed for ever",
                         path);
        // The date is known to be readable and past 1970 at this point, so only one too far in the
        // future is left to refuse.
        if (auto ahead = published_too_far_ahead(path, m->published_at)) return fail(*ahead);
        // The flag skips the rollout check whole. Dereferencing the second parse is sound because
        // the same text already parsed when its kind was told. That parsed value is a temporary,
        // and the phrase outlives it only because `rollout_reaches_nobody` returns views of string
        // literals; it must not return a view into the document.
        if (!args_has_flag(args.flags, "allow-no-rollout"))
            if (auto what = rollout_reaches_nobody(*json_parse(*text)))
                return failf("refusing to sign: this manifest {} — absent or zero reaches NO machine, and every one "
                             "of them will report `not-eligible: not in the 0% rollout yet` while looking perfectly "
                             "healthy. Add a rollout block (\"rollout\": {{\"percent\": 100, \"salt\": \"<tag>\"}}), "
                             "or an include list for a targeted release",
                             *what);
        // Last of the connector checks, so a document refused for its content prints no lineage
        // line. The `off-main-ok` flag bears on a diverged commit alone.
        if (auto gate = lineage_gate(m->commit, args_has_flag(args.flags, "off-main-ok")); !gate) return gate;
        connector = std::move(*m);
    } else {
        if (auto refusal = keplard_manifest_sign_check(*text)) return failf("refusing to sign {}: {}", path, *refusal);
        // The parse result is dereferenced without a test, so this relies on the sign check above
        // having refused text that does not parse. The two have to stay in this order.
        keplard = *keplard_manifest_parse(*text);
        if (auto ahead = published_too_far_ahead(path, keplard->published_at)) return fail(*ahead);
    }

    // The key is read only now: a document refused above never touches it.
    auto id = flag_str(args.flags, "id");
    if (!id) return fail("--id <key-id> is required (it is what a build pins)");
    auto key_path = flag_str(args.flags, "key");
    if (!key_path) return fail("--key <file> is required");
    // Both options are looked at before the key file is opened, so a forgotten `--id` or `--key`
    // is reported without touching it.
    auto key = load_release_signing_key(*key_path);
    if (!key) return fail(key.error());
    auto sig = detached_signature_sign(*text, *id, *key);
    if (!sig) return fail(sig.error());
    // The default is the name `verify_manifest_command` looks for when it gets no second argument:
    // latest.json goes with latest.json.sig.
    const std::string sig_path = flag_str(args.flags, "out").value_or(path + ".sig");
    if (auto w = plat::write_private_file_atomic(sig_path, *sig + "\n"); !w) return w;

    if (connector)
        return print_safe(fmt::format("signed {} ({} target(s), version {}) → {}\nPublish BOTH: latest.json unchanged, and {} "
                               "beside it.\n",
                               path, connector->targets.size(), connector->version, sig_path, sig_path));
    return print_safe(fmt::format("signed keplard manifest {} ({} artifact(s), version {}, commit {}) → {}\n{}Publish BOTH: {} "
                           "unchanged, and {} beside it.\n",
                           path, keplard->artifacts.size(), keplard->version.empty() ? "?" : keplard->version,
                           commit_cut(keplard->commit, 12), sig_path, artifact_lines(*keplard), path, sig_path));
}

// The arguments are taken by value because the coroutine can suspend at each fetch, and a
// reference might then outlive the caller's object.
asio::awaitable<Result<void>> verify_manifest_command(ParsedArgs args) {
    if (args.positionals.size() < 2)
        co_return fail("usage: tarn release verify-manifest <latest.json|url> [<latest.json.sig|url>]");
    const std::string source = args.positionals[1];
    // For a URL too, the suffix is simply added to the end of the text.
    const std::string sig_source = args.positionals.size() > 2 ? args.positionals[2] : source + ".sig";
    auto doc = co_await catalog_source_fetch(source);
    if (!doc) co_return fail(doc.error());
    auto sig = co_await catalog_source_fetch(sig_source);
    if (!sig)
        co_return failf("no detached signature at {} ({}) — a manifest alone is unverifiable", sig_source,
                        sig.error().message);
    const auto& keys = pinned_release_keys();
    // With no pinned key no manifest could pass, so this gets its own message; otherwise a fault
    // of the build would look like a fault of the manifest.
    if (keys.empty())
        co_return failf("this build pins NO release keys, so it cannot verify {} — it would reject every manifest, "
                        "including a correct one.\nRebuild with TARN_CATALOG_KEYS set (see "
                        "tools/build-release-targets.sh).",
                        source);
    // Taken over the bytes as fetched, before any parsing, so it can be compared with the digest
    // the signature file names.
    const std::string digest = sha256_lower_hex(*doc);
    // This digest is the signature file's own statement and only feeds the messages, never the
    // verdict. A `.sig` that is not JSON is no error here: the digest is then left out, and the
    // signature check further down does the judging.
    const auto sig_doc = json_parse(*sig);
    const std::optional<std::string> signed_digest =
        sig_doc ? json_str(*sig_doc, "signed_sha256") : std::optional<std::string>();
    const std::string ids = key_ids(keys);
    // A kind that could not be told is not returned yet. The pair goes through the release check
    // first, so a bad signature is what gets reported, and the kind's error counts only once that
    // check has passed.
    auto kind = signable_manifest_kind(source, *doc);

    if (kind && *kind == ManifestKind::keplard) {
        auto m = keplard_manifest_verify(*doc, *sig, keys, int64_t(tarn::now_ms()));
        if (!m)
            co_return failf("✗ keplard manifest at {} does NOT verify: {}\nmanifest sha256 {}\nsigned   sha256 {}\nIf "
                            "those two digests differ the pair is about DIFFERENT BYTES — re-sign the manifest that is "
                            "actually being published, do not re-upload the signature.",
                            source, catalog_trust_error(m.error()), digest, signed_digest.value_or("?"));
        co_return print_safe(fmt::format("✓ keplard manifest verified against pinned key(s) {} — version {} ({} artifact(s), "
                                  "published {})\n  manifest sha256 {}\n{}",
                                  ids, m->version.empty() ? "?" : m->version, m->artifacts.size(),
                                  m->published_at.empty() ? "?" : m->published_at, digest, artifact_lines(*m)));
    }

    auto m = release_manifest_verify(*doc, *sig, keys);
    // A document with both maps may read as a release manifest, but which one it is was never
    // decided, so nobody checked the meaning that was signed: it is not accepted as either.
    if (m && !kind) m = std::unexpected(CatalogTrustError::malformed(kind.error().message));
    if (!m) {
        std::string why = fmt::format("✗ {} does NOT verify against {}: {}", source, ids, catalog_trust_error(m.error()));
        // Both digests are shown whenever the signature file names one.
        if (signed_digest) {
            why += fmt::format("\n  the manifest served is sha256 {}\n  the signature covers    sha256 {}", digest,
                               *signed_digest);
            // The hint about republishing appears only when the digests differ. When they are
            // equal the bytes are the ones the `.sig` names, so the cause is the one given in the
            // first line.
            if (*signed_digest != digest)
                why += "\n  → these are DIFFERENT bytes. The manifest was republished without being re-signed; "
                       "publish a `.sig` made from the manifest as served.";
        }
        co_return fail(why);
    }
    std::string report = fmt::format(
        "✓ manifest verified against pinned key(s) {} — connector {} ({} target(s), published {})\n  manifest sha256 "
        "{}\n",
        ids, m->version, m->targets.size(), m->published_at.empty() ? "?" : m->published_at, digest);
    for (const auto& [triple, t] : m->targets)
        report += fmt::format("  {:<28} {} ({} bytes)\n", triple, t.archive, t.size.value_or(0));
    co_return print_safe(report);
}

// Flags are read straight from the words and the required ones are checked before the file is
// opened. The result is an unsigned copy, which takes effect only after it is signed and
// published.
Result<void> recall_command(std::span<const std::string> words) {
    // Drops the verb. The empty case is kept apart because a subspan must not start past the end.
    const auto rest = words.subspan(words.empty() ? 0 : 1);
    // The file is the first word without leading dashes, so it has to stand before the flags, as
    // the usage line shows; a flag's value would match just as well.
    const auto path_it = std::ranges::find_if(rest, [](const std::string& w) { return !w.starts_with("--"); });
    if (path_it == rest.end())
        return fail("usage: tarn release recall <latest.json> --version <v> [--to <v>] --reason <text>");
    const std::string path = *path_it;
    // An empty value counts as not given: `--reason ""` is refused, and `--to ""` leaves the
    // recall without a target.
    const auto given = [&](std::string_view flag) {
        auto v = flag_value_after(words, flag);
        return v && !v->empty() ? v : std::nullopt;
    };
    const auto version = given("--version");
    if (!version) return fail("--version <the build being pulled> is required");
    const auto reason = given("--reason");
    if (!reason) return fail("--reason <text> is required: a recall with no stated reason is unreadable afterwards");
    const std::string component = given("--component").value_or("connector");
    const auto to = given("--to");

    auto text = read_local_document(path, kCatalogSourceMaxBytes);
    if (!text) return fail(text.error());
    auto doc = json_parse(*text);
    if (!doc) return failf("{}: not JSON: {}", path, doc.error().message);
    // Only an object can carry a recall list; anything else is no manifest to add one to.
    if (!doc->is_object()) return failf("{}: not JSON: a manifest is an object", path);

    // Whether the manifest offers this version changes only the wording of the summary; the entry
    // written is the same in both cases.
    const auto offered = json_str(*doc, "version");
    std::string summary =
        offered && *offered == *version
            ? fmt::format("· {} is the version this manifest currently OFFERS — recalling it stops further adoption.\n",
                          *version)
            : fmt::format("· {} is NOT the version this manifest offers ({}) — the recall is a backstop for machines "
                          "that already took it.\n",
                          *version, offered.value_or("none"));
    summary += to ? fmt::format("· machines on {} will be moved to {}.\n", *version, *to)
                  : std::string("· ⚠ NO --to GIVEN: this stops further adoption but moves nobody back. A machine "
                                "already on the bad build STAYS on it. Pass --to <version> to roll them off it.\n");
    summary += fmt::format("· component: {}\n", component);
    // The summary comes before the write, so when printing fails the command ends with no file
    // written.
    if (auto w = print_safe(summary); !w) return w;

    // The list is rebuilt so that a recall given again replaces the earlier one instead of
    // standing beside it. An old entry is dropped only when both component and version match; the
    // others keep their order and the new one goes last. With connector recalls for 1.2 and 1.3,
    // recalling 1.2 again gives 1.3, then 1.2.
    Json recalls = Json::array();
    if (const Json* old = json_arr(*doc, "recalls"))
        for (const Json& e : *old)
            if (!(json_str(e, "component") == component && json_str(e, "version") == *version)) recalls.push_back(e);
    // The braces make an object because each inner pair starts with a string. `target` is added
    // only when given, so a recall without one lacks the member instead of holding null.
    Json entry = {{"component", component}, {"version", *version}, {"reason", *reason}};
    if (to) entry["target"] = *to;
    recalls.push_back(std::move(entry));
    (*doc)["recalls"] = std::move(recalls);

    // The document is written out anew from the parsed value, so a signature made for the input
    // does not cover this text. Unless `--out` says otherwise it lands beside the input:
    // latest.json gives latest.json.recalled.
    const std::string written = given("--out").value_or(path + ".recalled");
    if (auto w = plat::write_private_file_atomic(written, json_pretty(*doc) + "\n"); !w)
        return failf("{}: {}", written, w.error().message);
    return print_safe(fmt::format("\nwrote {}\nNOT SIGNED YET — nothing changes until it is. Next:\n  tarn release "
                           "sign-manifest {} --key <file> --id <key-id>\n  then publish, then confirm with: tarn "
                           "release show <url>\n",
                           written, written));
}

}  // namespace tarn::update
