/*
 * Lists the devices that lack a workspace's encryption key and admits one of them. device_command
 * drives both modes: it finds the credential and workspace, fetches the keyring, unwraps the key
 * with this machine's identity key, then requests the roster and removes from it the fingerprints
 * wrapped at the current epoch. What remains is printed or handed to approve, which settles on one
 * device, wraps the key to it and posts the wrap with the epoch it was made for. A machine that
 * cannot unwrap the key stops before the roster request.
 */
#include "account/devices/deviceapprove.hpp"

#include <cctype>
#include <set>

#include <fmt/format.h>

#include "account/workspaces/attachcli.hpp"
#include "account/manage.hpp"
#include "base/encoding.hpp"
#include "base/secret.hpp"
#include "base/text.hpp"
#include "foundation/credentials/keywrap.hpp"
#include "foundation/credentials/remotews.hpp"
#include "platform/files.hpp"
#include "session/chatlog/sessionkey.hpp"

namespace tarn::account {

namespace {

namespace asio = boost::asio;

// Wraps at older epochs do not count: a device wrapped at epoch 3 is no holder once the keyring
// stands at 4. A current epoch without an entry gives a null pointer and so false, which makes the
// whole roster pending.
bool holds(const WorkspaceKeyring& keyring, std::string_view fingerprint) {
    const EpochWraps* wraps = keyring_epoch_get(keyring.epochs, keyring.epoch);
    return wraps && wraps->contains(std::string(fingerprint));
}

std::string device_label(const RosterDevice& d) {
    std::string_view name = trim(d.name);
    return std::string(name.empty() ? std::string_view(d.id) : name);
}

// Treats a missing value and a blank one alike. A value that passes comes back untrimmed;
// roster_device_lines trims the owner itself.
std::optional<std::string> nonblank(const std::optional<std::string>& v) {
    if (!v || trim(*v).empty()) return std::nullopt;
    return v;
}

Json pending_json(const RosterDevice& d) {
    Json o = Json::object();
    o["fingerprint"] = d.fingerprint;
    o["id"] = d.id;
    o["name"] = d.name;
    o["kind"] = d.kind;
    o["owner"] = json_or_null(d.owner);
    o["platform"] = json_or_null(d.platform);
    return o;
}

void print_listing(const std::string& ws, const WorkspaceKeyring& keyring, const std::vector<RosterDevice>& roster,
                   const std::vector<RosterDevice>& pending, bool json) {
    if (json) {
        Json out = Json::object();
        out["epoch"] = keyring.epoch;
        // Rows, distinct fingerprints among them, and wraps at the current epoch are separate
        // counts. Three rows of which two share a key give recipients 3 and keys 2; holders is
        // read from the keyring, so it need not agree with either.
        out["recipients"] = roster.size();
        out["keys"] = roster_distinct_keys(roster);
        const EpochWraps* wraps = keyring_epoch_get(keyring.epochs, keyring.epoch);
        out["holders"] = wraps ? wraps->size() : 0;
        out["pending"] = Json::array();
        for (const RosterDevice& d : pending) out["pending"].push_back(pending_json(d));
        print_json_pretty(out);
        return;
    }
    std::string text;
    // The pending list is cut from the roster, so an empty roster also leaves it empty. The
    // branches below keep the two cases apart, or a roster without rows would read as everyone
    // being approved.
    if (!pending.empty()) {
        text = fmt::format("waiting for approval in {} (epoch {}):\n\n", ws, keyring.epoch);
        for (const RosterDevice& d : pending) text += roster_device_lines(d) + "\n";
        text +=
            "\napprove one with:  tarn device approve <fingerprint>\n"
            "⚠ approving lets that device read this workspace's encrypted messages, INCLUDING past ones.\n"
            "   Compare the fingerprint against what the device itself shows before you do.\n";
    } else if (!roster.empty()) {
        text = fmt::format(
            "nothing is waiting for approval in {} — all {} published key(s) across {} roster row(s) already hold "
            "this workspace's key (epoch {})\n",
            ws, roster_distinct_keys(roster), roster.size(), keyring.epoch);
    } else {
        text = fmt::format(
            "the roster for {} came back EMPTY, so this is not 'nobody is waiting' — there is nothing to compare "
            "against\n  a member reads this list; check `tarn whoami` names the workspace you meant\n",
            ws);
    }
    plat::print_out(text);
}

// The reference parameters stay valid across the awaits because device_command awaits this call
// directly and its suspended frame holds the objects. Nothing is sent until the choice, the
// decoding and the wrap have succeeded, so a failure in these leaves the stored keyring as it was.
asio::awaitable<Result<void>> approve(const std::string& query, const Credentials& creds, const std::string& ws,
                                      const WorkspaceKeyring& keyring, const std::array<uint8_t, 32>& key,
                                      const std::vector<RosterDevice>& roster,
                                      const std::vector<RosterDevice>& pending, bool json) {
    auto choice = approval_choice(query, ws, keyring, roster, pending);
    if (!choice) co_return fail(choice.error());
    // A successful choice has exactly one of its two fields set, so no device means `already`
    // holds a fingerprint.
    if (!choice->device) {
        plat::print_out(fmt::format("already approved — {} holds {}'s key at epoch {}\n", *choice->already, ws,
                                    keyring.epoch));
        co_return Result<void>{};
    }
    const RosterDevice& device = *choice->device;
    auto pub = hex_decode(device.published_key);
    if (!pub) co_return fail(fmt::format("the published key of {} is not hex", device.fingerprint));
    // The key was unwrapped from this same keyring, so the key, the epoch in the context and the
    // one sent as `expected_epoch` belong together. An epoch taken from elsewhere would label one
    // epoch's key as another's.
    auto wrapped = mesh_call_key_wrap(*pub, key, workspace_key_wrap_context(ws, keyring.epoch));
    if (!wrapped) co_return fail(wrapped.error().error());

    Json body = Json::object();
    body["workspace_id"] = ws;
    body["expected_epoch"] = keyring.epoch;
    body["wraps"] = Json::object();
    body["wraps"][device.fingerprint] = base64_encode(*wrapped);
    auto answer = co_await account_request("POST", creds, "/auth/workspace-keys/put", std::move(body));
    if (!answer) co_return fail(answer.error());
    // An answer without `ok` counts as a refusal. A conflict has its own message because running
    // the command again helps there; other refusals print the whole answer. A conflict that names
    // no epoch shows 0 as the new one.
    if (json_bool(*answer, "ok") != true) {
        if (json_bool(*answer, "conflict") == true)
            co_return fail(fmt::format(
                "the keyring moved while this ran (epoch {} → {}), so nothing was written. Run the same command "
                "again — it reads the new epoch and wraps to it.",
                keyring.epoch, json_u64(*answer, "epoch").value_or(0)));
        co_return fail(fmt::format("the server did not store the wrap: {}", json_compact(*answer)));
    }
    // The cached keyring no longer lists every holder; a later reader in this process must ask again.
    workspace_keys_cache_forget(ws);

    if (json) {
        Json out = Json::object();
        out["approved"] = device.fingerprint;
        out["id"] = device.id;
        out["kind"] = device.kind;
        out["epoch"] = keyring.epoch;
        out["workspace"] = ws;
        print_json_pretty(out);
    } else {
        plat::print_out(fmt::format(
            "approved {} ({}) for {} at epoch {}\n"
            "  it can now read this workspace's encrypted messages, including ones sent before today\n",
            device_label(device), device.fingerprint, ws, keyring.epoch));
    }
    co_return Result<void>{};
}

}  // namespace

// The roster is searched before the pending devices so that a fingerprint already admitted is
// answered as done, not as unknown. If a prefix fits one holder and one pending device, the roster
// match is Several, the first test fails, and the pending match finds a single candidate.
Result<ApprovalChoice> approval_choice(std::string_view query, std::string_view ws, const WorkspaceKeyring& keyring,
                                       std::span<const RosterDevice> roster, std::span<const RosterDevice> pending) {
    // A unique whole-roster match that already holds the key needs nothing; when the query is
    // shared with a pending device, the pending match below decides.
    FingerprintMatch whole = fingerprint_match(query, roster);
    if (whole.kind == FingerprintMatch::Kind::One && holds(keyring, whole.device->fingerprint))
        return ApprovalChoice{whole.device->fingerprint, std::nullopt};
    FingerprintMatch m = fingerprint_match(query, pending);
    // The kinds other than One return an error inside the switch, so `m.device` is set after it. A
    // query that is too short gets that kind from both matches and is therefore reported here.
    switch (m.kind) {
    case FingerprintMatch::Kind::TooShort:
        return fail(fmt::format(
            "'{}' is too short to identify a device — give at least {} hex digits (the app shows 16, which is the "
            "four groups to copy)",
            query, kFingerprintMinDigits));
    case FingerprintMatch::Kind::Several: {
        std::string list;
        for (const std::string& f : m.fingerprints) list += (list.empty() ? "" : "\n  ") + f;
        return fail(fmt::format(
            "'{}' matches {} pending devices, so it is not an instruction:\n  {}\n  Retype more of the fingerprint. "
            "Approving the wrong device is not undone by approving the right one afterwards.",
            query, m.fingerprints.size(), list));
    }
    case FingerprintMatch::Kind::None: {
        std::string text = fmt::format("no device waiting for approval in {} matches '{}'", ws, query);
        if (!pending.empty()) {
            text += fmt::format("\n  waiting ({}):\n", pending.size());
            for (const RosterDevice& d : pending) text += roster_device_lines(d) + "\n";
        } else if (!roster.empty()) {
            text += fmt::format(
                "\n  nothing is waiting at all — all {} published key(s) already hold this workspace's key",
                roster.size());
        } else {
            text += "\n  and the roster came back EMPTY, so there was nothing to compare against at all";
        }
        return fail(std::move(text));
    }
    case FingerprintMatch::Kind::One:
        break;
    }
    return ApprovalChoice{std::nullopt, std::move(m.device)};
}

// A reply without a `recipients` array gives an empty list, not an error; the messages built from
// it word that case as an EMPTY roster.
std::vector<RosterDevice> roster_devices(const Json& reply) {
    std::vector<RosterDevice> out;
    const Json* recipients = json_arr(reply, "recipients");
    if (!recipients) return out;
    for (const Json& entry : *recipients) {
        std::string key = json_str(entry, "device_pubkey").value_or("");
        auto bytes = key.empty() ? std::nullopt : hex_decode(key);
        if (!bytes) continue;
        RosterDevice d;
        d.id = json_str(entry, "id").value_or("");
        d.name = json_str(entry, "name").value_or("");
        d.kind = json_str(entry, "kind").value_or("device");
        d.published_key = std::move(key);
        // Computed here from the decoded bytes, not read from the reply, so the fingerprint the
        // user compares and the key that approve wraps to come from the same published value.
        d.fingerprint = key_fingerprint(*bytes);
        d.owner = json_str(entry, "owner");
        d.platform = json_str(entry, "platform");
        out.push_back(std::move(d));
    }
    return out;
}

// Makes 'AB:cd 12' and 'abcd12' equal. Hex letters inside other words count as well: 'dev-12'
// becomes 'de12'. The casts are needed because isxdigit and tolower are undefined for negative
// values other than EOF.
std::string fingerprint_digits(std::string_view text) {
    std::string out;
    for (char c : text)
        if (std::isxdigit(static_cast<unsigned char>(c))) out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Both sides are reduced to bare digits, so grouping and case do not matter, and the query must be
// a prefix, not a piece from the middle. The minimum applies after the reduction: '12:34:56:7' has
// ten characters but seven digits, and is too short.
FingerprintMatch fingerprint_match(std::string_view query, std::span<const RosterDevice> devices) {
    FingerprintMatch m;
    const std::string digits = fingerprint_digits(query);
    if (digits.size() < kFingerprintMinDigits) {
        m.kind = FingerprintMatch::Kind::TooShort;
        return m;
    }
    // The pointers into `devices` serve during the scan; what is kept is copied into the result,
    // which does not depend on the caller's list.
    std::vector<const RosterDevice*> hits;
    for (const RosterDevice& d : devices)
        if (fingerprint_digits(d.fingerprint).starts_with(digits)) hits.push_back(&d);
    if (hits.empty()) {
        m.kind = FingerprintMatch::Kind::None;
    } else if (hits.size() == 1) {
        m.kind = FingerprintMatch::Kind::One;
        m.device = *hits.front();
    } else {
        m.kind = FingerprintMatch::Kind::Several;
        for (const RosterDevice* d : hits) m.fingerprints.push_back(d->fingerprint);
    }
    return m;
}

std::vector<RosterDevice> pending_devices(std::span<const RosterDevice> roster, const WorkspaceKeyring& keyring) {
    std::vector<RosterDevice> out;
    for (const RosterDevice& d : roster)
        if (!holds(keyring, d.fingerprint)) out.push_back(d);
    return out;
}

// Looks beyond the current epoch, so one old wrap makes the keyring non-empty. device_command uses
// this to separate a workspace without a key from one whose key this machine lacks.
bool keyring_empty(const WorkspaceKeyring& keyring) {
    for (const auto& [epoch, wraps] : keyring.epochs)
        if (!wraps.empty()) return false;
    return true;
}

size_t roster_distinct_keys(std::span<const RosterDevice> roster) {
    std::set<std::string_view> seen;
    for (const RosterDevice& d : roster) seen.insert(d.fingerprint);
    return seen.size();
}

// Name 'Laptop', kind 'device', a blank owner and platform 'web' give 'Laptop · device · owner not
// reported' above the fingerprint: 'web' is left out, while other platforms are shown.
std::string roster_device_lines(const RosterDevice& device) {
    std::string details = device.kind;
    auto owner = nonblank(device.owner);
    details += fmt::format("  ·  {}", owner ? std::string(trim(*owner)) : "owner not reported");
    if (auto platform = nonblank(device.platform); platform && *platform != "web") details += "  ·  " + *platform;
    return fmt::format("  {}  ·  {}\n      {}", device_label(device), details, device.fingerprint);
}

// Workspace 'w1' at epoch 4 gives 'tarnkit/e2ee/workspace-key/v1:w1:4'. A change to this format
// alters the context of new wraps, while those already stored were made under the old text.
std::string workspace_key_wrap_context(std::string_view workspace, uint64_t epoch) {
    return fmt::format("tarnkit/e2ee/workspace-key/v1:{}:{}", workspace, epoch);
}

asio::awaitable<Result<void>> device_command(ParsedWords words, DeviceMode mode) {
    const bool json = args_has_flag(words.flags, "json");
    // The verb is positional 0, so the fingerprint is at 1. Listing refuses a query, and approving
    // without one falls through to the listing at the end, so `approve` alone changes nothing.
    const std::string query = words.positionals.size() > 1 ? words.positionals[1] : "";
    if (mode == DeviceMode::Listing && !trim(query).empty())
        co_return fail(fmt::format(
            "`tarn device pending` only LISTS, so it will not act on '{0}'.\n  To admit that device: tarn device "
            "approve {0}",
            query));

    auto place = co_await remote_creds_and_ws(workspace_flag_value(words));
    if (!place) co_return fail(place.error());
    const Credentials& creds = place->creds;
    const std::string& ws = place->workspace;
    auto client = session::workspace_client_for(creds.server, creds.token, ws);
    if (!client) co_return fail(client.error());

    auto keyring = co_await workspace_keys_fetch(*client, std::nullopt);
    if (!keyring) co_return fail(keyring.error());
    if (keyring_empty(*keyring)) {
        plat::print_out(
            "this workspace has no encryption key yet, so there is nobody to approve\n"
            "  a key is minted the first time a member's app opens an encrypted session\n");
        co_return Result<void>{};
    }

    const EpochWraps* own = keyring_epoch_get(keyring->epochs, keyring->epoch);
    // Takes the place of a current epoch without an entry, so the unwrap is called the same way in
    // both cases.
    const EpochWraps none;
    auto device = device_identity_key();
    if (!device) co_return fail(device.error());
    // Only a holder may see the roster, let alone add to it: approving needs the key itself.
    auto key = workspace_key_unwrap(ws, keyring->epoch, own ? *own : none, *device);
    // The message ends with this machine's own fingerprint, which is what a holder elsewhere must
    // pass to `approve` to admit it.
    if (!key)
        co_return fail(fmt::format(
            "this machine does not hold {}'s encryption key, so it cannot admit anybody ({}).\n  Approving needs the "
            "key itself, not permission — so do it from a device that can already read this workspace (the app's "
            "Settings › Security), or give this machine the key first with the account recovery code.\n  This "
            "machine's own fingerprint, if you are approving IT: {}",
            ws, key.error().message(), key_fingerprint(device_public_key(*device))));
    // This frame lives on the heap, which is reused after it.
    Wipe<std::array<uint8_t, 32>> wipe_key{*key};

    Json request = Json::object();
    request["workspace_id"] = ws;
    auto reply = co_await account_request("POST", creds, "/auth/workspace-device-keys", std::move(request));
    if (!reply) co_return fail(reply.error());
    const std::vector<RosterDevice> roster = roster_devices(*reply);
    const std::vector<RosterDevice> pending = pending_devices(roster, *keyring);

    if (mode == DeviceMode::Approving && !trim(query).empty())
        co_return co_await approve(query, creds, ws, *keyring, *key, roster, pending, json);
    print_listing(ws, *keyring, roster, pending, json);
    co_return Result<void>{};
}

}  // namespace tarn::account
