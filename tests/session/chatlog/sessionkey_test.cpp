// Session data keys: the opener over a table of metadata and keyrings, opening a sealed key, and
// the chat log handed out with its key over the stand-in's documents, logs and keys endpoint
// (plaintext, sealed, admitted late, re-read throttle, unreachable documents, refused tokens and a
// machine without its device key), a sealed session held to its own key before and after a
// restart (the seal marker, the chat log's sealed rows), and a held key opened again whenever what
// it was opened from changes (or the login goes).
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "base/text.hpp"
#include "foundation/e2e.hpp"
#include "foundation/http/client.hpp"
#include "platform/files.hpp"
#include "session/chatlog/sessionkey.hpp"
#include "session/transcript_fixture.hpp"

namespace tarn::session {
namespace {

using namespace testing;
using test::J;

Bytes random_key() { return random_bytes(32); }

SessionKey as_key(const Bytes& b) {
    SessionKey k{};
    std::copy(b.begin(), b.end(), k.begin());
    return k;
}

std::string seal_b64(const Bytes& key, const Bytes& plain, const std::string& context) {
    return base64_encode(*e2e_seal(key, plain, context));
}

std::string wrap_b64(const DevicePrivateKey& device, const Bytes& key, const std::string& context) {
    return base64_encode(*mesh_call_key_wrap(device.public_key, key, context));
}

// A wrap of a key of any length, made with the stand-ins' own implementation of the format (both
// ours and theirs refuse to wrap a key that is not 32 bytes).
std::string odd_wrap_b64(const DevicePrivateKey& device, const Bytes& key, const std::string& context) {
    const char* script =
        "import sys; sys.path.insert(0, sys.argv[1]); import e2e_box as b\n"
        "from cryptography.hazmat.primitives.asymmetric import ec\n"
        "peer = b._public_from_bytes(bytes.fromhex(sys.argv[2])); eph = ec.generate_private_key(b.CURVE)\n"
        "box = b.seal(b._wrapping_key(eph, peer, sys.argv[3]), bytes.fromhex(sys.argv[4]), sys.argv[3])\n"
        "print((bytes([1]) + b.public_bytes(eph) + box).hex())\n";
    auto r = test::run_process({"/usr/bin/python3", "-c", script, test::source_dir() + "/tests/standins",
                                hex_lower(device.public_key), context, hex_lower(key)});
    if (r.exit_code != 0) throw std::runtime_error(r.err);
    return base64_encode(*hex_decode(std::string(trim(r.out))));
}

TEST(SessionKeyOpen, TableOfMetadataAndKeyrings) {
    const auto device = device_key_generate();
    const std::string fp = key_fingerprint(device.public_key);
    const Bytes dek = random_key();
    std::map<uint64_t, Bytes> wk;
    for (uint64_t e : {1, 3, 4, 5}) wk[e] = random_key();
    auto ring_of = [&](std::vector<uint64_t> epochs) {
        WorkspaceKeyring ring;
        ring.epoch = epochs.empty() ? 0 : epochs.back();
        for (uint64_t e : epochs)
            ring.epochs[e][fp] = wrap_b64(device, wk[e], workspace_key_context("ws1", e));
        return ring;
    };
    auto sealed = [&](uint64_t epoch, std::string sid = "s1") {
        return seal_b64(wk[epoch], dek, session_dek_context(sid));
    };
    const std::string grant = wrap_b64(device, dek, session_direct_context("s1"));
    const std::string short_grant = odd_wrap_b64(device, Bytes(31, 7), session_direct_context("s1"));
    // A keyring whose epoch holds only another device's wrap.
    WorkspaceKeyring others;
    others.epoch = 1;
    others.epochs[1]["ffff"] = "AAAA";

    const std::string rotation =
        "this session was sealed under workspace-key epoch 5, and this machine holds [3, 4] — it was left out of a "
        "rotation";
    const std::string not_admitted = "this machine holds no key for this workspace — it has not been admitted";
    struct Case {
        const char* name;
        Json metadata;
        std::optional<WorkspaceKeyring> ring;
        std::string want;  // "key", "none" or the error text
    };
    const Case cases[] = {
        {"no e2ee", J(R"({"path":"/x"})"), std::nullopt, "none"},
        {"null e2ee", J(R"({"e2ee":null})"), std::nullopt, "none"},
        {"v1", J(R"({"e2ee":{"v":1}})"), std::nullopt,
         "this session is encrypted under v1 and cannot be read; re-create the session to share it"},
        {"no v", J(R"({"e2ee":{}})"), std::nullopt,
         "this session is encrypted under v<missing> and cannot be read; re-create the session to share it"},
        {"previous scheme", J(R"({"e2eKeys":{"d":"x"}})"), std::nullopt,
         "this session is encrypted under the previous scheme and cannot be read; re-create the session to share it"},
        {"dek opens", Json{{"e2ee", {{"v", 2}, {"epoch", 1}, {"dek", sealed(1)}}}}, ring_of({1}), "key"},
        {"dek of another session, grant opens",
         Json{{"e2ee", {{"v", 2}, {"epoch", 1}, {"dek", sealed(1, "s2")}, {"to", {{fp, grant}}}}}}, ring_of({1}),
         "key"},
        {"grant without keyring", Json{{"e2ee", {{"v", 2}, {"epoch", 9}, {"to", {{"other", 1}, {fp, grant}}}}}},
         std::nullopt, "key"},
        {"short grant", Json{{"e2ee", {{"v", 2}, {"epoch", 1}, {"to", {{fp, short_grant}}}}}}, std::nullopt,
         "malformed workspace key material: direct grant is not 32 bytes"},
        {"grant not base64", Json{{"e2ee", {{"v", 2}, {"epoch", 1}, {"to", {{fp, "*"}}}}}}, std::nullopt,
         "malformed workspace key material: not valid base64: invalid length 1"},
        {"left out of a rotation", Json{{"e2ee", {{"v", 2}, {"epoch", 5}, {"dek", sealed(5)}}}}, ring_of({3, 4}),
         rotation},
        {"empty keyring", Json{{"e2ee", {{"v", 2}, {"epoch", 1}, {"dek", sealed(1)}}}}, WorkspaceKeyring{},
         not_admitted},
        {"no keyring", Json{{"e2ee", {{"v", 2}, {"epoch", 1}, {"dek", sealed(1)}}}}, std::nullopt, not_admitted},
        {"only other devices", Json{{"e2ee", {{"v", 2}, {"epoch", 1}, {"dek", sealed(1)}}}}, others, not_admitted},
        {"held key does not open", Json{{"e2ee", {{"v", 2}, {"epoch", 1}, {"dek", sealed(3)}}}}, ring_of({1}),
         "this machine's workspace key at epoch 1 does not open this session"},
        {"dek not base64", Json{{"e2ee", {{"v", 2}, {"epoch", 1}, {"dek", "@@@@"}}}}, ring_of({1}),
         "this machine's workspace key at epoch 1 does not open this session"},
    };
    for (const Case& c : cases) {
        auto block = e2ee_block_read(c.metadata);
        auto r = session_key_open("ws1", "s1", c.metadata, block, c.ring ? &*c.ring : nullptr, device);
        if (c.want == "key") {
            ASSERT_TRUE(r && *r) << c.name << ": " << (r ? "none" : r.error().message());
            EXPECT_EQ(Bytes((*r)->bytes.begin(), (*r)->bytes.end()), dek) << c.name;
        } else if (c.want == "none") {
            ASSERT_TRUE(r) << c.name << ": " << r.error().message();
            EXPECT_FALSE(*r) << c.name;
        } else {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error().message(), c.want) << c.name;
            const bool scheme = r.error().kind == SessionKeyErrorKind::Scheme;
            EXPECT_EQ(scheme, c.want.starts_with("this session is encrypted under")) << c.name;
        }
    }
}

TEST(SessionKeyOpen, SealedKeyOpensOnlyForItsSessionAndLength) {
    const Bytes wk = random_key();
    const Bytes dek = random_key();
    const SessionKey w = as_key(wk);
    auto ok = session_dek_open(w, "s1", seal_b64(wk, dek, session_dek_context("s1")));
    ASSERT_TRUE(ok) << ok.error().message;
    EXPECT_EQ(Bytes(ok->begin(), ok->end()), dek);

    struct Case {
        std::string sealed;
        std::string want;
    };
    const Case cases[] = {
        {"ab!d", "malformed workspace key material: not valid base64: invalid symbol '!' at offset 2"},
        {seal_b64(wk, Bytes(31, 1), session_dek_context("s1")),
         "malformed workspace key material: session DEK is not 32 bytes"},
        {seal_b64(wk, dek, session_dek_context("s2")),
         "could not open the sealed session key: " + E2eError{E2eErrorKind::DecryptionFailed}.message()},
        {seal_b64(wk, dek, session_direct_context("s1")),
         "could not open the sealed session key: " + E2eError{E2eErrorKind::DecryptionFailed}.message()},
    };
    for (const Case& c : cases) {
        auto r = session_dek_open(w, "s1", c.sealed);
        ASSERT_FALSE(r) << c.want;
        EXPECT_EQ(r.error().message, c.want);
    }
}

TEST(SessionKeyOpen, ClientContextRefusesAnotherWorkspacesToken) {
    auto ok = workspace_client_for("https://h.example//", test::token_with(R"({"workspace":"ws-b"})"), "ws-b");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->server, "https://h.example");
    EXPECT_TRUE(workspace_client_for("https://h.example", "opaque", "ws-b"));
    auto refused = workspace_client_for("https://h.example", test::token_with(R"({"workspace":"ws-a"})"), "ws-b");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message,
              "this credential is for workspace ws-a, not ws-b — a daemon serving more than one workspace must use "
              "that workspace's OWN token (Bearer::Attached), never the default login's");
}

