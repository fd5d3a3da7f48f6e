/*
 * Runs the `tarn release` verbs that make signing keys, sign catalogs and emergency directives,
 * and show or check signed documents. release_command passes the words to dispatch, which parses
 * them once and hands the result to one handler per verb. The signing handlers load the key and
 * check their input first, and write output only once a signature exists. Handlers share no state:
 * each returns a Result, and an error travels back up to release_command, which escapes its text.
 * The exported flag_str and load_release_signing_key fix how flags and key files are read.
 */
#include "update/trust/releasecmd.hpp"

#include <cerrno>
#include <filesystem>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/suggest.hpp"
#include "base/text.hpp"
#include "platform/files.hpp"
#include "update/trust/catalog.hpp"
#include "update/trust/ed25519.hpp"
#include "update/trust/emergency.hpp"
#include "update/helpers.hpp"
#include "update/trust/publish.hpp"
#include "update/trust/verify.hpp"

namespace tarn::update {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

// One text with three uses: release_help returns it, dispatch prints it for a missing verb or a
// help flag, and unknown_subcommand receives it with the word that matched no verb.
constexpr std::string_view kHelp = R"TXT(tarn release — publish and inspect the signed update catalog

USAGE
  tarn release keygen --id <key-id> [--out <file>]
  tarn release sign-manifest <latest.json> --key <file> --id <key-id> [--out <file>]
                             [--allow-no-rollout] [--off-main-ok]
  tarn release sign-manifest <keplard-manifest.json> --key <file> --id <key-id>
  tarn release show <file|url>
  tarn release verify <file|url> [--emergency]
  tarn release verify-manifest <latest.json|url> [<latest.json.sig|url>]
  tarn release emergency --component <c> --version <v> --reason <text> \
                         --key <file> --id <key-id> [--expires-in <h>] [--out <file>]
  tarn release recall <latest.json> --version <v> --reason <text> [--to <v>]
                      [--component <c>] [--out <file>]

The catalog is served as a SIGNED ENVELOPE: the signature covers the exact payload bytes, so
there is no JSON canonicalization for two implementations to disagree about. `show` decodes it.

`sign-manifest` REFUSES a manifest whose rollout reaches nobody — an absent or 0% `rollout`
block verifies fine and leaves every machine `not-eligible`, which is an outage with no error
state. `--allow-no-rollout` is for re-signing a historical file.

It also REFUSES a connector manifest whose `commit` is not an ancestor of `origin/main`
(#0626). Such a manifest verifies perfectly, reaches 100% of the fleet, and rolls every box
that installs it BACKWARDS onto a point main never reached — a rollback wearing an upgrade's
name. Cut from main FIRST, then publish. `--off-main-ok` is for a deliberate hotfix off a
release branch and says so in the output. Where `origin/main` is not a ref — a depth-1 CI
checkout — it WARNS instead of refusing, because refusing there would mean no release could
be cut at all; the warning names the command that answers the question.

It takes TWO documents and tells them apart by SHAPE, not by filename: a connector release
manifest (a `targets` map) and the KEPLARD trust manifest (an `artifacts` map, #0509, emitted
by keplard/publish.sh step 2b). The keplard one reaches nobody by pinning nothing CHECKABLE —
no artifacts, a `sha256` that is not one, or a `size` of 0 — and there is no override for it,
because nothing predates that manifest the way a historical latest.json predates rollout.
`verify-manifest` accepts either shape as well.

`verify-manifest` checks a release MANIFEST against its DETACHED sibling signature, using the
keys THIS BUILD PINS — i.e. it answers the only question that matters about a published pair:
would a machine in the field accept it? The `.sig` path defaults to `<manifest>.sig`, so
pointing it at a URL checks exactly what the fleet fetches.

`emergency` mints a BREAK-GLASS directive that installs even where the MACHINE'S OWN POLICY
would hold it — `auto=off`, a pin, a maintenance window.
It needs the EMERGENCY key (not the release key), names one component+version+reason, and its
window is capped at 72h — enforced by the verifier on every machine, not just here.
See docs/UPDATE-DELIVERY.md §4.
)TXT";

// keygen prints the same pin under both variable names, because a fresh key has no role yet. This
// note is what tells the reader to choose one role and make a second key for the other.
constexpr std::string_view kKeygenNote =
    "\nThe two MUST be different keys held in different places, or break-glass needs no second key\n"
    "and the separation is decorative (docs/UPDATE-DELIVERY.md §4). The release key belongs\n"
    "wherever releases are produced: the release pipeline's secret TARN_RELEASE_SIGNING_KEY,\n"
    "because a pipeline that cannot sign publishes an unsigned manifest that every machine\n"
    "refuses. The emergency key lives on no CI system and no machine: a pipeline holding both\n"
    "keys effectively holds one.\n";

// Key files and catalogs are a few hundred bytes; the bound only stops a wrong path from being
// read whole.
constexpr size_t kKeyFileMaxBytes = 64 * 1024;

// The flags that never take a value in this family.
constexpr std::string_view kReleaseBooleans[] = {"emergency", "allow-no-rollout", "off-main-ok"};

// The write's own result is returned, so a handler ending in `return out(...)` reports failure
// when standard output cannot be written.
Result<void> out(std::string_view text) { return plat::write_standard_output(text); }

// Writes a document the command made: whole or not at all, never through a link at the name.
Result<void> write_document(const std::string& path, std::string_view text) {
    // Callers pass the bare text and the final newline is added here. It falls outside the
    // envelope's JSON, so the signed payload is untouched.
    return plat::write_private_file_atomic(path, std::string(text) + "\n");
}

// The directory holding a `.git` entry at or above where `out_path` would be written.
std::optional<fs::path> enclosing_repository(const fs::path& out_path) {
    std::error_code ec;
    // Picks the directory to start the climb from: an existing directory is its own start,
    // `keys/release.key` starts at `keys`, and a bare `release.key` has no parent path and starts
    // at the current directory.
    fs::path start = fs::is_directory(out_path, ec) ? out_path
                     : out_path.has_parent_path()   ? out_path.parent_path()
                                                    : fs::path(".");
    // Resolving links matters here: a directory outside a checkout may link into one, and the
    // climb has to follow the real parents. The weak form also accepts a path whose last parts do
    // not exist yet, since keygen creates them later.
    fs::path dir = fs::weakly_canonical(fs::absolute(start, ec), ec);
    if (ec) dir = fs::absolute(start).lexically_normal();
    for (;;) {
        // Any kind of entry named `.git` counts, not just a directory, because worktrees and
        // submodules use a plain file there.
        if (fs::exists(fs::symlink_status(dir / ".git", ec))) return dir;
        // The root is its own parent, so this comparison is what ends the loop when no repository
        // is found.
        if (dir == dir.parent_path() || dir.empty()) return std::nullopt;
        dir = dir.parent_path();
    }
}

std::string already_exists(const std::string& path) {
    return fmt::format("{} already exists — refusing to overwrite a signing key. Delete it deliberately, or write the "
                       "new key elsewhere and rotate by pinning BOTH key ids in one build.",
                       path);
}

Result<void> keygen(const FlagMap& flags) {
    auto id = flag_str(flags, "id");
    if (!id) return fail("usage: tarn release keygen --id <key-id> [--out <file>]");
    auto pair = ed25519_from_seed(random_bytes(32));
    if (!pair) return failf("could not generate a key: {}", pair.error().message);
    const Bytes doc = pkcs8_document(*pair);
    // The document is read back before it is stored or shown, so a key that could not be loaded
    // later is never handed out.
    if (auto back = pkcs8_read(doc); !back) return failf("generated key did not parse: {}", back.error().message);

    if (auto path = flag_str(flags, "out")) {
        // This test comes before the parent directories are made, so a refusal here leaves nothing
        // new on disk.
        if (auto repo = enclosing_repository(*path))
            return failf("refusing to write a signing key inside the git repository at {} — a committed release key "
                         "is unrecoverable (it lives in every clone forever). Write it outside any checkout, e.g. "
                         "--out ~/.tarn-release-keys/release.key",
                         repo->string());
        std::error_code ec;
        // symlink_status does not follow links, so even a dangling link counts as an existing
        // file. This early look refuses before any directory is created; the create step below
        // still decides, since a file may appear in between.
        if (fs::exists(fs::symlink_status(*path, ec))) return fail(already_exists(*path));
        if (const fs::path parent = fs::path(*path).parent_path(); !parent.empty())
            if (auto made = plat::create_missing_dirs(parent); !made) return fail(made.error());
        // Created only where nothing is yet, so two keygens racing cannot replace each other's key.
        auto created = plat::publish_private_file(*path, as_text(doc));
        if (!created) return fail(created.error());
        // Success holding false means the name was taken between the look above and the creation.
        // It gets the same message as the early test, and the other key stays as it was.
        if (!*created) return fail(already_exists(*path));
        if (auto w = out(fmt::format("private key → {} (mode 600 — keep it off the MACHINES)\n", *path)); !w) return w;
    } else {
        // Without --out this output is the only copy of the private key. The base64 form printed
        // here is one of the two that load_release_signing_key accepts; the --out branch stores
        // the other, the raw document.
        auto w = out(fmt::format("private key (pkcs8, base64 — save it somewhere safe, it is NOT stored):\n{}\n",
                                 base64_encode(doc)));
        if (!w) return w;
    }
    // This is the `id:hex` entry that pinned_key_list parses: the 32-byte public key becomes 64
    // hex digits after the colon.
    const std::string pin = fmt::format("{}:{}", *id, hex_lower(pair->public_key));
    return out(fmt::format("\nPin the PUBLIC half into a build:\n"
                           "  TARN_CATALOG_KEYS={} scripts/build release     # release key\n"
                           "  TARN_EMERGENCY_KEYS={} scripts/build release   # emergency key\n{}",
                           pin, pin, kKeygenNote));
}

// The --key file of a signing verb, after its required --id.
Result<Bytes> signing_key(const FlagMap& flags, std::string_view key_required) {
    // The caller supplies the error text because each verb words it for the key it needs:
    // `emergency` asks for the emergency key file, `sign` for a plain file.
    auto key = flag_str(flags, "key");
    if (!key) return fail(std::string(key_required));
    return load_release_signing_key(*key);
}

Result<void> sign(const ParsedArgs& args) {
    // The verb itself is the first positional, so the document is at index 1 and at least two are
    // needed.
    if (args.positionals.size() < 2)
        return fail("usage: tarn release sign <catalog.json> --key <file> --id <key-id> [--out <file>]");
    auto id = flag_str(args.flags, "id");
    if (!id) return fail("--id <key-id> is required (it is what a build pins)");
    auto key = signing_key(args.flags, "--key <file> is required");
    if (!key) return fail(key.error());
    auto catalog = read_local_document(args.positionals[1], kCatalogSourceMaxBytes);
    if (!catalog) return fail(catalog.error());
    // The parse is only a gate, and its result is dropped. What gets signed below is the text
    // exactly as read, so nothing is reformatted between the file and the signature.
    if (auto parsed = catalog_parse(*catalog); !parsed)
        return failf("refusing to sign: {}", catalog_trust_error(parsed.error()));
    auto envelope = signed_envelope_sign(*catalog, *id, *key);
    if (!envelope) return fail(envelope.error());
    if (auto path = flag_str(args.flags, "out")) {
        if (auto w = write_document(*path, *envelope); !w) return w;
        return out(fmt::format("signed catalog → {}\n", *path));
    }
    return out(*envelope + "\n");
}

// Decodes an envelope for reading without consulting any pinned key, so it also works on documents
// this build would refuse. A missing key_id or signature prints as `?`, while a missing or
// undecodable payload is an error.
asio::awaitable<Result<void>> show(const ParsedArgs& args) {
    if (args.positionals.size() < 2) co_return fail("usage: tarn release show <file|url>");
    auto text = co_await catalog_source_fetch(args.positionals[1]);
    if (!text) co_return fail(text.error());
    auto env = json_parse(*text);
    if (!env) co_return failf("not an envelope: {}", env.error().message);
    auto payload_text = json_str(*env, "payload");
    if (!payload_text) co_return fail("envelope has no payload");
    auto payload = base64url_strict(*payload_text);
    if (!payload) co_return failf("payload is not base64url: {}", payload.error().message);
    const std::string_view bytes = as_text(*payload);
    auto doc = json_parse(bytes);
    // A payload that is not JSON is still shown, with bytes that are not UTF-8 replaced, so a
    // damaged document can be inspected.
    const std::string body = doc ? json_pretty(*doc) : utf8_lossy(bytes);
    co_return out(terminal_safe(fmt::format("key_id:    {}\nsignature: {} (NOT verified by `show` — use `tarn release "
                                            "verify`)\n--- payload ---\n{}\n",
                                            json_str(*env, "key_id").value_or("?"),
                                            json_str(*env, "signature").value_or("?"), body)));
}

asio::awaitable<Result<void>> verify(const ParsedArgs& args) {
    if (args.positionals.size() < 2) co_return fail("usage: tarn release verify <file|url> [--emergency]");
    auto text = co_await catalog_source_fetch(args.positionals[1]);
    if (!text) co_return fail(text.error());
    const int64_t now = int64_t(now_ms());
    // The two kinds of document are checked against separate key sets. A directive signed with the
    // release key fails here unless that key is pinned as an emergency key too.
    if (args_has_flag(args.flags, "emergency")) {
        auto d = emergency_directive_parse(*text, pinned_emergency_keys(), now);
        if (!d) co_return fail(catalog_trust_error(d.error()));
        co_return out(terminal_safe(fmt::format("✓ emergency directive verified: {} {} — {} (issued by {}, expires {})\n",
                                                d->component, d->version, d->reason,
                                                d->issued_by.empty() ? "unknown" : d->issued_by,
                                                iso_utc_from_ms(d->expires_at))));
    }
    // The signature is checked before the payload is parsed, so catalog_parse sees only bytes a
    // pinned key has signed. The false argument just selects the wording used when no key is
    // pinned.
    auto payload = signed_envelope_parse(*text, pinned_release_keys(), false);
    if (!payload) co_return fail(catalog_trust_error(payload.error()));
    auto cat = catalog_parse(*payload);
    if (!cat) co_return fail(catalog_trust_error(cat.error()));
    // A catalog is still accepted in the very millisecond of valid_until and refused from the next
    // one on. One without the field skips this test and shows `?` in the report.
    if (cat->valid_until && *cat->valid_until < now)
        co_return fail(catalog_trust_error(CatalogTrustError::expired(iso_utc_from_ms(*cat->valid_until))));
    std::string report = fmt::format("✓ catalog v{} verified — {} release(s), {} recall(s), valid until {}\n",
                                     cat->catalog_version, cat->releases.size(), cat->recalls.size(),
                                     cat->valid_until ? iso_utc_from_ms(*cat->valid_until) : "?");
    for (const auto& [channel, comps] : cat->channels)
        for (const auto& [comp, version] : comps) report += fmt::format("  {:<8} {} {}\n", channel, comp, version);
    co_return out(terminal_safe(report));
}

// The --expires-in hours: a whole number with any trailing "h" removed, from 1 to the cap.
Result<int64_t> expiry_hours(const FlagMap& flags) {
    const std::string given = flag_str(flags, "expires-in").value_or("24");
    std::string_view text = given;
    while (text.ends_with('h')) text.remove_suffix(1);
    // Digits only, so a sign, a fraction or a space is refused: `48` and `48h` pass, `-1`, `1.5`
    // and a lone `h` do not.
    if (text.empty() || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; }))
        return fail("--expires-in takes a number of hours, e.g. 48");
    uint64_t hours = 0;
    // Clamping at each digit keeps the product small however long the input is. For `99999` the
    // value runs 9, 99, 999, 1000, 1000, and the range test then refuses it. `0` stays 0 and is
    // refused as well.
    for (char c : text) hours = std::min<uint64_t>(hours * 10 + uint64_t(c - '0'), 1000);  // saturates past the cap
    if (hours < 1 || hours > uint64_t(kEmergencyMaxHours))
        return failf("--expires-in must be between 1 and {} hours (the hard cap)", kEmergencyMaxHours);
    return int64_t(hours);
}

