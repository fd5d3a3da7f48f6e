/*
 * Turns a set of options into a registered session: session_create drives the steps and the other
 * functions feed it. The directory is checked and an id reserved before anything is written, so a
 * refusal at that stage leaves nothing behind. Metadata is then built, extended with a sealed key
 * block when one can be made, and written first to the session's own document and then, as a
 * summary, to the registry. The live row comes last and takes over from the reservation.
 * LiveSessions is the state that concurrent creations share, and its reserve call settles who gets
 * an id.
 */
#include "session/life/create.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/clock.hpp"
#include "base/encoding.hpp"
#include "base/secret.hpp"
#include "base/text.hpp"
#include "foundation/e2e.hpp"
#include "foundation/git.hpp"
#include "foundation/credentials/keywrap.hpp"
#include "foundation/ids/session.hpp"
#include "foundation/credentials/workspacekey.hpp"
#include "session/chatlog/sessionkey.hpp"
#include "session/statewriter.hpp"

namespace tarn::session {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kAdjectives[] = {
    "able",     "amber",    "amused",   "ancient",  "arctic",   "autumn",   "azure",    "blithe",   "bold",
    "brave",    "breezy",   "bright",   "brisk",    "calm",     "candid",   "cheery",   "chill",    "clever",
    "cobalt",   "cosmic",   "cozy",     "crimson",  "crisp",    "curious",  "dapper",   "daring",   "dawn",
    "deft",     "dewy",     "eager",    "early",    "easy",     "electric", "fancy",    "feisty",   "fleet",
    "fond",     "frosty",   "gallant",  "gentle",   "giddy",    "glad",     "gleaming", "golden",   "graceful",
    "grand",    "hardy",    "hazel",    "hearty",   "honest",   "humble",   "jolly",    "jovial",   "keen",
    "kind",     "lively",   "loyal",    "lucky",    "lunar",    "mellow",   "merry",    "mighty",   "mint",
    "misty",    "nimble",   "noble",    "opal",     "patient",  "peppy",    "placid",   "plucky",   "polar",
    "prim",     "proud",    "quick",    "quiet",    "quirky",   "radiant",  "rapid",    "ready",    "regal",
    "rosy",     "royal",    "rugged",   "sage",     "sandy",    "scarlet",  "serene",   "sharp",    "shiny",
    "silent",   "silver",   "sleek",    "smooth",   "snappy",   "snowy",    "solar",    "spry",     "stellar",
    "sturdy",   "sunny",    "swift",    "tender",   "tidal",    "tidy",     "tranquil", "trusty",   "upbeat",
    "valiant",  "vivid",    "warm",     "whimsical", "qiro",    "witty",    "zesty",    "zippy",
};
constexpr std::string_view kNouns[] = {
    "ant",     "badger",  "bat",     "bear",     "beaver",  "bee",     "bison",   "boar",    "bobcat",  "buffalo",
    "camel",   "caribou", "cat",     "cheetah",  "cobra",   "condor",  "cougar",  "coyote",  "crab",    "crane",
    "cricket", "crow",    "deer",    "dingo",    "dolphin", "donkey",  "dove",    "dragon",  "duck",    "eagle",
    "eel",     "egret",   "elk",     "falcon",   "ferret",  "finch",   "fox",     "frog",    "gecko",   "gibbon",
    "goat",    "goose",   "gopher",  "hare",     "hawk",    "hedgehog", "heron",  "hippo",   "horse",   "ibex",
    "ibis",    "iguana",  "jackal",  "jaguar",   "jay",     "kestrel", "koala",   "krill",   "lark",    "lemur",
    "leopard", "lion",    "llama",   "lynx",     "macaw",   "magpie",  "mantis",  "marmot",  "marten",  "meerkat",
    "mink",    "mole",    "moose",   "moth",     "mouse",   "newt",    "ocelot",  "octopus", "orca",    "osprey",
    "otter",   "owl",     "ox",      "panda",    "panther", "parrot",  "pelican", "penguin", "pheasant", "pigeon",
    "puffin",  "puma",    "quail",   "rabbit",   "raccoon", "ram",     "raven",   "robin",   "salmon",  "seal",
    "shark",   "sheep",   "shrew",   "skunk",    "sloth",   "snail",   "sparrow", "spider",  "squid",   "stag",
    "stoat",   "stork",   "swan",    "tapir",    "tiger",   "toad",    "trout",   "turtle",  "viper",   "vole",
    "walrus",  "weasel",  "whale",   "wolf",     "wombat",  "wren",    "yak",     "zebra",
};

constexpr int kFreshNameDraws = 1000;
constexpr size_t kCandidatesPerLength = 64;
// Six letters give 26^6 = 308,915,776 suffixes for one friendly name, so a clash is rare and the
// loop in session_id_choose seldom goes beyond this length.
constexpr size_t kMintedSuffixMin = 6;
// Counted in bytes, which equal characters here because session_id_acceptable admits only ASCII.
// The refusal text in session_create spells the number out and has to change with it.
constexpr size_t kRequestedIdMax = 128;

// The member when it is a non-empty text.
std::optional<std::string> create_option_text(const Json& options, std::string_view key) {
    // Callers cannot tell a missing member from an empty text, so "" takes the default or stays
    // out of the metadata. Blanks are kept: a single space counts as a value, unlike in
    // create_option_trimmed.
    auto s = json_str(options, key);
    if (s && s->empty()) return std::nullopt;
    return s;
}

// The member trimmed, when that leaves something.
std::optional<std::string> create_option_trimmed(const Json& options, std::string_view key) {
    auto s = json_str(options, key);
    if (!s) return std::nullopt;
    std::string t(trim(*s));
    if (t.empty()) return std::nullopt;
    return t;
}

// The member when present and not null.
const Json* create_option_value(const Json& options, std::string_view key) {
    if (!options.is_object()) return nullptr;
    auto it = options.find(key);
    if (it == options.end() || it->is_null()) return nullptr;
    return &*it;
}

std::string env_nonempty(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

// The account this daemon runs sessions as, for messages.
std::string account_name() {
    for (const char* name : {"USER", "LOGNAME"})
        if (auto v = env_nonempty(name); !v.empty()) return v;
    struct passwd pw {};
    struct passwd* found = nullptr;
    // The strings of pw point into this buffer, so the name has to be copied out before it goes,
    // which returning a std::string does. An entry too large for it makes getpwuid_r fail, and the
    // generic wording is used.
    char buf[4096];
    if (getpwuid_r(geteuid(), &pw, buf, sizeof buf, &found) == 0 && found && found->pw_name && *found->pw_name)
        return found->pw_name;
    return "this account";
}

// Refuses a missing, linked, non-directory or unwritable working directory.
Result<void> working_directory_check(const std::string& dir, const std::string& machine_id) {
    // Zeroed because lstat can also fail for a reason not tested below, such as EACCES on a
    // parent. The mode then stays 0, S_ISDIR is false, and the second message refuses the
    // directory.
    struct stat st {};
    // lstat looks at the last path component itself, so a link to a directory shows up as a link
    // and is refused further down. ENOTDIR covers a path such as a/b where a is a plain file.
    if (::lstat(dir.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR))
        return failf(
            "cannot spawn a session in `{}`: no such directory on machine '{}'. The session was NOT created. If you "
            "meant another machine, name it with `-m`; if you meant a path on this one, pass it with `-d` (a working "
            "directory is not carried over from the machine you typed the command on).",
            dir, machine_id);
    const bool usable = S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode) &&
                        ::faccessat(AT_FDCWD, dir.c_str(), W_OK, AT_EACCESS) == 0;
    if (!usable)
        return failf(
            "cannot use `{}` as a working directory on machine '{}': the account this session runs as ({}) can read "
            "it but cannot write in it. The session was NOT created. A session must be able to create `.tarnkit/` in "
            "its own directory — without that it cannot save issues, loop state, or its own progress, and the failure "
            "shows up later as \"Permission denied\" and a silently broken session. Pick a directory that account owns "
            "(its home is always safe), or have the directory's owner grant it write access.",
            dir, machine_id, account_name());
    return {};
}

// Releases a reserved session id when the creation ends, however it ends.
struct IdReservation {
    // Shared ownership keeps the table alive until the destructor has run, whatever happens to the
    // manager meanwhile.
    std::shared_ptr<LiveSessions> live;
    std::string id;
    ~IdReservation() {
        if (live && !id.empty()) live->release(id);
    }
};

// The id the session gets, held; its friendly name.
struct ChosenId {
    std::string id;
    std::string friendly;
};

// A requested id that is taken gets a fresh one; one that would share another live session's
// folder (the spool, the stop marks and the emergency latch live there) is refused.
Result<ChosenId> session_id_choose(LiveSessions& live, const std::optional<std::string>& requested) {
    // A snapshot: another creation may take an id after it is read. It saves hopeless attempts and
    // supplies the names to avoid, while reserve has the final say on whether an id is free.
    std::set<std::string> ids;
    std::set<std::string> bases;
    for (auto& id : live.ids()) {
        if (auto base = id_suffix_base(id)) bases.insert(std::move(*base));
        ids.insert(std::move(id));
    }
    if (requested) {
        std::string sharer;
        // The two kinds of refusal are told apart by sharer. When reserve fills it, the id would
        // fall into another session's folder and the call ends in an error. When it stays empty
        // the id counts as taken, and control falls through to minting.
        if (!ids.contains(*requested) && live.reserve(*requested, &sharer)) {
            auto base = id_suffix_base(*requested);
            return ChosenId{*requested, base ? *base : fresh_session_name(bases)};
        }
        if (!sharer.empty())
            return failf(
                "cannot create a session with the id `{}`: it would share the folder sessions/{} with session '{}' "
                "on this machine (ids that differ only in characters a file name cannot keep, or in leading and "
                "trailing dots, name the same folder). The session was NOT created; choose another id, or leave the "
                "id out to have one minted.",
                *requested, safe_name(*requested), sharer);
        log_line(fmt::format("[tarnkit:spawn] requested session id '{}' is already taken on this machine — minting a "
                             "fresh one instead of overwriting the existing session (the caller reads the id we return)",
                             *requested));
    }
    const std::string name = fresh_session_name(bases);
    // No upper limit is needed: after 64 refused candidates the suffix grows by one letter, so
    // lengths run 6, 7, 8 and so on, each with 26 times as many choices as the one before.
    for (size_t n = kMintedSuffixMin;; ++n) {
        for (size_t k = 0; k < kCandidatesPerLength; ++k) {
            std::string candidate = name + "-" + random_lowercase(n);
            // No sharer is asked for, because the reason for a refusal does not matter here: the
            // next candidate is tried. On success the id is already held when it is returned, and
            // the caller has to see to its release.
            if (!ids.contains(candidate) && live.reserve(candidate)) return ChosenId{std::move(candidate), name};
        }
    }
}

// Members 1 to 20 of a new session's metadata, in their order.
Json session_metadata_build(const SessionManager& m, const Json& options, const std::string& directory,
                            const std::string& flavor, const std::string& friendly) {
    Json md = Json::object();
    md["path"] = directory;
    md["flavor"] = flavor;
    md["friendlyName"] = friendly;
    md["machineId"] = m.machineId;
    md["host"] = m.host;
    // No agent runs yet, so the session starts as idle and hibernated, with the same flag that
    // session_hibernate writes once it has stopped an agent.
    md["lifecycleState"] = "idle";
    md["hibernated"] = true;
    md["startedBy"] = "daemon";
    if (auto v = create_option_text(options, "projectName")) md["projectName"] = *v;
    auto [root, worktree] = git_project_of(directory);
    md["projectRoot"] = root;
    md["worktreeName"] = worktree ? Json(*worktree) : Json(nullptr);
    if (auto v = create_option_text(options, "parentSessionId")) md["parentSessionId"] = *v;
    if (const Json* v = create_option_value(options, "crew")) md["crew"] = *v;
    if (auto v = create_option_trimmed(options, "customTitle")) md["customTitle"] = *v;
    if (auto v = create_option_trimmed(options, "customSystemPrompt")) md["customSystemPrompt"] = *v;
    if (const Json* v = create_option_value(options, "sandbox")) md["sandbox"] = *v;
    if (const Json* v = json_obj(options, "sharedOrigin")) md["sharedOrigin"] = *v;
    if (auto v = create_option_text(options, "accountId")) md["accountId"] = *v;
    if (auto v = create_option_text(options, "permissionMode")) md["permissionMode"] = *v;
    if (auto v = create_option_text(options, "ownerUserId"); v && *v != "anonymous") md["ownerUserId"] = *v;
    return md;
}

void plaintext_line(const std::string& session_id, const std::string& why) {
    log_line(fmt::format("[tarnkit:e2ee] {}: plaintext — {}", session_id, why));
}

// Seals the minted key under the workspace key and reads it back; the block, or why not.
Result<Json> sealed_block_of(const SessionKey& workspace_key, uint64_t epoch, const std::string& session_id,
                             const SessionKey& minted) {
    if (session_id.empty()) return fail("cannot seal a DEK for an empty session id");
    const Bytes dek(minted.begin(), minted.end());
    auto box = e2e_seal(workspace_key, dek, session_dek_context(session_id));
    if (!box) return fail(box.error().message());
    std::string sealed = base64_encode(*box);
    // The check starts from the base64 text that will be stored, not from the raw box, so it
    // covers the encoding as well as the seal.
    auto back = session_dek_open(workspace_key, session_id, sealed);
    if (!back) return fail(back.error());
    // The four-iterator form compares lengths too, so a shorter or longer result counts as unequal
    // instead of being read past its end.
    if (!std::equal(back->begin(), back->end(), dek.begin(), dek.end()))
        return fail("sealed session DEK did not read back equal — refusing to write a block nobody could open");
    Json block = Json::object();
    block["v"] = 2;
    block["epoch"] = epoch;
    block["dek"] = std::move(sealed);
    return block;
}

}  // namespace