class SessionDekGet : public TranscriptFixture {
protected:
    Json sealed_doc(const std::string& sid, const Bytes& dek, uint64_t epoch = 1) {
        return Json{{"path", "/w"},
                    {"e2ee", {{"v", 2}, {"epoch", epoch}, {"dek", seal_b64(standin_key(epoch), dek, session_dek_context(sid))}}}};
    }
    size_t key_requests() { return f.posts("/auth/workspace-keys/get").size(); }
    Result<SealedLog> get(const std::string& sid) { return run(session_dek_get(f.m, sid)); }
};

TEST_F(SessionDekGet, PlaintextAndSealedSessionsGetTheirLogAndKey) {
    f.preset("session-plain", J(R"({"path":"/w"})"));
    auto plain = get("plain");
    ASSERT_TRUE(plain) << plain.error().message;
    EXPECT_FALSE(plain->key);
    EXPECT_EQ(plain->name, "chat-plain");
    EXPECT_EQ(plain->context, "ws1/chat-plain");
    EXPECT_EQ(key_requests(), 0u);  // a plaintext session never asks for keys

    const Bytes dek = random_key();
    f.preset("session-sealed", sealed_doc("sealed", dek));
    auto sealed = get("sealed");
    ASSERT_TRUE(sealed) << sealed.error().message;
    ASSERT_TRUE(sealed->key);
    EXPECT_EQ(Bytes(sealed->key->bytes.begin(), sealed->key->bytes.end()), dek);
    EXPECT_EQ(sealed->context, "ws1/chat-sealed");
    // Entries written through the handle are sealed under the session's subject and read back.
    ASSERT_TRUE(run(e2elog_append(*sealed, J(R"({"text":"hi"})"), sealed->context, std::nullopt)));
    auto rows = run(e2elog_read(*sealed, 0, 10));
    ASSERT_TRUE(rows) << rows.error().message;
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ(json_compact(rows->front().second), R"({"text":"hi"})");
}

