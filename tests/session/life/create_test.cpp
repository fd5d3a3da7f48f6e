// Session creation over the stand-in's documents, logs and keys endpoint: the written metadata
// and registry entry, the sealed data key and the plaintext fallbacks, directory refusals, the
// id and friendly-name rules (requested, taken, refused, concurrent), linked git worktrees and the
// option members.
#include <openssl/sha.h>

#include <map>
#include <regex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "foundation/e2e.hpp"
#include "foundation/ids/session.hpp"
#include "session/chatlog/sessionkey.hpp"
#include "session/life/create.hpp"
#include "session/session_fixture.hpp"

namespace tarn::session {
namespace {

using namespace testing;
using test::J;
namespace fs = std::filesystem;

// Sets up one session manager with its own state directory, device identity and working directory,
// and runs creations to completion on it. The tests compare what a creation returns with the live
// row, the documents and the journal of the test server. That journal covers the whole test, so
// checks that nothing was sent either start from an untouched fixture or compare counts taken
// before and after.
class SessionCreate : public ::testing::Test {
protected:
    SessionCreate() {
        workspace_keys_cache_forget("ws1");
        f.s.set_switch("wk_devices", Json::array({hex_lower(device.public_key)}));
    }

    // Members are built in the order they are declared. TARN_HOME has to point at the keyed state
    // directory before the next line reads the device's identity from it and before the manager is
    // built; moved lower, both would run under whatever home was set outside.
    test::ScopedEnv env{"TARN_HOME", keyed_state_dir()};
    DevicePrivateKey device = *device_identity_key();
    ManagerFixture f;
    test::TempDir work;