Result<void> emergency(const FlagMap& flags) {
    // The loop over this table must run before the directive is filled in, because the code below
    // dereferences these flags without testing them again. The order of the rows decides which
    // missing flag is reported first.
    constexpr std::pair<std::string_view, std::string_view> required[] = {
        {"component", "--component <name> is required"},
        {"version", "--version <v> is required"},
        {"reason", "--reason <text> is required — it IS the audit record for overriding machine policy"},
        {"id", "--id <key-id> is required"},
    };
    for (const auto& [name, message] : required)
        if (!flag_str(flags, name)) return fail(std::string(message));
    auto key = signing_key(flags, "--key <emergency-key-file> is required");
    if (!key) return fail(key.error());
    auto hours = expiry_hours(flags);
    if (!hours) return fail(hours.error());
    EmergencyDirective d;
    d.component = *flag_str(flags, "component");
    d.version = *flag_str(flags, "version");
    d.reason = *flag_str(flags, "reason");
    d.issued_by = flag_str(flags, "by").value_or("unknown");
    d.issued_at = int64_t(now_ms());
    // Hours become milliseconds: the default of 24 adds 86,400,000 to issued_at. Both times come
    // from one clock reading, so the window is exactly as long as asked.
    d.expires_at = d.issued_at + *hours * 3'600'000;
    auto envelope = signed_envelope_sign(emergency_directive_payload(d), *flag_str(flags, "id"), *key);
    if (!envelope) return fail(envelope.error());
    if (auto path = flag_str(flags, "out")) {
        if (auto w = write_document(*path, *envelope); !w) return w;
        if (auto w = out(fmt::format("emergency directive → {}\n", *path)); !w) return w;
    } else if (auto w = out(*envelope + "\n"); !w) {
        return w;
    }
    // The warning goes to standard error so that standard output holds just the envelope when no
    // --out is given and can be piped into a file.
    plat::print_err(fmt::format(
        "\n⚠ This directive OVERRIDES each machine's own update policy for {} {},\n"
        "  for {}h — it installs on machines set to `auto=off`, pinned, or inside a closed\n"
        "  maintenance window.\n"
        "  Every machine that applies it will notify its workspace and write an audit row naming the\n"
        "  reason. If this is firing more than rarely, that is a signal about release quality.\n",
        d.component, d.version, *hours));
    return {};
}