TEST_F(SessionDekGet, ADeviceAdmittedLaterOpensAfterOneRereadThatIsThrottled) {
    f.s.set_switch("wk_admit_after", 1);
    const Bytes dek = random_key();
    f.preset("session-late", sealed_doc("late", dek));
    ::testing::internal::CaptureStderr();
    auto late = get("late");
    std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(late) << late.error().message;
    ASSERT_TRUE(late->key);
    EXPECT_EQ(Bytes(late->key->bytes.begin(), late->key->bytes.end()), dek);
    EXPECT_EQ(key_requests(), 2u);
    EXPECT_EQ(count_of(err, "[tarnkit:e2ee] late: the workspace key this machine holds does not open this session "
                            "(this machine holds no key for this workspace — it has not been admitted) — re-reading "
                            "this workspace's keys in case it was admitted after we last looked\n"),
              1u)
        << err;

    // A session its keys never open fails within 2 seconds of that re-read without asking again.
    Json broken = sealed_doc("broken", dek);
    broken["e2ee"]["dek"] = seal_b64(random_key(), dek, session_dek_context("broken"));
    f.preset("session-broken", broken);
    auto refused = get("broken");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "this machine's workspace key at epoch 1 does not open this session");
    EXPECT_EQ(key_requests(), 2u);
}