    Result<Json> create(Json options) { return run(session_create(f.m, std::move(options))); }
    // Creates, capturing standard error.
    std::pair<Result<Json>, std::string> create_logged(Json options) {
        ::testing::internal::CaptureStderr();
        // The result is held in a local so that the creation has finished before the captured text
        // is taken. GoogleTest allows one capture of standard error at a time, so this must not
        // run inside another capture.
        auto r = create(std::move(options));
        return {std::move(r), ::testing::internal::GetCapturedStderr()};
    }
    Json options_in(const fs::path& dir) { return Json{{"directory", dir.string()}}; }
    // Every path under `dir` with its size.
    static std::map<std::string, uintmax_t> files_under(const fs::path& dir) {
        std::map<std::string, uintmax_t> out;
        std::error_code ec;
        // The error_code forms keep a missing or unreadable directory from throwing; the walk just
        // ends. Folders are recorded with size 0, so a newly made empty folder shows up in a
        // comparison too.
        for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
            out[it->path().string()] = it->is_regular_file() ? it->file_size() : 0;
        return out;
    }
    // Every socket operation the stand-in received, on any document or log.
    size_t socket_ops() {
        size_t n = 0;
        // The comparison gives a bool, which adds 1 for an entry that is both a socket event and
        // inbound, and 0 otherwise.
        for (auto& e : f.s.journal()) n += e.value("kind", "") == "ws" && e.value("dir", "") == "in";
        return n;
    }
};

TEST_F(SessionCreate, WritesMetadataRegistryAndLogAndSealsAKey) {
    auto [r, err] = create_logged(Json{{"directory", work.path().string()}, {"ownerUserId", "u-1"}});
    ASSERT_TRUE(r) << r.error().message;
    const std::string id = json_str(*r, "sessionId").value_or("");
    // A minted id is two words and a suffix of at least six letters. The two words are the base
    // that id_suffix_base returns, and they become the friendly name checked below.
    EXPECT_TRUE(std::regex_match(id, std::regex("[a-z]+-[a-z]+-[a-z]{6,}"))) << id;
    EXPECT_EQ(json_compact(*r), fmt::format(R"({{"type":"success","sessionId":"{}","message":"Session registered on )"
                                            R"(Vexil as tarnkit-session-{}"}})",
                                            id, id));

    auto patches = f.patches("session-" + id);
    // The metadata goes out in one patch, so the document does not pass through a half-written
    // state. The list of keys is compared in order, so moving a member fails the test as surely as
    // losing one.
    ASSERT_EQ(patches.size(), 1u);
    Json sent = json_parse(patches[0].body).value_or(Json(nullptr));
    EXPECT_EQ(test::keys_of(sent),
              (std::vector<std::string>{"path", "flavor", "friendlyName", "machineId", "host", "lifecycleState",
                                        "hibernated", "startedBy", "projectRoot", "worktreeName", "ownerUserId",
                                        "e2ee"}));
    EXPECT_EQ(sent["path"], work.path().string());
    EXPECT_EQ(sent["flavor"], "claude");
    EXPECT_EQ(sent["friendlyName"], *id_suffix_base(id));
    EXPECT_EQ(sent["machineId"], "m1");
    EXPECT_EQ(sent["host"], "host1");
    EXPECT_EQ(sent["lifecycleState"], "idle");
    EXPECT_EQ(sent["hibernated"], true);
    // The working directory lies in no git checkout, so it is its own project root and the
    // worktree name is null.
    EXPECT_EQ(sent["projectRoot"], work.path().string());
    EXPECT_TRUE(sent["worktreeName"].is_null());
    EXPECT_EQ(test::keys_of(sent["e2ee"]), (std::vector<std::string>{"v", "epoch", "dek"}));
    EXPECT_EQ(sent["e2ee"]["v"], 2);
    EXPECT_EQ(sent["e2ee"]["epoch"], 1);

    // The document holds the members without the null; the live row keeps it.
    Json doc = f.doc("session-" + id);
    EXPECT_FALSE(doc.contains("worktreeName"));
    EXPECT_EQ(doc["ownerUserId"], "u-1");
    auto row = f.live->get(id);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->directory, work.path().string());
    EXPECT_EQ(row->startedBy, "daemon");
    EXPECT_EQ(row->workspace, "ws1");
    // The row holds exactly what was sent, nulls included. Code that compares a row with its
    // document has to allow for the missing null members.
    EXPECT_EQ(row->metadata, sent);

    // The sealed key opens with the stand-in's workspace key; a writer of the chat log gets it.
    Bytes wk(32);
    // The test server's workspace key is the SHA-256 of the workspace and the epoch joined by a
    // colon, here the five bytes of "ws1:1". The test can therefore compute the key itself and
    // open what the daemon sealed.
    SHA256(reinterpret_cast<const uint8_t*>("ws1:1"), 5, wk.data());
    SessionKey w{};
    std::copy(wk.begin(), wk.end(), w.begin());
    auto dek = session_dek_open(w, id, sent["e2ee"]["dek"].get<std::string>());
    ASSERT_TRUE(dek) << dek.error().message;
    auto log = run(session_dek_get(f.m, id));
    ASSERT_TRUE(log) << log.error().message;
    ASSERT_TRUE(log->key);
    // The data key is reached in two ways, by opening the sealed copy from the document and by
    // asking as a writer of the chat log does. Were they to differ, a reader holding the
    // document's key could not open what the writer wrote.
    EXPECT_EQ(log->key->bytes, *dek);

    auto registry = f.patches("tarnkit-sessions");
    ASSERT_EQ(registry.size(), 1u);
    // The registry is one document shared by the sessions, so the patch nests the entry under the
    // session's id and leaves other members out.
    Json entry = json_parse(registry[0].body).value_or(Json(nullptr))[id];
    EXPECT_EQ(test::keys_of(entry), (std::vector<std::string>{"id", "createdAt", "a", "s"}));
    EXPECT_EQ(entry["id"], id);
    EXPECT_TRUE(entry["a"].is_null());
    EXPECT_TRUE(entry["s"]["v"].is_number_unsigned());
    EXPECT_EQ(entry["s"]["path"], work.path().string());

    bool chat_opened = false;
    for (auto& e : f.s.journal()) chat_opened |= e.value("path", "") == "/ws1/logs/chat-" + id;
    EXPECT_TRUE(chat_opened);
    EXPECT_EQ(count_of(err, fmt::format("[tarnkit:e2ee] {}: sealed under the workspace key (epoch 1)\n", id)), 1u)
        << err;
}