std::span<const std::string_view> session_name_adjectives() { return kAdjectives; }
std::span<const std::string_view> session_name_nouns() { return kNouns; }

std::string random_lowercase(size_t n) {
    static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz";
    std::string out;
    out.reserve(n);
    while (out.size() < n) {
        // The four spare bytes usually make up for rejected ones, since 22 of 256 values are
        // dropped, about 9 percent. For n = 6 the first round asks for 10 bytes; if 3 letters were
        // still missing, the next would ask for 7.
        for (uint8_t b : random_bytes(n - out.size() + 4)) {
            // 234 = 9 * 26: a byte at or above it would favour the first letters.
            if (b >= 234) continue;
            out += kLetters[b % 26];
            if (out.size() == n) break;
        }
    }
    return out;
}

std::string fresh_session_name(const std::set<std::string>& bases) {
    auto draw = [] { return fmt::format("{}-{}", random_pick(kAdjectives), random_pick(kNouns)); };
    for (int i = 0; i < kFreshNameDraws; ++i) {
        std::string name = draw();
        if (!bases.contains(name)) return name;
    }
    // One pair is kept for the whole count, so the search must end: bases is finite and each k
    // gives a different name. If this pair is brave-otter and brave-otter-2 is taken, the result
    // is brave-otter-3.
    const std::string pair = draw();
    for (uint64_t k = 2;; ++k) {
        std::string name = fmt::format("{}-{}", pair, k);
        if (!bases.contains(name)) return name;
    }
}