TEST_F(SessionDekGet, FinalAndTransientErrors) {
    f.preset("session-v1", J(R"({"e2ee":{"v":1}})"));
    auto v1 = get("v1");
    ASSERT_FALSE(v1);
    EXPECT_EQ(v1.error().message,
              "this session is encrypted under v1 and cannot be read; re-create the session to share it");

    f.m->wire.dial = 5s;
    f.s.set_switch("docs_refuse", J(R"({"ws1/session-gone":1})"));
    auto gone = get("gone");
    ASSERT_FALSE(gone);
    EXPECT_TRUE(gone.error().message.starts_with("could not reach the key material: ")) << gone.error().message;

    f.preset("session-s", sealed_doc("s", random_key()));
    f.s.set_switch("wk_status", 500);
    auto keys = get("s");
    ASSERT_FALSE(keys);
    EXPECT_EQ(keys.error().message, "could not read this workspace's keys: HTTP 500: keyring unavailable");
}

TEST_F(SessionDekGet, AnotherWorkspacesTokenIsRefusedBeforeAnyKeyRequest) {
    ManagerHandle other = session_manager_new(
        f.s.url(), "ws1", Credentials{.server = f.s.url(), .token = test::token_with(R"({"workspace":"ws9"})")}, f.live,
        "m1", "host1");
    f.preset("session-s", sealed_doc("s", random_key()));
    auto r = run(session_dek_get(other, "s"));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message.starts_with("this credential is for workspace ws9, not ws1 — ")) << r.error().message;
    EXPECT_EQ(key_requests(), 0u);
}

TEST_F(SessionDekGet, WithoutTheDeviceKeyOnlyAnUnsealedSessionIsPlaintext) {
    test::TempDir broken_home;
    test::write_file(broken_home.path() / "device-identity.key", "not hex\n");
    test::ScopedEnv home{"TARN_HOME", broken_home.path().string()};
    auto expected_error = device_identity_key();
    ASSERT_FALSE(expected_error);

    f.preset("session-plain", J(R"({"path":"/w"})"));
    auto plain = get("plain");
    ASSERT_TRUE(plain) << plain.error().message;
    EXPECT_FALSE(plain->key);

    f.preset("session-sealed", sealed_doc("sealed", random_key()));
    auto sealed = get("sealed");
    ASSERT_FALSE(sealed);
    EXPECT_EQ(sealed.error().message, expected_error.error().message);
}