TEST_F(SessionCreate, WithoutAUsableWorkspaceKeyTheSessionIsPlaintext) {
    struct Case {
        const char* name;
        Json value;
        std::string line;
    };
    // Neither case makes the creation fail. An empty list of epochs means no key exists yet, while
    // an HTTP 500 means the keys could not be read, and the log line keeps the two apart.
    const Case cases[] = {
        {"wk_epochs", Json::array(),
         "plaintext — this workspace has no encryption key yet (a member creates it from the app on first use)"},
        {"wk_status", 500, "plaintext — could not read this workspace's keys (HTTP 500: keyring unavailable)"},
    };
    for (const Case& c : cases) {
        // Without this the second case could be answered from keys remembered by the first, and
        // its switch would have no effect.
        workspace_keys_cache_forget("ws1");
        f.s.set_switch(c.name, c.value);
        auto [r, err] = create_logged(options_in(work.path()));
        ASSERT_TRUE(r) << c.name << ": " << r.error().message;
        const std::string id = json_str(*r, "sessionId").value_or("");
        // The row and the document must agree that there is no "e2ee" member, since its presence
        // is what marks a session as sealed.
        EXPECT_FALSE(f.live->get(id)->metadata.contains("e2ee")) << c.name;
        EXPECT_FALSE(f.doc("session-" + id).contains("e2ee")) << c.name;
        EXPECT_EQ(count_of(err, fmt::format("[tarnkit:e2ee] {}: {}\n", id, c.line)), 1u) << c.name << ": " << err;
        // Clears the switch so that the next case meets its own condition alone.
        f.s.set_switch(c.name, nullptr);
    }
}

TEST_F(SessionCreate, UnusableDirectoriesAreRefusedBeforeAnythingIsWritten) {
    test::write_file(work.path() / "file", "x");
    fs::create_directory(work.path() / "dir");
    // The link leads to a real, usable directory, so its refusal below comes from its being a link
    // and not from its target.
    fs::create_directory_symlink(work.path() / "dir", work.path() / "link");
    const std::string nope = (work.path() / "nope").string();
    auto unusable = [](const fs::path& p) {
        // This is a prefix for starts_with. What follows names the account, which differs from one
        // machine to the next.
        return fmt::format("cannot use `{}` as a working directory on machine 'm1': the account this session runs as ", p.string());
    };
    struct Case {
        fs::path dir;
        std::string starts;
    };
    // A missing directory gets a text of its own that points to a mistaken machine or path. The
    // file and the link share the other wording.
    const Case cases[] = {
        {nope, fmt::format("cannot spawn a session in `{}`: no such directory on machine 'm1'. The session was NOT "
                           "created. If you meant another machine, name it with `-m`; if you meant a path on this "
                           "one, pass it with `-d` (a working directory is not carried over from the machine you "
                           "typed the command on).",
                           nope)},
        {work.path() / "file", unusable(work.path() / "file")},
        {work.path() / "link", unusable(work.path() / "link")},
    };
    for (const Case& c : cases) {
        auto r = create(options_in(c.dir));
        ASSERT_FALSE(r) << c.dir;
        EXPECT_TRUE(r.error().message.starts_with(c.starts)) << r.error().message;
    }
    auto r = create(options_in(work.path() / "file"));
    // The end of the message is searched for separately because the varying account text stands
    // between it and the prefix checked above.
    EXPECT_NE(r.error().message.find("The session was NOT created. A session must be able to create `.tarnkit/`"),
              std::string::npos);
    // After four refusals there is no socket traffic and no row, so the directory is checked
    // before the creation sends or registers anything.
    EXPECT_EQ(socket_ops(), 0u);
    EXPECT_TRUE(f.live->ids().empty());
}

TEST_F(SessionCreate, RequestedIdsAreKeptUnlessTakenOrUnfit) {
    Json options = options_in(work.path());
    options["sessionId"] = "brave-otter-abcdef";
    auto kept = create(options);
    ASSERT_TRUE(kept) << kept.error().message;
    EXPECT_EQ((*kept)["sessionId"], "brave-otter-abcdef");
    // The id ends in a suffix, so its base "brave-otter" is reused as the friendly name instead of
    // a new one being drawn.
    EXPECT_EQ(f.live->get("brave-otter-abcdef")->metadata["friendlyName"], "brave-otter");

    // Taken: a fresh id whose name avoids the taken base, and the line saying so.
    auto [again, err] = create_logged(options);
    ASSERT_TRUE(again) << again.error().message;
    // A taken id is not an error. The creation succeeds under another id, so a caller must use the
    // id in the reply and not the one it asked for.
    const std::string minted = (*again)["sessionId"];
    EXPECT_NE(minted, "brave-otter-abcdef");
    EXPECT_FALSE(minted.starts_with("brave-otter-")) << minted;
    // The first session's row must come through the second request unchanged.
    EXPECT_EQ(f.live->get("brave-otter-abcdef")->metadata["friendlyName"], "brave-otter");
    EXPECT_EQ(count_of(err, "[tarnkit:spawn] requested session id 'brave-otter-abcdef' is already taken on this "
                            "machine — minting a fresh one instead of overwriting the existing session (the caller "
                            "reads the id we return)\n"),
              1u)
        << err;

    // Without a suffixed base the friendly name is fresh.
    options["sessionId"] = "build";
    auto plain = create(options);
    ASSERT_TRUE(plain);
    // "build" has no suffix to cut, so the id is kept as it is and the friendly name is drawn
    // apart from it; here the two do not match.
    EXPECT_EQ((*plain)["sessionId"], "build");
    EXPECT_TRUE(std::regex_match(f.live->get("build")->metadata["friendlyName"].get<std::string>(),
                                 std::regex("[a-z]+-[a-z]+")));

    const size_t ops_before = socket_ops();
    // In turn: a slash, a leading dot, 129 characters where 128 is the limit, and a space. Unlike
    // a taken id, an unfit one is refused and not replaced by a minted one.
    for (const std::string& bad : std::vector<std::string>{"../x", ".x", std::string(129, 'a'), "a b"}) {
        options["sessionId"] = bad;
        auto r = create(options);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().message,
                  fmt::format("cannot create a session with the id `{}`: an id is 1 to 128 ASCII letters, digits, "
                              "\".\", \"_\" or \"-\" and does not start with \".\". The session was NOT created; "
                              "leave the id out to have one minted.",
                              bad));
    }
    EXPECT_EQ(socket_ops(), ops_before);
    // The three are the requested id, the minted one and "build"; the four refusals added none.
    EXPECT_EQ(f.live->ids().size(), 3u);
}