std::pair<std::string, std::optional<std::string>> git_project_of(const std::string& directory) {
    std::error_code ec;
    const fs::path at = fs::absolute(fs::path(directory), ec).lexically_normal();
    if (ec) return {directory, std::nullopt};
    // A different root comes back only for a linked worktree. In an ordinary checkout at /src/app,
    // the directory /src/app/lib is returned as it was given, not as /src/app.
    if (auto root = repository_root(at))
        if (auto link = worktree_link_of(*root)) return {link->repository.string(), link->name};
    return {directory, std::nullopt};
}

// The slash is outside the set, so an id cannot add a path component, and the rule on the first
// character also rules out "." and "..". Explicit ranges keep the locale out of it: a.b-1 passes,
// .a and é do not.
bool session_id_acceptable(std::string_view id) {
    if (id.empty() || id.size() > kRequestedIdMax || id.front() == '.') return false;
    return std::ranges::all_of(id, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
               c == '-';
    });
}

// Each obstacle tested here ends in one log line and no block, not in an error, so a session can
// still be created when keys cannot be had. The steps depend on each other in order: device key,
// workspace key ring, wraps of the current epoch, workspace key, data key.
asio::awaitable<std::optional<Json>> session_e2ee_block_new(ManagerHandle m, std::string session_id) {
    auto device = co_await device_identity_key_cached();
    if (!device) {
        std::error_code ec;
        // symlink_status does not follow the last link, so a dangling link counts as present. This
        // separates a machine without an identity file from one whose file exists but could not be
        // used, and ec keeps the status call from throwing.
        if (!fs::exists(fs::symlink_status(m->state_dir / "device-identity.key", ec)))
            plaintext_line(session_id, fmt::format("no device identity on this machine ({})", device.error().message));
        else
            plaintext_line(session_id, device.error().message);
        co_return std::nullopt;
    }
    auto client = co_await workspace_keys_client(*m);
    if (!client) {
        plaintext_line(session_id, fmt::format("could not read this workspace's keys ({})", client.error().message));
        co_return std::nullopt;
    }
    auto ring = co_await workspace_keys_fetch(std::move(*client), std::nullopt);
    if (!ring) {
        plaintext_line(session_id, fmt::format("could not read this workspace's keys ({})", ring.error().message));
        co_return std::nullopt;
    }
    const EpochWraps* wraps = keyring_epoch_get(ring->epochs, ring->epoch);
    if (!wraps || wraps->empty()) {
        plaintext_line(session_id,
                       "this workspace has no encryption key yet (a member creates it from the app on first use)");
        co_return std::nullopt;
    }
    auto workspace_key = workspace_key_unwrap(m->workspace, ring->epoch, *wraps, *device);
    if (!workspace_key) {
        plaintext_line(session_id, workspace_key_error_text(workspace_key.error(), ring->epoch));
        co_return std::nullopt;
    }
    // The keys are wiped as this frame goes: it lives on the heap, which is reused after it.
    Wipe<std::array<uint8_t, 32>> wipe_workspace_key{*workspace_key};
    SessionKey dek{};
    // Set up before the key is filled in, so each way out from here wipes it, the failed read-back
    // included.
    Wipe<SessionKey> wipe_dek{dek};
    Bytes fresh = random_bytes(kDekLen);
    std::copy(fresh.begin(), fresh.end(), dek.begin());
    // This buffer is a second copy of the key, outside the guard above, so it is wiped by hand as
    // soon as dek holds the bytes.
    secret_wipe(fresh.data(), fresh.size());
    // The key is remembered only after the block has passed its read-back. Doing it earlier would
    // mark the session as sealed while its metadata might end up without a block.
    auto block = sealed_block_of(*workspace_key, ring->epoch, session_id, dek);
    if (!block) {
        plaintext_line(session_id,
                       fmt::format("refusing to write a block that did not read back ({})", block.error().message));
        co_return std::nullopt;
    }
    // From here the session is sealed under this key, across restarts too (its seal marker).
    session_dek_remember(*m, session_id, dek);
    log_line(fmt::format("[tarnkit:e2ee] {}: sealed under the workspace key (epoch {})", session_id, ring->epoch));
    co_return std::move(*block);
}