// A server that strips the block, or plants a block or a device grant that opens to a key it
// chose, gets a refusal, never a log handle without the session's own key.
TEST_F(SessionDekGet, ASessionKnownSealedStaysSealedUnderItsKey) {
    const std::string lost = "the state document has lost its sealed key — refusing to store in clear";
    const Json stripped = J(R"({"path":"/w"})");
    auto planted_grant = [&](const std::string& sid) {
        return Json{{"path", "/w"},
                    {"e2ee", {{"v", 2}, {"epoch", 1}, {"to", {{key_fingerprint(device.public_key),
                                                               wrap_b64(device, random_key(), session_direct_context(sid))}}}}}};
    };
    struct Case {
        std::string sid;
        std::string how;  // how the session came to be known sealed
        std::function<Json(const std::string&)> served;
    };
    const std::vector<Case> cases = {
        {"opened-stripped", "opened", [&](const std::string&) { return stripped; }},
        {"opened-other", "opened", [&](const std::string& sid) { return sealed_doc(sid, random_key()); }},
        {"opened-grant", "opened", planted_grant},
        {"minted-stripped", "minted", [&](const std::string&) { return stripped; }},
        {"minted-grant", "minted", planted_grant},
        {"row-stripped", "row", [&](const std::string&) { return stripped; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sid);
        const Bytes dek = random_key();
        if (c.how == "opened") {
            f.preset("session-" + c.sid, sealed_doc(c.sid, dek));
            ASSERT_TRUE(get(c.sid));
        } else if (c.how == "minted") {
            session_dek_remember(*f.m, c.sid, as_key(dek));
        } else {
            f.put_row(c.sid, Json{{"path", "/w"}, {"e2ee", {{"v", 2}, {"epoch", 1}, {"dek", "c2VhbGVk"}}}});
        }
        f.preset("session-" + c.sid, c.served(c.sid));
        ::testing::internal::CaptureStderr();
        auto first = get(c.sid);
        auto second = get(c.sid);
        std::string err = ::testing::internal::GetCapturedStderr();
        ASSERT_FALSE(first);
        ASSERT_FALSE(second);
        EXPECT_EQ(first.error().message, "session " + c.sid + ": " + lost);
        EXPECT_EQ(second.error().message, first.error().message);
        EXPECT_EQ(count_of(err, "[tarnkit:e2ee] session " + c.sid + ": " + lost), 1u) << err;
        if (c.how != "row") {
            // The session's own block opens again.
            f.preset("session-" + c.sid, sealed_doc(c.sid, dek));
            auto back = get(c.sid);
            ASSERT_TRUE(back) << back.error().message;
            EXPECT_EQ(Bytes(back->key->bytes.begin(), back->key->bytes.end()), dek);
        }
    }

    // A session created plaintext stays writable in clear, even after an earlier try at that id
    // left a key behind.
    session_dek_remember(*f.m, "plain", as_key(random_key()));
    session_dek_remember(*f.m, "plain", std::nullopt);
    f.put_row("plain", J(R"({"path":"/w"})"));
    f.preset("session-plain", stripped);
    auto plain = get("plain");
    ASSERT_TRUE(plain) << plain.error().message;
    EXPECT_FALSE(plain->key);
}

// An agent's rows take the key this daemon holds without reading the state document; a session
// not opened yet, or one whose document was refused, is read; a session made again under a new
// key gives the new one.
TEST_F(SessionDekGet, RowsTakeTheHeldKeyUntilTheDocumentIsRefused) {
    auto key_of = [](const Result<SealedLog>& log) { return Bytes(log->key->bytes.begin(), log->key->bytes.end()); };
    auto kept = [&](const std::string& sid) { return run(session_dek_get_kept(f.m, sid)); };
    const Bytes dek = random_key();
    f.preset("session-r", sealed_doc("r", dek));
    auto unknown = kept("r");
    ASSERT_TRUE(unknown) << unknown.error().message;
    EXPECT_EQ(key_of(unknown), dek);
    const size_t gets = doc_gets("r");
    EXPECT_EQ(gets, 1u);
    auto held = kept("r");
    ASSERT_TRUE(held) << held.error().message;
    EXPECT_EQ(key_of(held), dek);
    EXPECT_EQ(doc_gets("r"), gets);
    // Each row's log shares the one key the manager holds instead of carrying a copy of it.
    EXPECT_EQ(held->key, unknown->key);

    f.preset("session-plain", J(R"({"path":"/w"})"));
    ASSERT_TRUE(get("plain"));
    auto plain = kept("plain");
    ASSERT_TRUE(plain) << plain.error().message;
    EXPECT_FALSE(plain->key);
    EXPECT_EQ(doc_gets("plain"), 1u);

    // A stripped document is refused at the next read, and from then on every row reads it.
    f.preset("session-r", J(R"({"path":"/w"})"));
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(get("r"));
    EXPECT_FALSE(kept("r"));
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(doc_gets("r"), gets + 2);

    const Bytes rotated = random_key();
    session_dek_remember(*f.m, "r", as_key(rotated));
    f.preset("session-r", sealed_doc("r", rotated));
    auto fresh = kept("r");
    ASSERT_TRUE(fresh) << fresh.error().message;
    EXPECT_EQ(key_of(fresh), rotated);
}

// A restarted daemon holds nothing in memory: what keeps a sealed session to its own key is the
// seal marker, else the chat log's sealed rows. Each case seals a session on one manager, then a
// second manager (the restarted daemon) is served the document of the case.
TEST_F(SessionDekGet, AfterARestartTheMarkerOrTheSealedRowsKeepTheSessionToItsKey) {
    const std::string lost = "the state document has lost its sealed key — refusing to store in clear";
    auto restarted = [&] {
        return session_manager_new(f.s.url() + "/", "ws1", Credentials{.server = f.s.url(), .token = "tok"},
                                   std::make_shared<LiveSessions>(), "m1", "host1");
    };
    enum class Evidence { marker, rows, link };
    enum class Served { stripped, grant, other, own };
    struct Case {
        std::string sid;
        Evidence evidence;  // marker: minted, log empty; rows: opened with one sealed row, marker gone
        Served served;
        bool refused;
    };
    const std::vector<Case> cases = {
        {"mk-stripped", Evidence::marker, Served::stripped, true},
        {"mk-grant", Evidence::marker, Served::grant, true},
        {"mk-other", Evidence::marker, Served::other, true},
        {"mk-own", Evidence::marker, Served::own, false},
        {"rows-stripped", Evidence::rows, Served::stripped, true},
        {"rows-grant", Evidence::rows, Served::grant, true},
        {"rows-own", Evidence::rows, Served::own, false},
        // A marker that cannot be read was meant to be there: no key is taken on trust.
        {"link-own", Evidence::link, Served::own, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sid);
        const Bytes dek = random_key();
        const auto marker = seal_marker_path(f.m->state_dir, c.sid);
        f.preset("session-" + c.sid, sealed_doc(c.sid, dek));
        if (c.evidence == Evidence::rows) {
            auto first = get(c.sid);
            ASSERT_TRUE(first) << first.error().message;
            ASSERT_TRUE(run(e2elog_append(*first, J(R"({"text":"hi"})"), first->context, std::nullopt)));
            ASSERT_TRUE(std::filesystem::remove(marker));
        } else {
            session_dek_remember(*f.m, c.sid, as_key(dek));
            ASSERT_EQ(std::filesystem::status(marker).permissions(), std::filesystem::perms(0600));
            EXPECT_EQ(test::read_file(marker).find(hex_lower(dek)), std::string::npos);  // a hash, not the key
            if (c.evidence == Evidence::link) {
                std::filesystem::rename(marker, marker.string() + ".real");
                std::filesystem::create_symlink(marker.string() + ".real", marker);
            }
        }
        Json served = sealed_doc(c.sid, dek);
        if (c.served == Served::stripped) served.erase("e2ee");
        if (c.served == Served::grant)
            served["e2ee"] = Json{{"v", 2}, {"epoch", 1}, {"to", {{key_fingerprint(device.public_key),
                                  wrap_b64(device, random_key(), session_direct_context(c.sid))}}}};
        if (c.served == Served::other) served = sealed_doc(c.sid, random_key());
        f.preset("session-" + c.sid, served);

        auto got = run(session_dek_get(restarted(), c.sid));
        if (c.refused) {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().message, "session " + c.sid + ": " + lost);
        } else {
            ASSERT_TRUE(got) << got.error().message;
            EXPECT_EQ(Bytes(got->key->bytes.begin(), got->key->bytes.end()), dek);
            // The first open wrote the marker back: from now on the log is not needed.
            EXPECT_TRUE(std::filesystem::exists(marker));
        }
    }

    // No marker and no sealed rows: plaintext, and no marker is written for it.
    f.preset("session-plain", J(R"({"path":"/w"})"));
    auto plain = get("plain");
    ASSERT_TRUE(plain);
    ASSERT_TRUE(run(e2elog_append(*plain, J(R"({"text":"hi"})"), plain->context, std::nullopt)));
    auto again = run(session_dek_get(restarted(), "plain"));
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_FALSE(again->key);
    EXPECT_FALSE(std::filesystem::exists(seal_marker_path(f.m->state_dir, "plain")));
}