// Ids that name the same folder would share a spool, stop marks and an emergency latch: the second
// is refused whichever came first, before anything is written; also while the first is only being
// created.
TEST_F(SessionCreate, AnIdThatWouldShareAnotherSessionsFolderIsRefused) {
    // The ids in a pair differ in trailing dots alone. The dotted one comes first in some pairs
    // and second in others, and "bo.." with "bo." has dots on both sides.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"vic", "vic."}, {"ann.", "ann"}, {"bo..", "bo."}, {"cy", "cy..."}};
    for (const auto& [first, second] : cases) {
        SCOPED_TRACE(first + " then " + second);
        Json options = options_in(work.path());
        options["sessionId"] = first;
        auto made = create(options);
        ASSERT_TRUE(made) << made.error().message;
        // If the first id had been replaced by a minted one, its folder would be free and the
        // refusal below would prove nothing.
        ASSERT_EQ((*made)["sessionId"], first);
        const size_t ops_before = socket_ops();
        // Taken after the first creation, so a difference later can come from the refused one
        // alone. Sizes are compared too, which catches a line appended to an existing file.
        const auto files_before = files_under(f.m->state_dir);
        options["sessionId"] = second;
        auto refused = create(options);
        ASSERT_FALSE(refused);
        // Sharing a folder is an error, where asking for the identical id would have minted
        // another. The message names both the folder, as safe_name gives it for the first id, and
        // the session that holds it.
        EXPECT_EQ(refused.error().message,
                  fmt::format("cannot create a session with the id `{}`: it would share the folder sessions/{} with "
                              "session '{}' on this machine (ids that differ only in characters a file name cannot "
                              "keep, or in leading and trailing dots, name the same folder). The session was NOT "
                              "created; choose another id, or leave the id out to have one minted.",
                              second, safe_name(first), first));
        EXPECT_EQ(socket_ops(), ops_before);
        EXPECT_FALSE(f.live->has(second));
        EXPECT_EQ(files_under(f.m->state_dir), files_before);
    }

    // A reservation counts as much as a row; a minted id never lands on a taken folder either.
    ASSERT_TRUE(f.live->reserve("dee"));
    std::string sharer;
    // On refusal reserve writes the id that holds the folder to the second argument, which lets a
    // caller name the other session.
    EXPECT_FALSE(f.live->reserve("dee.", &sharer));
    EXPECT_EQ(sharer, "dee");
    f.live->release("dee");
    // Releasing "dee" frees the folder as well as the id; otherwise the dotted spelling would
    // still be refused here.
    EXPECT_TRUE(f.live->reserve("dee."));
    f.live->release("dee.");
}