asio::awaitable<Result<Json>> session_create(ManagerHandle m, Json options) {
    // A missing or empty directory falls back to HOME, then to "." when HOME is unset or empty
    // too, so the check below gets a non-empty path.
    std::string directory = create_option_text(options, "directory").value_or(env_nonempty("HOME"));
    if (directory.empty()) directory = ".";
    const std::string flavor = json_str(options, "agent").value_or("claude");
    if (auto checked = working_directory_check(directory, m->machineId); !checked) co_return fail(checked.error());

    auto requested = create_option_text(options, "sessionId");
    // An empty id was already read as none and leads to minting. A malformed one is an error,
    // unlike a well-formed id that is merely taken, which is replaced.
    if (requested && !session_id_acceptable(*requested))
        co_return failf(
            "cannot create a session with the id `{}`: an id is 1 to 128 ASCII letters, digits, \".\", \"_\" or \"-\" "
            "and does not start with \".\". The session was NOT created; leave the id out to have one minted.",
            *requested);
    auto choice = session_id_choose(*m->live, requested);
    if (!choice) co_return fail(choice.error());
    ChosenId chosen = std::move(*choice);
    // Takes over the hold ahead of the first co_await, so each later co_return gives the id back.
    // On success it goes after the row has been put, and the id passes from reservation to live
    // row without a gap.
    IdReservation reserved{m->live, chosen.id};
    const std::string& id = chosen.id;

    Json metadata = session_metadata_build(*m, options, directory, flavor, chosen.friendly);
    // The id must be final by now, because the key is sealed for it. The block joins the metadata
    // before the first write, so the document is not first written without it.
    if (auto block = co_await session_e2ee_block_new(m, id))
        metadata["e2ee"] = std::move(*block);
    else
        session_dek_remember(*m, id, std::nullopt);  // plaintext by creation: no key left from an earlier try

    auto doc = co_await m->docs.get("session-" + id);
    if (!doc) co_return fail(doc.error());
    auto written = co_await mesh::doc_patch(std::move(*doc), std::nullopt, metadata);
    if (!written) co_return fail(written.error());
    // A conflict is an error here, while the registry write below lets one pass: this document
    // holds the metadata itself, and nothing later in this function writes it again.
    if (written->conflict) co_return failf("session-{}: doc patch conflict at version {}", id, written->version);

    Json entry = Json::object();
    entry["id"] = id;
    entry["createdAt"] = now_ms();
    entry["a"] = nullptr;
    // The summary carries the version the state document has just received, which is why that
    // document is written first.
    entry["s"] = summary_full(metadata, written->version);
    Json registry = Json::object();
    registry[id] = std::move(entry);
    auto registry_conn = co_await m->docs.get(std::string(kRegistryDoc));
    if (!registry_conn) co_return fail(registry_conn.error());
    // A conflict counts as done: the session's next state write publishes its summary again.
    auto listed = co_await mesh::doc_patch(std::move(*registry_conn), std::nullopt, std::move(registry));
    if (!listed) co_return fail(listed.error());

    auto chat = co_await m->logs.get(chat_log_name(id));
    if (!chat) co_return fail(chat.error());

    // Metadata is moved away here, so this has to stay after the summary and the document write
    // that read it. With the row put last, a failure in an earlier step leaves no live row behind.
    m->live->put(SessionRow{id, directory, "daemon", m->workspace, std::move(metadata)});
    Json reply = Json::object();
    reply["type"] = "success";
    reply["sessionId"] = id;
    reply["message"] = fmt::format("Session registered on Vexil as tarnkit-session-{}", id);
    co_return reply;
}

}  // namespace tarn::session