// A sealed session's key is opened again whenever anything it was opened from changes: each case
// opens a session once, changes one thing, and must get what an open of the changed session gets,
// never the key opened before. The re-wraps come last: the keyring keeps them for the rest of the test.
TEST_F(SessionDekGet, AChangeToWhatAKeyWasOpenedFromOpensItAgain) {
    auto lost = [](const std::string& sid) {
        return "session " + sid + ": the state document has lost its sealed key — refusing to store in clear";
    };
    const std::string unadmitted = "this machine holds no key for this workspace — it has not been admitted";
    auto granted_doc = [&](const std::string& sid, const Bytes& dek) {
        return Json{{"path", "/w"},
                    {"e2ee", {{"v", 2}, {"epoch", 1}, {"to", {{key_fingerprint(device.public_key),
                                                               wrap_b64(device, dek, session_direct_context(sid))}}}}}};
    };
    auto sealed = [&](const std::string& sid, const Bytes& dek) { return sealed_doc(sid, dek); };
    auto rewrap = [&](const Bytes& workspace_key) {
        Json body{{"workspace_id", "ws1"},
                  {"expected_epoch", 1},
                  {"wraps", {{key_fingerprint(device.public_key),
                              wrap_b64(device, workspace_key, workspace_key_context("ws1", 1))}}}};
        ASSERT_TRUE(run(json_request("POST", f.s.url() + "/auth/workspace-keys/put", "tok", json_compact(body))));
        workspace_keys_cache_forget("ws1");
    };
    std::optional<test::TempDir> other_home;
    std::optional<test::ScopedEnv> other_device;
    struct Case {
        std::string sid;
        std::function<Json(const std::string&, const Bytes&)> first;
        // Changes one thing; answers the key the session then opens to.
        std::function<Bytes(const std::string&, const Bytes&)> change;
        std::string refusal;  // empty: it opens
    };
    const std::vector<Case> cases = {
        {"resealed", sealed,
         [&](const std::string& sid, const Bytes& dek) {
             f.preset("session-" + sid, sealed_doc(sid, random_key()));
             return dek;
         },
         lost("resealed")},
        {"regranted", granted_doc,
         [&](const std::string& sid, const Bytes& dek) {
             f.preset("session-" + sid, granted_doc(sid, random_key()));
             return dek;
         },
         lost("regranted")},
        {"marker", sealed,
         [&](const std::string& sid, const Bytes& dek) {
             EXPECT_TRUE(plat::write_private_file_atomic(seal_marker_path(f.m->state_dir, sid), std::string(64, '0') + "\n"));
             return dek;
         },
         lost("marker")},
        // The workspace key rotated and the session's key sealed again under the new epoch.
        {"rotated", sealed,
         [&](const std::string& sid, const Bytes& dek) {
             f.s.set_switch("wk_epoch", 2);
             f.s.set_switch("wk_epochs", Json::array({1, 2}));
             workspace_keys_cache_forget("ws1");
             f.preset("session-" + sid, sealed_doc(sid, dek, 2));
             return dek;
         },
         ""},
        // The block names an epoch whose key did not seal it.
        {"epoch", sealed,
         [&](const std::string& sid, const Bytes& dek) {
             f.s.set_switch("wk_epochs", Json::array({1, 2}));
             workspace_keys_cache_forget("ws1");
             Json doc = sealed_doc(sid, dek);
             doc["e2ee"]["epoch"] = 2;
             f.preset("session-" + sid, doc);
             return dek;
         },
         "this machine's workspace key at epoch 2 does not open this session"},
        {"unlisted", sealed,
         [&](const std::string&, const Bytes& dek) {
             f.s.set_switch("wk_devices", Json::array());
             workspace_keys_cache_forget("ws1");
             return dek;
         },
         unadmitted},
        {"device", sealed,
         [&](const std::string&, const Bytes& dek) {
             other_home.emplace();
             other_device.emplace("TARN_HOME", other_home->path().string());
             return dek;
         },
         unadmitted},
        {"deleted", sealed,
         [&](const std::string& sid, const Bytes& dek) {
             session_mark_deleted(*f.m, sid);
             EXPECT_FALSE(f.m->opened_keys.contains(sid));
             if (auto doc = f.m->docs.take("session-" + sid)) run(doc_conn_close(std::move(doc)));
             if (auto log = f.m->logs.take(chat_log_name(sid))) run(doc_conn_close(std::move(log)));
             return dek;
         },
         "could not reach the key material: "},
        {"recreated", sealed,
         [&](const std::string& sid, const Bytes&) {
             const Bytes fresh = random_key();
             session_dek_remember(*f.m, sid, as_key(fresh));
             f.preset("session-" + sid, sealed_doc(sid, fresh));
             return fresh;
         },
         ""},
        {"rewrapped", sealed,
         [&](const std::string&, const Bytes& dek) {
             rewrap(standin_key(1));
             return dek;
         },
         ""},
        {"rewrapped-other", sealed,
         [&](const std::string&, const Bytes& dek) {
             rewrap(random_key());
             return dek;
         },
         "this machine's workspace key at epoch 1 does not open this session"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sid);
        f.s.set_switch("wk_epoch", 1);
        f.s.set_switch("wk_epochs", Json::array({1}));
        f.s.set_switch("wk_devices", Json::array({hex_lower(device.public_key)}));
        workspace_keys_cache_forget("ws1");
        const Bytes dek = random_key();
        f.preset("session-" + c.sid, c.first(c.sid, dek));
        for (int open = 0; open < 2; ++open) {
            auto got = get(c.sid);
            ASSERT_TRUE(got) << got.error().message;
            EXPECT_EQ(Bytes(got->key->bytes.begin(), got->key->bytes.end()), dek);
        }

        const Bytes now = c.change(c.sid, dek);
        workspace_keys_reread_reset();
        ::testing::internal::CaptureStderr();
        auto got = get(c.sid);
        ::testing::internal::GetCapturedStderr();
        other_device.reset();
        other_home.reset();
        if (!c.refusal.empty()) {
            EXPECT_TRUE(!got && got.error().message.starts_with(c.refusal)) << (got ? "opened" : got.error().message);
        } else {
            EXPECT_TRUE(got && got->key) << (got ? "no key" : got.error().message);
            if (got && got->key) {
                EXPECT_EQ(Bytes(got->key->bytes.begin(), got->key->bytes.end()), now);
            }
        }
    }
}