TEST_F(SessionCreate, TwoCreationsAskingForOneIdAtOnceGetTwoSessions) {
    Json options = options_in(work.path());
    options["sessionId"] = "calm-crab-qwerty";
    // The lambda captures by reference and is a temporary. It lives to the end of this full
    // expression, and run returns after the coroutine has finished, so the captures stay valid
    // throughout.
    auto both = run([&]() -> asio::awaitable<std::pair<Result<Json>, Result<Json>>> {
        using namespace asio::experimental::awaitable_operators;
        // An asio awaitable does not start until it is awaited. These two lines only prepare the
        // creations; the && below starts both and waits for both, so they overlap instead of
        // running one after the other.
        auto a = session_create(f.m, options);
        auto b = session_create(f.m, options);
        auto [ra, rb] = co_await (std::move(a) && std::move(b));
        co_return std::pair{std::move(ra), std::move(rb)};
    }());
    ASSERT_TRUE(both.first) << both.first.error().message;
    ASSERT_TRUE(both.second) << both.second.error().message;
    const std::string a = (*both.first)["sessionId"], b = (*both.second)["sessionId"];
    EXPECT_NE(a, b);
    // Which creation wins the requested id is left open. What counts is that one of them gets it
    // and the other gets a different one.
    EXPECT_TRUE(a == "calm-crab-qwerty" || b == "calm-crab-qwerty") << a << " " << b;
    EXPECT_EQ(f.live->ids().size(), 2u);
}

TEST_F(SessionCreate, AFailedWriteLeavesNoRowAndFreesTheId) {
    f.m->wire.dial = 5s;
    // The refusal is aimed at this session's document and is used up by the first attempt: the
    // retry below succeeds although the switch is not cleared.
    f.s.set_switch("docs_refuse", J(R"({"ws1/session-calm-crab-qwerty":1})"));
    Json options = options_in(work.path());
    options["sessionId"] = "calm-crab-qwerty";
    ::testing::internal::CaptureStderr();
    auto failed = create(options);
    ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(failed);
    // The row has to go when the write fails, or the daemon would list a session that has no
    // document.
    EXPECT_TRUE(f.live->ids().empty());
    auto retried = create(options);
    ASSERT_TRUE(retried) << retried.error().message;
    // Getting the same id back shows that the reservation was released. Had it stayed, the retry
    // would still succeed, but under a minted id.
    EXPECT_EQ((*retried)["sessionId"], "calm-crab-qwerty");
}

TEST_F(SessionCreate, LinkedWorktreesNameTheirMainCheckout) {
    const fs::path repo = work.path() / "repo";
    fs::create_directories(repo / ".git" / "worktrees" / "feat");
    const fs::path tree = work.path() / "feat-tree";
    fs::create_directories(tree / "sub");
    // The path is relative and is resolved from the folder that holds the .git file, so it leads
    // to the sibling "repo". The blank line and the spaces around the entry must be tolerated.
    test::write_file(tree / ".git", "\n  gitdir: ../repo/.git/worktrees/feat  \n");
    const fs::path bogus = work.path() / "bogus";
    fs::create_directories(bogus);
    // The target does not exist, so the folder is treated as an ordinary directory that is its own
    // root, not as an error.
    test::write_file(bogus / ".git", "gitdir: /nowhere/worktrees/x\n");
    // A bare repository holds its worktrees itself.
    const fs::path bare = work.path() / "bare.git";
    fs::create_directories(bare / "worktrees" / "w2");
    const fs::path bare_tree = work.path() / "bare-tree";
    fs::create_directories(bare_tree);
    test::write_file(bare_tree / ".git", "gitdir: " + (bare / "worktrees" / "w2").string() + "\n");
    const fs::path checkout = work.path() / "checkout";
    fs::create_directories(checkout / ".git");
    fs::create_directories(checkout / "deep");

    struct Case {
        fs::path dir;
        std::string root;
        Json worktree;
    };
    // A folder below a linked worktree is traced up to the .git file, so "sub" gets the same root
    // and name as the tree. In an ordinary checkout, where .git is a directory, "deep" stays its
    // own root and is not raised to the checkout.
    const Case cases[] = {
        {tree, repo.string(), "feat"},
        {tree / "sub", repo.string(), "feat"},
        {bare_tree, bare.string(), "w2"},
        {bogus, bogus.string(), nullptr},
        {checkout / "deep", (checkout / "deep").string(), nullptr},
    };
    for (const Case& c : cases) {
        auto [root, name] = git_project_of(c.dir.string());
        EXPECT_EQ(root, c.root) << c.dir;
        EXPECT_EQ(name ? Json(*name) : Json(nullptr), c.worktree) << c.dir;
    }
    auto r = create(options_in(tree));
    ASSERT_TRUE(r) << r.error().message;
    // The same answer has to reach the session's metadata, not just the helper called directly
    // above.
    Json md = f.live->get((*r)["sessionId"])->metadata;
    EXPECT_EQ(md["projectRoot"], repo.string());
    EXPECT_EQ(md["worktreeName"], "feat");
}