asio::awaitable<Result<void>> dispatch(std::vector<std::string> words) {
    // args lives in this coroutine's frame, which stays alive while a handler is awaited. That is
    // why show and verify can take it by reference across their suspensions.
    const ParsedArgs args = parse_cli_words(words, kReleaseBooleans);
    // A help flag among the words wins over the verb, so `keygen --help` prints the page and makes
    // no key.
    const std::string verb = args_have_help_flag(words) ? "--help"
                             : words.empty()            ? ""
                                                        : words.front();
    if (verb.empty() || verb == "--help" || verb == "-h") co_return out(kHelp);
    if (verb == "keygen") co_return keygen(args.flags);
    if (verb == "sign") co_return sign(args);
    if (verb == "show") co_return co_await show(args);
    if (verb == "verify") co_return co_await verify(args);
    if (verb == "emergency") co_return emergency(args.flags);
    if (verb == "sign-manifest") co_return sign_manifest_command(args);
    if (verb == "verify-manifest") co_return co_await verify_manifest_command(args);
    if (verb == "recall") co_return recall_command(words);
    co_return fail(unknown_subcommand("release", verb, kHelp, [] { (void)out(kHelp); }));
}

}  // namespace

std::string_view release_help() { return kHelp; }

// Treating an empty value as absent lets callers use one test: `--key ""` gets the same "is
// required" error as no --key, and an empty --out prints to standard output.
std::optional<std::string> flag_str(const FlagMap& flags, std::string_view name) {
    auto v = args_value_of(flags, name);
    if (!v || v->empty()) return std::nullopt;
    return v;
}