// A logout is seen at the next open, whatever key the session was opened to before.
TEST_F(SessionDekGet, ALogoutIsSeenAtTheNextOpen) {
    test::TempDir home;
    std::filesystem::copy_file(std::filesystem::path(keyed_state_dir()) / "device-identity.key",
                               home.path() / "device-identity.key");
    test::ScopedEnv env_home{"TARN_HOME", home.path().string()};
    ASSERT_TRUE(credentials_save(Credentials{.server = f.s.url(), .token = "tok"}));
    ManagerHandle m = session_manager_new(f.s.url() + "/", "ws1", Credentials{}, f.live, "m1", "host1",
                                          CredentialSource::default_login);
    const Bytes dek = preset_sealed("out");
    auto in = run(session_dek_get(m, "out"));
    ASSERT_TRUE(in) << in.error().message;
    EXPECT_EQ(Bytes(in->key->bytes.begin(), in->key->bytes.end()), dek);

    std::filesystem::remove(credentials_path(home.path()));
    auto out = run(session_dek_get(m, "out"));
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message, "not logged in for workspace ws1, so this machine cannot read its keys");
}

// Whether a session is sealed on this machine's own evidence, whatever its document says now.
// The marker's text is kept from one open to the next only while its file is unchanged: a marker
// rewritten in place at its own size (the same file, the same length) is seen at the next open,
// and so is the right text written back.
TEST_F(SessionDekGet, AMarkerRewrittenInPlaceIsSeenAtTheNextOpen) {
    const Bytes dek = random_key();
    f.preset("session-inplace", sealed_doc("inplace", dek));
    ASSERT_TRUE(get("inplace"));
    const auto marker = seal_marker_path(f.m->state_dir, "inplace");
    const std::string good = test::read_file(marker);
    ASSERT_FALSE(good.empty());
    // Past the moment in which a fresh file's text is not kept, so the opens below keep it.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_TRUE(get("inplace"));
    ASSERT_TRUE(get("inplace"));
    const auto rewrite = [&](const std::string& text) {
        std::ofstream out(marker, std::ios::binary | std::ios::in | std::ios::out);
        out << text;
    };
    rewrite(std::string(good.size() - 1, '0') + "\n");
    auto refused = get("inplace");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message,
              "session inplace: the state document has lost its sealed key — refusing to store in clear");
    rewrite(good);
    EXPECT_TRUE(get("inplace"));
}