TEST_F(SessionCreate, OptionMembersAreCopiedCheckedAndOrdered) {
    Json options = J(R"({"agent":"codex","projectName":"P","parentSessionId":"par","crew":{"role":"child"},
        "customTitle":"  Title  ","customSystemPrompt":" be brief ","sandbox":{"image":"i"},
        "sharedOrigin":{"embedId":"e"},"accountId":"acc","permissionMode":"plan","ownerUserId":"u-2"})");
    options["directory"] = work.path().string();
    // Without a key epoch the sessions of this test are plaintext, so no "e2ee" member joins the
    // lists of keys compared below.
    f.s.set_switch("wk_epochs", Json::array());
    ::testing::internal::CaptureStderr();
    auto full = create(options);
    ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(full) << full.error().message;
    Json md = f.live->get((*full)["sessionId"])->metadata;
    // The order is fixed by the creation and not by the options: "projectName" comes second in the
    // request but stands between "startedBy" and "projectRoot" here.
    EXPECT_EQ(test::keys_of(md),
              (std::vector<std::string>{"path", "flavor", "friendlyName", "machineId", "host", "lifecycleState",
                                        "hibernated", "startedBy", "projectName", "projectRoot", "worktreeName",
                                        "parentSessionId", "crew", "customTitle", "customSystemPrompt", "sandbox",
                                        "sharedOrigin", "accountId", "permissionMode", "ownerUserId"}));
    // The "agent" option is stored as "flavor"; "claude" is the value when it is left out, as the
    // first test shows.
    EXPECT_EQ(md["flavor"], "codex");
    EXPECT_EQ(md["customTitle"], "Title");
    EXPECT_EQ(md["customSystemPrompt"], "be brief");

    // Unfit values are dropped and do not fail the creation: an empty or blank string, a null, a
    // sharedOrigin that is no object, a numeric accountId and the owner "anonymous". The member
    // list below is therefore the bare minimum, with the null worktreeName still in it.
    Json thin = J(R"({"projectName":"","crew":null,"customTitle":"   ","sandbox":null,"sharedOrigin":"s",
        "ownerUserId":"anonymous","accountId":7})");
    thin["directory"] = work.path().string();
    ::testing::internal::CaptureStderr();
    auto r = create(thin);
    ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(test::keys_of(f.live->get((*r)["sessionId"])->metadata),
              (std::vector<std::string>{"path", "flavor", "friendlyName", "machineId", "host", "lifecycleState",
                                        "hibernated", "startedBy", "projectRoot", "worktreeName"}));

    // Neither a directory nor HOME: the session runs in ".".
    test::ScopedEnv no_home{"HOME", std::nullopt};
    ::testing::internal::CaptureStderr();
    auto here = create(Json::object());
    ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(here) << here.error().message;
    EXPECT_EQ(f.live->get((*here)["sessionId"])->directory, ".");
}

TEST(SessionNames, WordListsLettersAndTheExhaustedNameSpace) {
    // The sizes are pinned, and 116 * 128 gives 14,848 possible names. Adding or removing a word
    // means changing these numbers too.
    EXPECT_EQ(session_name_adjectives().size(), 116u);
    EXPECT_EQ(session_name_nouns().size(), 128u);
    EXPECT_EQ(session_name_adjectives().front(), "able");
    EXPECT_EQ(session_name_nouns().back(), "zebra");
    const std::string letters = random_lowercase(400);
    EXPECT_EQ(letters.size(), 400u);
    EXPECT_TRUE(std::ranges::all_of(letters, [](char c) { return c >= 'a' && c <= 'z'; }));

    // Takes every pair of words, so that the call below cannot find a free plain name however it
    // draws.
    std::set<std::string> all;
    for (auto a : session_name_adjectives())
        for (auto n : session_name_nouns()) all.insert(fmt::format("{}-{}", a, n));
    const std::string fresh = fresh_session_name(all);
    // With the plain names used up, a number is added to one of them, starting at 2. A name can
    // therefore have a third part that is not a word.
    EXPECT_TRUE(fresh.ends_with("-2")) << fresh;
    // Cutting the two characters of "-2" must leave one of the taken names, which shows that the
    // number was added to an ordinary pair.
    EXPECT_TRUE(all.contains(fresh.substr(0, fresh.size() - 2))) << fresh;
}

}  // namespace
}  // namespace tarn::session