Result<Bytes> load_release_signing_key(const std::string& path) {
    auto raw = read_local_document(path, kKeyFileMaxBytes);
    if (!raw) return fail(raw.error());
    // The raw form is tried first and returned unchanged. Only a file that is not a PKCS#8
    // document is then treated as base64 text, trimmed so that a final newline does no harm.
    if (pkcs8_read(as_bytes(*raw))) return Bytes(raw->begin(), raw->end());
    auto decoded = base64_decode(trim(utf8_lossy(*raw)));
    if (!decoded) return failf("{} is neither pkcs8 bytes nor base64 pkcs8", path);
    // Text that decodes but holds no key gets its own message, so a user can tell a wrong file
    // from a damaged key.
    if (auto pair = pkcs8_read(*decoded); !pair)
        return failf("{} is not a usable ed25519 private key: {}", path, pair.error().message);
    return std::move(*decoded);
}

asio::awaitable<Result<void>> release_command(std::vector<std::string> words) {
    // Messages carry text from the documents and sources read (key ids, signatures, decoder
    // complaints): escaped before they reach the terminal.
    auto r = co_await dispatch(std::move(words));
    // Handlers escape document text in what they print, but errors come up unescaped and are
    // handled once here. The os_code is carried over so the caller still sees the system error.
    if (!r) co_return fail(Error(terminal_safe(r.error().message), r.error().os_code));
    co_return r;
}

}  // namespace tarn::update