TEST_F(SessionDekGet, SealedHereFromMarkerRowsOrLiveRow) {
    auto restarted = [&] {
        return session_manager_new(f.s.url() + "/", "ws1", Credentials{.server = f.s.url(), .token = "tok"},
                                   std::make_shared<LiveSessions>(), "m1", "host1");
    };
    const Json stripped = J(R"({"path":"/w"})");
    session_dek_remember(*f.m, "marked", as_key(random_key()));
    f.preset("session-rows", sealed_doc("rows", random_key()));
    auto rows = get("rows");
    ASSERT_TRUE(rows);
    ASSERT_TRUE(run(e2elog_append(*rows, J(R"({"text":"hi"})"), rows->context, std::nullopt)));
    std::filesystem::remove(seal_marker_path(f.m->state_dir, "rows"));
    f.preset("session-plain", stripped);
    auto plain = get("plain");
    ASSERT_TRUE(plain);
    ASSERT_TRUE(run(e2elog_append(*plain, J(R"({"text":"hi"})"), plain->context, std::nullopt)));

    ManagerHandle later = restarted();
    later->live->put(SessionRow{"row", "/w", "daemon", "ws1", sealed_doc("row", random_key())});
    for (const auto& [sid, sealed] : std::vector<std::pair<std::string, bool>>{
             {"marked", true}, {"rows", true}, {"row", true}, {"plain", false}, {"never-seen", false}}) {
        f.preset("session-" + sid, stripped);
        auto here = run(session_sealed_here(later, sid));
        ASSERT_TRUE(here) << sid << ": " << here.error().message;
        EXPECT_EQ(*here, sealed) << sid;
    }
}

}  // namespace
}  // namespace tarn::session
