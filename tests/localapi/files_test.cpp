// The file routes against a real folder: path confinement, listings, ranges and sealed reads,
// the changing operations (links acted on themselves), and uploads in parts, sealed or plain.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "foundation/e2e.hpp"
#include "foundation/credentials/keywrap.hpp"
#include "localapi/files.hpp"
#include "localapi/upload.hpp"
#include "support/testing.hpp"

namespace tarn::localapi {
namespace {

namespace fs = std::filesystem;
namespace beast = boost::beast;

// The `i / 7` term breaks the 256-byte cycle that `i * 131` alone would have: byte 0 is 0, while
// byte 256 is 0 + 36 = 36. Without it, data shifted by 256 bytes would compare equal.
std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = char((i * 131 + i / 7) & 0xff);
    return s;
}

// Puts the box's length ahead of it as four little-endian bytes. The length counts the box alone,
// not the prefix: a box of 32 bytes gives 20 00 00 00 and a frame of 36 bytes. The loop in the
// sealed read test takes frames apart by the same rule.
std::string frame_of(const Bytes& box) {
    std::string f(4, '\0');
    for (int i = 0; i < 4; ++i) f[size_t(i)] = char((box.size() >> (8 * i)) & 0xff);
    return f + std::string(box.begin(), box.end());
}

// gtest builds a new fixture for each test, so no folder, key or handler carries over from one to
// the next. The handler's callbacks hold `this`, which is sound because the handler is itself a
// member and goes away with the fixture.
class Files : public ::testing::Test {
protected:
    test::TempDir tmp;
    fs::path root;
    DevicePrivateKey device = device_key_generate();
    FamilyHandler handler;
    std::array<uint8_t, 32> content_key{};

    void SetUp() override {
        // `fs::canonical` fails on a path that does not exist, so the temporary folder is resolved
        // first and `sess` is appended before it is created. With links already resolved, `root`
        // can be put into expected paths and into absolute link targets.
        root = fs::canonical(tmp.path()) / "sess";
        fs::create_directories(root);
        // A sibling of the root, one `..` away, which stands for everything a session must not
        // reach. One test counts the entries of the temporary folder and expects just these two,
        // so another folder made here would break it.
        fs::create_directories(tmp / "outside");
        // Gives 32 different bytes, 1, 4, 7 up to 94, so a key that was reordered or cut would not
        // pass for this one.
        for (size_t i = 0; i < content_key.size(); ++i) content_key[i] = uint8_t(i * 3 + 1);
        FileApiDeps deps;
        // `s1` and `boxed` name the same folder and differ only in their settings. That lets a
        // test tell whether a sandboxed session was wrongly served from the project folder. Any
        // other id gives no value, which the handler answers with a 404.
        deps.session_get = [this](const std::string& id) -> std::optional<std::pair<std::string, Json>> {
            if (id == "s1") return std::make_pair(root.string(), Json::object());
            // The spaces around the method are deliberate: the session must still count as
            // sandboxed. If the padded value went unrecognised, `boxed` would list `root` with a
            // 200 instead of being refused.
            if (id == "boxed") return std::make_pair(root.string(), Json{{"isolationMethod", " docker "}});
            return std::nullopt;
        };
        // The folder is named but not created, so `boxed` has no workspace until a test makes one.
        deps.sandboxes = tmp / "sandboxes";
        deps.device_key = [this]() -> asio::awaitable<Result<DevicePrivateKey>> { co_return device; };
        handler = file_api_handler(std::move(deps));
    }

    // The x-e2e-key header value for `path`.
    std::string wrapped_key(std::string_view path) {
        // The key is bound to the workspace and to the path as text, for example
        // `ws1/fs/up/sealed.bin#key`. `ws1` must match the `wid` that `call` puts in the payload,
        // and `path` must be spelled as in the query: a key for `big.bin` does not serve
        // `./big.bin`.
        auto w = mesh_call_key_wrap(device_public_key(device), content_key, "ws1/fs/" + std::string(path) + "#key");
        EXPECT_TRUE(w);
        return base64_encode(*w);
    }

    // Tests fill this by position, as in `{verb, word, query, body, headers, role, session}`, and
    // leave off the tail to get the defaults. Reordering the fields or putting one in the middle
    // would change the meaning of those calls, in places without a compile error, as most fields
    // are strings.
    struct Call {
        http::verb verb = http::verb::get;
        std::string word;
        std::string query;
        std::string body;
        std::map<std::string, std::string> headers;
        std::string role = "interact";
        std::string session = "s1";  // empty: host scope
    };

    // Goes straight to the handler without a socket or a token. The target `/x` plays no part: the
    // operation and its arguments travel in `ctx.rest` and `ctx.query`. `ctx.streams` stays unset,
    // so the handler takes the body from the request; `streamed` below covers the other way.
    Response call(const Call& c) {
        Request req(c.verb, "/x", 11);
        for (const auto& [k, v] : c.headers) req.set(k, v);
        req.body() = c.body;
        RouteCtx ctx;
        ctx.payload.wid = "ws1";
        ctx.payload.role = c.role;
        // An expiry far in the past. Calls made with it still succeed, so the file handler does
        // not itself refuse a payload for its age.
        ctx.payload.exp = 1;
        ctx.payload.scope.kind = c.session.empty() ? ScopeKind::host : ScopeKind::session;
        ctx.payload.scope.session = c.session;
        ctx.rest = c.word;
        ctx.query = c.query;
        return test::run(handler(req, ctx));
    }
    Response get(std::string word, std::string query) { return call({http::verb::get, word, query}); }

    // Suits only answers that carry JSON. A successful `read` returns the file's raw bytes, so
    // tests compare `r.body()` there.
    static Json body(const Response& r) { return Json::parse(r.body()); }
    // An answer without an `error` member gives an empty string, so an unexpected success shows up
    // as a plain mismatch in the test.
    static std::string error(const Response& r) { return body(r).value("error", ""); }
};

TEST_F(Files, PathsStayInsideTheRoot) {
    // One link leads out of the root and one stays inside it. Together they show that links are
    // judged by where they lead, not refused for being links.
    fs::create_directories(root / "d");
    fs::create_symlink("/etc", root / "etc-link");
    fs::create_symlink(root / "d", root / "d-link");
    // `..` is refused from the text alone: `d/../d` never leaves the root and still gets a 400,
    // and so does `/tmp/../etc` in the host scope, where absolute paths are otherwise allowed. A
    // path through a link that leads out is a 403, a missing one a 404, and an empty query means
    // the root itself.
    struct Case {
        std::string query;
        bool host;
        unsigned status;
        std::string error;
    } cases[] = {
        {"path=/tmp", false, 400, "absolute paths are not allowed"},
        {"path=d/../d", false, 400, "'..' is not allowed in a path"},
        {"path=/tmp/../etc", true, 400, "'..' is not allowed in a path"},
        {"path=etc-link", false, 403, "path escapes the session directory"},
        {"path=etc-link/passwd", false, 403, "path escapes the session directory"},
        {"path=nothing-here", false, 404, "No such file or directory"},
        {"path=d-link", false, 200, ""},
        {"path=./././d", false, 200, ""},
        {"", false, 200, ""},
        {"path=" + root.string(), true, 200, ""},
    };
    for (const Case& c : cases) {
        Response r = call({http::verb::get, "list", c.query, "", {}, "interact", c.host ? "" : "s1"});
        EXPECT_EQ(r.result_int(), c.status) << c.query << " " << r.body();
        if (!c.error.empty()) { EXPECT_EQ(error(r), c.error) << c.query; }
    }
    // Missing components resolve through their nearest existing folder, which must be inside.
    EXPECT_EQ(call({http::verb::post, "mkdir", "path=a/b/c"}).result_int(), 200);
    // None of `a`, `a/b` and `a/b/c` existed, so the one call had to make all three.
    EXPECT_TRUE(fs::is_directory(root / "a/b/c"));
    EXPECT_EQ(error(call({http::verb::post, "mkdir", "path=etc-link/new/x"})), "path escapes the session directory");
    // The refusal must come before any folder is made: `etc-link/new` does not exist, and its
    // nearest existing folder is `/etc`.
    EXPECT_FALSE(fs::exists("/etc/new"));

    // A NUL would cut the name short in the kernel: f.txt read as a png, a made where a\0b was asked.
    test::write_file(root / "f.txt", "text");
    // `%00` is decoded by the handler, so the NUL reaches it inside the name. The cases cover
    // reading and changing operations, and the `mv` case puts the NUL in `to`, which needs the
    // same check as `path`.
    const Call nul_cases[] = {
        {http::verb::get, "read", "path=f.txt%00.png"},
        {http::verb::get, "stat", "path=f.txt%00"},
        {http::verb::post, "mkdir", "path=nul%00b"},
        {http::verb::post, "mv", "path=f.txt&to=g%00h"},
        {http::verb::put, "write", "path=n%00m", "x"},
    };
    for (const Call& c : nul_cases) {
        Response r = call(c);
        EXPECT_EQ(r.result_int(), 400u) << c.query;
        EXPECT_EQ(error(r), "a path must not hold a NUL character") << c.query;
    }
    // These are the names as they would look if cut at the NUL: `nul%00b` would become `nul`,
    // `g%00h` would become `g`, and `n%00m` would become `n`. That `f.txt` is still there shows
    // the refused `mv` moved nothing.
    EXPECT_FALSE(fs::exists(root / "nul"));
    EXPECT_FALSE(fs::exists(root / "g"));
    EXPECT_FALSE(fs::exists(root / "n"));
    EXPECT_TRUE(fs::exists(root / "f.txt"));
}

TEST_F(Files, SessionRootsAndTheirRefusals) {
    // Both refusals are checked before the workspace exists. The `boxed` error repeats the full
    // workspace path, so its expected text has to be built from this run's temporary folder.
    struct Case {
        std::string session;
        std::string error;
    } cases[] = {
        {"gone", "no such session 'gone'"},
        {"boxed", "session 'boxed' is sandboxed, but its container workspace (" + (tmp / "sandboxes/boxed/workspace").string() +
                      ") is unavailable: No such file or directory. Not falling back to the session directory \u2014 "
                      "that is the owner's project folder, which this container never had."},
    };
    for (const Case& c : cases) {
        Response r = call({http::verb::get, "list", "", "", {}, "interact", c.session});
        EXPECT_EQ(r.result_int(), 404u);
        EXPECT_EQ(error(r), c.error);
    }
    // The same handler served the refusal above, so the workspace has to be looked for on each
    // call and not remembered as missing.
    fs::create_directories(tmp / "sandboxes/boxed/workspace");
    test::write_file(tmp / "sandboxes/boxed/workspace/in-box.txt", "x");
    Response r = call({http::verb::get, "list", "", "", {}, "interact", "boxed"});
    ASSERT_EQ(r.result_int(), 200u) << r.body();
    // The project folder holds no `in-box.txt`, so this name can only come from the container's
    // workspace.
    EXPECT_EQ(body(r)["entries"][0]["name"], "in-box.txt");
    // An operation is known by its whole word together with its verb. `list/x` does not fall back
    // to `list`, and POST does not reach the operation that GET does.
    EXPECT_EQ(error(call({http::verb::get, "nope"})), "unknown file op");
    EXPECT_EQ(error(call({http::verb::get, "list/x"})), "unknown file op");
    EXPECT_EQ(error(call({http::verb::post, "list"})), "unknown file op");
}

// The names are picked so that plain byte order would fail: it puts `Zdir` before `adir` and
// `B.txt` before `a.txt`. The two part files cover both forms of the name, with and without an
// upload id.
TEST_F(Files, ListsFoldersFirstWithoutCaseAndHidesParts) {
    for (const char* f : {"c.txt", "B.txt", "a.txt", "report.txt.tarnkit-part", "x.u1.tarnkit-part"})
        test::write_file(root / f, "12345");
    fs::create_directories(root / "Zdir");
    fs::create_directories(root / "adir");
    fs::create_directories(root / "ro");
    // Leaves the owner read and execute rights but no write right, so the folder can still be
    // listed while its `writable` is expected to be false.
    fs::permissions(root / "ro", fs::perms::owner_read | fs::perms::owner_exec);
    Response r = get("list", "");
    ASSERT_EQ(r.result_int(), 200u) << r.body();
    Json j = body(r);
    std::vector<std::string> names;
    for (const Json& e : j["entries"]) names.push_back(e["name"]);
    // The checks below index into this order: entry 0 is `adir`, 1 is `ro` and 3 is `a.txt`, the
    // first file. A new entry here shifts those numbers.
    EXPECT_EQ(names, (std::vector<std::string>{"adir", "ro", "Zdir", "a.txt", "B.txt", "c.txt"}));
    EXPECT_EQ(j["writable"], true);
    EXPECT_EQ(test::keys_of(j["entries"][0]), (std::vector<std::string>{"name", "type", "size", "mtime", "writable"}));
    EXPECT_EQ(j["entries"][1]["writable"], false);
    EXPECT_EQ(j["entries"][3]["size"], 5);
    // In a listing a file has no `writable` member at all, while `stat` on the same file below
    // gives the member as null. A client has to cope with both forms.
    EXPECT_FALSE(j["entries"][3].contains("writable"));
    // The bound fixes the unit as milliseconds. A present-day time in seconds is about 1.7 billion
    // and would fall far short of 1.6 trillion.
    EXPECT_GT(j["entries"][3]["mtime"].get<uint64_t>(), 1'600'000'000'000ull);

    Json file = body(get("stat", "path=a.txt"));
    EXPECT_EQ(file["type"], "file");
    EXPECT_TRUE(file["writable"].is_null());
    EXPECT_EQ(body(get("stat", "path=ro"))["writable"], false);
    fs::permissions(root / "ro", fs::perms::owner_all);
    EXPECT_EQ(get("list", "path=a.txt").result_int(), 500u);  // not a folder
}

TEST_F(Files, ReadsWholeFilesAndOneRange) {
    test::write_file(root / "ten.md", "0123456789");
    test::write_file(root / "empty.bin", "");
    fs::create_directories(root / "dir");
    // A range that cannot be used is ignored and the whole file sent with a 200; there is no 416.
    // That holds for a reversed range, a list of ranges, a start at or past the end, and `Bytes`
    // with a capital. Usable ranges are clamped to ten bytes: `-3` starts at 10 - 3 = 7, `-30`
    // starts at 0, and `3-100` ends at 9.
    struct Case {
        std::string file;
        std::string range;
        unsigned status;
        std::string body;
        std::string content_range;
    } cases[] = {
        {"ten.md", "bytes=-3", 206, "789", "bytes 7-9/10"},
        {"ten.md", "bytes=-30", 206, "0123456789", "bytes 0-9/10"},
        {"ten.md", "bytes=2-4", 206, "234", "bytes 2-4/10"},
        {"ten.md", "bytes=8-", 206, "89", "bytes 8-9/10"},
        {"ten.md", "bytes=3-100", 206, "3456789", "bytes 3-9/10"},
        {"ten.md", "bytes=5-2", 200, "0123456789", ""},
        {"ten.md", "bytes=0-1,3-4", 200, "0123456789", ""},
        {"ten.md", "bytes=x-2", 200, "0123456789", ""},
        {"ten.md", "bytes=10-", 200, "0123456789", ""},
        {"ten.md", "Bytes=1-2", 200, "0123456789", ""},
        {"empty.bin", "bytes=0-", 200, "", ""},
    };
    for (const Case& c : cases) {
        Response r = call({http::verb::get, "read", "path=" + c.file, "", {{"range", c.range}}});
        EXPECT_EQ(r.result_int(), c.status) << c.range;
        EXPECT_EQ(r.body(), c.body) << c.range;
        // Beast gives an empty string for a header that is absent, so the empty `content_range` of
        // the 200 cases means the header was not sent.
        EXPECT_EQ(r[http::field::content_range], c.content_range) << c.range;
        EXPECT_EQ(r[http::field::content_length], std::to_string(c.body.size())) << c.range;
        // This is the size of the file, not of the piece sent: `bytes=2-4` has a content length of
        // 3 and an `x-file-size` of 10.
        EXPECT_EQ(r["x-file-size"], c.file == "ten.md" ? "10" : "0");
        EXPECT_EQ(r[http::field::accept_ranges], "bytes");
    }
    EXPECT_EQ(get("read", "path=ten.md")[http::field::content_type], "text/plain; charset=utf-8");
    EXPECT_EQ(get("read", "path=empty.bin")[http::field::content_type], "application/octet-stream");
    EXPECT_EQ(error(get("read", "path=dir")), "path is a directory");
}

TEST_F(Files, SealedReadsFrameEachChunkForItsOffset) {
    const std::string data = pattern(600'000);
    test::write_file(root / "big.bin", data);
    test::write_file(root / "empty.bin", "");
    // `length` is the plain size plus 33 for each frame: 4 for the length prefix and 29 that
    // sealing adds. The whole file takes three frames, so 600,000 + 3 * 33 = 600,099. The last
    // five bytes take one, so 5 + 33 = 38. An empty file still sends one frame, 33 bytes, whose
    // box proves that the end is real.
    struct Case {
        std::string path;
        std::string range;
        uint64_t start;
        std::string plain;
        size_t length;
    } cases[] = {
        {"big.bin", "", 0, data, 600'099},
        {"big.bin", "bytes=100-", 100, data.substr(100), 600'000 - 100 + 99},
        {"./big.bin", "bytes=-5", 599'995, data.substr(599'995), 38},
        {"empty.bin", "", 0, "", 33},
    };
    for (const Case& c : cases) {
        // An empty `range` header counts as no range. The path goes into the query and the key
        // exactly as written, so `./big.bin` checks that the context uses the requested text and
        // not a tidied path.
        Response r = call({http::verb::get, "read", "path=" + c.path, "", {{"range", c.range}, {"x-e2e-key", wrapped_key(c.path)}}});
        ASSERT_LT(r.result_int(), 300u) << r.body();
        EXPECT_EQ(r[http::field::content_length], std::to_string(c.length));
        ASSERT_EQ(r.body().size(), c.length);
        std::string plain;
        std::string_view rest = r.body();
        // Counts from the start of the file, not of the answer. For `bytes=100-` the first frame
        // is sealed for offset 100, and a count from 0 would fail to open it.
        uint64_t offset = c.start;
        while (!rest.empty()) {
            ASSERT_GE(rest.size(), 4u);
            const auto* b = reinterpret_cast<const uint8_t*>(rest.data());
            const size_t len = size_t(b[0]) | size_t(b[1]) << 8 | size_t(b[2]) << 16 | size_t(b[3]) << 24;
            // The flag is part of the context the box was sealed with, so it must be known before
            // opening. A frame is last when its length uses up what remains. If the answer had
            // been cut after an earlier frame, that frame would be taken for the last one here and
            // would not open.
            const bool last = rest.size() == 4 + len;
            auto opened = e2e_open(content_key, as_bytes(rest.substr(4, len)), fs_chunk_context("ws1", c.path, offset, last));
            ASSERT_TRUE(opened) << c.path << " at " << offset;
            plain.append(opened->begin(), opened->end());
            // Advances by the plain bytes, not by the frame's size, since contexts are bound to
            // positions in the file.
            offset += opened->size();
            rest.remove_prefix(4 + len);
        }
        EXPECT_EQ(plain, c.plain) << c.path;
    }
}

TEST_F(Files, ABadContentKeyFailsEveryOperation) {
    // The header is checked even for `list`, which reads no sealed content, so a bad key never
    // passes unnoticed. The character check comes ahead of the base64 check: the value with a
    // space fails both and gets the ASCII message. `QUJD` passes both and fails only at the
    // unwrapping.
    struct Case {
        std::string value;
        std::string error;
    } cases[] = {
        {"not-base64!", "X-E2e-Key is not valid base64"},
        {"QUJD RA==", "X-E2e-Key is not valid ASCII"},  // a space is not visible,
        {"QUJD", "could not unwrap the per-request content key"},
        {"\xc3\xa9", "X-E2e-Key is not valid ASCII"},
        {"QUJDRA", "X-E2e-Key is not valid base64"},  // padding is required
    };
    for (const Case& c : cases) {
        Response r = call({http::verb::get, "list", "", "", {{"x-e2e-key", c.value}}});
        EXPECT_EQ(r.result_int(), 400u) << c.value;
        EXPECT_EQ(error(r), c.error) << c.value;
    }
    // A key wrapped for another path does not open here.
    EXPECT_EQ(error(call({http::verb::get, "list", "path=.", "", {{"x-e2e-key", wrapped_key("other")}}})),
              "could not unwrap the per-request content key");
}

TEST_F(Files, ChangesNeedInteractAndNeverTouchTheRoot) {
    test::write_file(root / "f.txt", "x");
    for (const char* role : {"view", "guest"}) {
        // Only the first pair is spelled out: it fixes the element type, and the braced pairs
        // after it convert to that. The query carries both `path` and `to`, so one text serves all
        // four operations.
        for (auto [verb, word] : {std::pair{http::verb::post, "mkdir"}, {http::verb::post, "mv"},
                                  {http::verb::delete_, "rm"}, {http::verb::put, "write"}}) {
            Response r = call({verb, word, "path=f.txt&to=g.txt", "y", {}, role});
            EXPECT_EQ(r.result_int(), 403u) << word;
            EXPECT_EQ(error(r), "this capability is read-only") << word;
        }
        // The same roles may still read, so the 403 above comes from the kind of operation and not
        // from the role being unknown.
        EXPECT_EQ(call({http::verb::get, "read", "path=f.txt", "", {}, role}).body(), "x");
    }
    EXPECT_EQ(test::read_file(root / "f.txt"), "x");
    // Three spellings of the root: no path at all, `.` and `./`. The role here is the default
    // `interact`, so it is the root rule that refuses and not the role.
    for (const char* q : {"", "path=.", "path=./"}) {
        Response r = call({http::verb::delete_, "rm", q});
        EXPECT_EQ(error(r), "refusing to remove the root directory") << q;
    }
    // This names the machine's real `/` with recursion on, as `admin` in the host scope. Nothing
    // but the handler's refusal stands between the call and the file system, so the refusal must
    // come before any removal starts. Keep that in mind when changing the `rm` code and running
    // this test.
    Response host_root = call({http::verb::delete_, "rm", "path=/&recursive=1", "", {}, "admin", ""});
    EXPECT_EQ(error(host_root), "refusing to remove the root directory");
    EXPECT_TRUE(fs::exists(root / "f.txt"));
}

TEST_F(Files, RemovesAndMovesLinksThemselves) {
    fs::create_directories(root / "keep/inner");
    test::write_file(root / "keep/inner/data.txt", "precious");
    test::write_file(root / "target.txt", "t");
    fs::create_symlink(root / "keep", root / "dir-link");
    fs::create_symlink(root / "target.txt", root / "file-link");
    fs::create_symlink(tmp / "outside", root / "out-link");
    // Recursive rm of a link to a folder removes the link only.
    EXPECT_EQ(call({http::verb::delete_, "rm", "path=dir-link&recursive=1"}).result_int(), 200u);
    // `fs::exists` on a path follows links, so it would also be false for a link left dangling.
    // `symlink_status` looks at the name itself and shows that the link is really gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(root / "dir-link")));
    EXPECT_EQ(test::read_file(root / "keep/inner/data.txt"), "precious");
    // mv of a link moves the link; its target stays where it is.
    EXPECT_EQ(call({http::verb::post, "mv", "path=file-link&to=moved/link"}).result_int(), 200u);
    // The folder `moved` did not exist, so `mv` also creates the missing parents of its
    // destination.
    EXPECT_TRUE(fs::is_symlink(root / "moved/link"));
    EXPECT_EQ(test::read_file(root / "target.txt"), "t");
    // A link leading outside is still refused, and what it points to is untouched.
    EXPECT_EQ(error(call({http::verb::delete_, "rm", "path=out-link"})), "path escapes the session directory");
    EXPECT_EQ(error(call({http::verb::post, "mv", "path=out-link&to=x"})), "path escapes the session directory");
    EXPECT_TRUE(fs::is_symlink(root / "out-link"));
    // Folders: empty only without recursive.
    EXPECT_EQ(call({http::verb::delete_, "rm", "path=keep"}).result_int(), 500u);
    // Both `recursive=true` here and `recursive=1` above turn recursion on.
    EXPECT_EQ(call({http::verb::delete_, "rm", "path=keep&recursive=true"}).result_int(), 200u);
    EXPECT_FALSE(fs::exists(root / "keep"));
    Response missing = call({http::verb::delete_, "rm", "path=keep"});
    EXPECT_EQ(missing.result_int(), 404u);
    // mv replaces a file at the destination; a missing source is a 404 with its code.
    test::write_file(root / "a", "A");
    test::write_file(root / "b", "B");
    EXPECT_EQ(call({http::verb::post, "mv", "path=a&to=b"}).result_int(), 200u);
    // `b` held `B` before, so reading `A` shows that the old content was replaced.
    EXPECT_EQ(test::read_file(root / "b"), "A");
}

TEST_F(Files, ARelativeLinkMovesOnlyWhereItStillLeadsInside) {
    fs::create_directories(root / "d/e");
    test::write_file(root / "x", "inside");
    test::write_file(tmp / "x", "outside");
    // A relative link is read from the folder it lies in. From `d/e` the text climbs two levels to
    // the root and finds `root/x`, which holds `inside`. The file of the same name beside the root
    // holds `outside`, so the content read tells which one was reached.
    fs::create_symlink("../../x", root / "d/e/l");
    // From the top folder the same text leads out of the root: refused, the link stays put.
    for (const char* to : {"l", "d/l"}) {
        // The destination is judged by where the link would lead after the move. At `d/l` the text
        // climbs from `d` to the folder above the root and would find the outer `x`; at `l` it
        // climbs one level further still.
        Response r = call({http::verb::post, "mv", std::string("path=d/e/l&to=") + to});
        EXPECT_EQ(r.result_int(), 403u) << to;
        EXPECT_EQ(error(r), "path escapes the session directory") << to;
    }
    EXPECT_TRUE(fs::is_symlink(root / "d/e/l"));
    // Beside, or into a folder as deep, it still leads inside.
    fs::create_directories(root / "g/h");
    EXPECT_EQ(call({http::verb::post, "mv", "path=d/e/l&to=g/h/l"}).result_int(), 200u);
    EXPECT_EQ(call({http::verb::get, "read", "path=g/h/l"}).body(), "inside");
    // Puts the link back so that the folder move below carries it along inside `d/e`.
    EXPECT_EQ(call({http::verb::post, "mv", "path=g/h/l&to=d/e/l"}).result_int(), 200u);
    // A folder moved up re-aims the links inside it, but no path through them leads out.
    EXPECT_EQ(call({http::verb::post, "mv", "path=d/e&to=e"}).result_int(), 200u);
    // The folder is now `root/e`, from where `../../x` is the outer `x`. The move itself was
    // allowed, as the links inside a moved folder are not what is judged, so each later path
    // through the link has to be refused instead.
    for (auto [verb, word] : {std::pair{http::verb::get, "read"}, {http::verb::get, "stat"}, {http::verb::delete_, "rm"}}) {
        Response r = call({verb, word, "path=e/l"});
        EXPECT_EQ(r.result_int(), 403u) << word;
        EXPECT_EQ(error(r), "path escapes the session directory") << word;
    }
    EXPECT_EQ(test::read_file(tmp / "x"), "outside");
}

TEST_F(Files, OpensGoBeneathTheRootEvenAfterTheCheckPassed) {
    fs::create_directories(root / "mid");
    test::write_file(root / "mid/secret", "in");
    test::write_file(tmp / "outside/secret", "out");
    // The second member marks the host scope: false confines opens to the folder, true further
    // down lifts that.
    const FsRoot r{root, false};
    auto rootfd = fs_open_root(r);
    ASSERT_TRUE(rootfd);
    // The path passes here, while `mid` is still a real folder. The swap below makes that result
    // out of date, so the open must confine the path by itself and not lean on the earlier check.
    ASSERT_TRUE(fs_resolve_path(r, "mid/secret", false));
    // The middle folder is swapped for a link out after the check.
    fs::rename(root / "mid", root / "mid_old");
    fs::create_symlink(tmp / "outside", root / "mid");
    auto fd = fs_open_beneath(r, rootfd->get(), "mid/secret", O_RDONLY);
    ASSERT_FALSE(fd);
    EXPECT_EQ(fd.error().kind, PathErrorKind::escape);
    fs::remove(root / "mid");
    // The same escape with a relative target. `root/mid` lies in the root, so `../outside` is the
    // sibling folder. `fs::remove` above deleted the link only, so the folder and its file are
    // still there to be reached.
    fs::create_symlink("../outside", root / "mid");
    fd = fs_open_beneath(r, rootfd->get(), "mid/secret", O_RDONLY);
    ASSERT_FALSE(fd);
    EXPECT_EQ(fd.error().kind, PathErrorKind::escape);
    // A link with an absolute target inside the root is still followed.
    fs::remove(root / "mid");
    fs::create_symlink(root / "mid_old", root / "mid");
    // Here `mid` leads to `mid_old`, which is still in the root. An absolute target is therefore
    // judged by where it ends and is not refused for starting with a slash.
    EXPECT_TRUE(fs_open_beneath(r, rootfd->get(), "mid/secret", O_RDONLY));
    // The host's root confines nothing.
    const FsRoot host{"/", true};
    auto hostfd = fs_open_root(host);
    ASSERT_TRUE(hostfd);
    // `fs_relative` turns the absolute path into one that can be opened from the descriptor of
    // `/`. The file is the same one refused above under the session root.
    EXPECT_TRUE(fs_open_beneath(host, hostfd->get(), fs_relative(host, (tmp / "outside/secret").string()).value(), O_RDONLY));
}

// --- uploads -----------------------------------------------------------------------------------

TEST_F(Files, PlainUploadsGoThroughAPartNamedAfterTheWholeName) {
    // The suffix is added to the whole name and does not replace the extension. If it replaced it,
    // `report.txt` and `report.md` would share one part and mix their bytes.
    EXPECT_EQ(fs_part_path("/d/report.txt", std::nullopt), "/d/report.txt.tarnkit-part");
    EXPECT_EQ(fs_part_path("/d/report.md", std::nullopt), "/d/report.md.tarnkit-part");
    EXPECT_EQ(fs_part_path("/d/report.txt", "u1"), "/d/report.txt.u1.tarnkit-part");
    // Spaces, slashes, dots and underscores are dropped, so an id can add neither a folder nor a
    // `..` to the part's name. If nothing is left, there is no id and the upload uses the plain
    // part name. At most 64 characters stay, so ids that agree in those 64 share a part.
    EXPECT_EQ(fs_upload_id({{"upload", "a b/../c-1_"}}), "abc-1");
    EXPECT_EQ(fs_upload_id({{"upload", "/.."}}), std::nullopt);
    EXPECT_EQ(fs_upload_id({{"upload", std::string(80, 'x')}})->size(), 64u);

    // With neither `offset` nor `final`, one request starts the part and publishes it at once. It
    // also creates the missing folders `new/dir`.
    Response r = call({http::verb::put, "write", "path=new/dir/report.txt", "hello"});
    ASSERT_EQ(r.result_int(), 200u) << r.body();
    EXPECT_EQ(body(r), (Json{{"success", true}, {"written", 5}}));
    EXPECT_EQ(test::read_file(root / "new/dir/report.txt"), "hello");
    EXPECT_FALSE(fs::exists(root / "new/dir/report.txt.tarnkit-part"));
    // Two plain uploads of names that share a stem keep their bytes apart.
    EXPECT_EQ(call({http::verb::put, "write", "path=r.txt&final=0", "text"}).result_int(), 200u);
    EXPECT_EQ(call({http::verb::put, "write", "path=r.md&final=0", "markdown"}).result_int(), 200u);
    // An empty body can finish an upload: the part already holds the 4 bytes, offset 4 is its end,
    // and the total of 4 matches, so it is published. The part of `r.md` stays as it was.
    EXPECT_EQ(call({http::verb::put, "write", "path=r.txt&offset=4&final=1&total=4", ""}).result_int(), 200u);
    EXPECT_EQ(test::read_file(root / "r.txt"), "text");
    EXPECT_EQ(test::read_file(root / "r.md.tarnkit-part"), "markdown");
}

TEST_F(Files, PartedUploadsResumeAndPublishOnlyWhole) {
    const std::string q = "path=big.bin&upload=u1";
    // An upload that has not begun reports 0 bytes and is not an error, so a client can ask first
    // and start at whatever offset it is told.
    EXPECT_EQ(body(get("write-status", q))["bytes"], 0);
    Response first = call({http::verb::put, "write", q + "&offset=0&final=0", "aaaa"});
    EXPECT_EQ(body(first), (Json{{"success", true}, {"written", 4}, {"partial", true}}));
    EXPECT_EQ(body(get("write-status", q))["bytes"], 4);
    EXPECT_FALSE(fs::exists(root / "big.bin"));
    // Beyond the part's end: refused, nothing written.
    Response gap = call({http::verb::put, "write", q + "&offset=5", "x"});
    // The part holds bytes 0 to 3, so 4 is the furthest offset allowed. Writing at 5 would leave a
    // hole that a later total could not reveal.
    EXPECT_EQ(gap.result_int(), 409u);
    EXPECT_EQ(error(gap), "out of order: cannot write at offset 5, upload holds 4 bytes");
    // A final request with the wrong total keeps the part for another try.
    Response short_total = call({http::verb::put, "write", q + "&offset=4&final=1&total=9", "bbbb"});
    EXPECT_EQ(short_total.result_int(), 409u);
    EXPECT_EQ(error(short_total), "incomplete upload: assembled 8 of 9 bytes, not published");
    // The four new bytes were kept although the request failed, so the next one has to continue at
    // 8 and not send them again.
    EXPECT_EQ(test::read_file(root / "big.bin.u1.tarnkit-part"), "aaaabbbb");
    EXPECT_FALSE(fs::exists(root / "big.bin"));
    // A declared length that the body does not match fails, but a resumable request keeps its part.
    Response declared = call({http::verb::put, "write", q + "&offset=8&final=0&len=3", "cc"});
    EXPECT_EQ(error(declared), "short write at offset 8: declared 3 bytes, received 2");
    // The two bytes that did arrive stay in the part: 8 + 2 = 10. After a failure the client must
    // take its next offset from the part's length, not from what it declared.
    EXPECT_EQ(fs_part_len(root / "big.bin.u1.tarnkit-part"), 10u);
    // One byte at offset 10 makes 11, which matches the total, so the part becomes the file.
    // `final=true` works like `final=1`.
    Response done = call({http::verb::put, "write", q + "&offset=10&final=true&total=11", "d"});
    ASSERT_EQ(done.result_int(), 200u) << done.body();
    EXPECT_EQ(test::read_file(root / "big.bin"), "aaaabbbbccd");
    EXPECT_FALSE(fs::exists(root / "big.bin.u1.tarnkit-part"));
    // Not resumable: a failure removes the part.
    EXPECT_EQ(call({http::verb::put, "write", "path=x.bin&len=9", "abc"}).result_int(), 400u);
    // The request had no upload id, no offset and no `final=0`, so nothing could pick the part up
    // later. Neither the part nor the target may remain.
    EXPECT_FALSE(fs::exists(root / "x.bin.tarnkit-part"));
    EXPECT_FALSE(fs::exists(root / "x.bin"));
}

TEST_F(Files, APlantedLinkUnderThePartNameCarriesNothingOut) {
    // The root's part would sit beside the root, outside it.
    for (const char* q : {"", "path=.", "path=./", "offset=0&final=0"}) {
        Response r = call({http::verb::put, "write", q, "evil"});
        EXPECT_EQ(error(r), "path is a directory") << q;
    }
    EXPECT_EQ(body(get("write-status", "path=.&offset=0"))["bytes"], 0);
    // Counts what lies beside the root. A part for the root would be named `sess.tarnkit-part` in
    // this folder and would make the count three.
    EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(tmp.path()), {}).size(), 2u);  // sess, outside

    test::write_file(tmp / "outside/victim", "safe");
    fs::create_symlink(tmp / "outside/victim", root / "f.txt.tarnkit-part");
    Response r = call({http::verb::put, "write", "path=f.txt", "evil"});
    // The exact status is left open. What matters is that the upload does not succeed and that the
    // bytes behind the link stay as they were.
    EXPECT_NE(r.result_int(), 200u);
    EXPECT_EQ(test::read_file(tmp / "outside/victim"), "safe");
}

TEST_F(Files, PlantedLinksAndHardLinksAreNeverParts) {
    test::write_file(tmp / "outside/soft", "soft-safe");
    test::write_file(tmp / "outside/hard", "hard-safe");
    fs::create_symlink(tmp / "outside/soft", root / "s.bin.u1.tarnkit-part");
    // A hard link cannot be told from a regular file by its type, and it leads to the same content
    // as the name outside. Only its link count sets it apart, so a check that looks for symbolic
    // links alone would let this one through.
    fs::create_hard_link(tmp / "outside/hard", root / "h.bin.u1.tarnkit-part");
    for (const char* name : {"s.bin", "h.bin"}) {
        const std::string q = std::string("path=") + name + "&upload=u1";
        // Both files hold nine bytes, yet the status is 0. A status of 9 would invite a client to
        // append to a file that is not its own part.
        EXPECT_EQ(body(get("write-status", q))["bytes"], 0) << name;
        // Neither a fresh part nor a resumed one writes, truncates or publishes what the name holds.
        for (const std::string& more : {std::string("&offset=0&final=0"), std::string(""), std::string("&offset=4")}) {
            Response r = call({http::verb::put, "write", q + more, "evil"});
            EXPECT_NE(r.result_int(), 200u) << name << more;
        }
        EXPECT_FALSE(fs::exists(fs::symlink_status(root / name))) << name;
    }
    EXPECT_EQ(test::read_file(tmp / "outside/soft"), "soft-safe");
    EXPECT_EQ(test::read_file(tmp / "outside/hard"), "hard-safe");
    // Still two names, so the handler did not clear its way by removing the planted one.
    EXPECT_EQ(fs::hard_link_count(tmp / "outside/hard"), 2u);
    EXPECT_EQ(fs_part_len(root / "s.bin.u1.tarnkit-part"), 0u);
    // A link under the target's own name is written through when it leads inside, refused when
    // it leads out, and replaced when it leads nowhere.
    fs::create_directories(root / "real");
    test::write_file(root / "real/t.txt", "old");
    fs::create_symlink("real/t.txt", root / "in-link");
    fs::create_symlink(tmp / "outside/soft", root / "out-link");
    fs::create_symlink("gone", root / "dangling");
    EXPECT_EQ(call({http::verb::put, "write", "path=in-link&upload=k&offset=0&final=0", "ne"}).result_int(), 200u);
    EXPECT_EQ(body(get("write-status", "path=in-link&upload=k"))["bytes"], 2);
    // The part lies beside the file the link leads to and carries that file's name, so publishing
    // replaces `real/t.txt` and leaves `in-link` a link. A part named after the link would end up
    // replacing the link.
    EXPECT_TRUE(fs::exists(root / "real/t.txt.k.tarnkit-part"));
    EXPECT_EQ(call({http::verb::put, "write", "path=in-link&upload=k&offset=2&final=1", "w"}).result_int(), 200u);
    EXPECT_EQ(test::read_file(root / "real/t.txt"), "new");
    EXPECT_TRUE(fs::is_symlink(root / "in-link"));
    EXPECT_EQ(error(call({http::verb::put, "write", "path=out-link", "evil"})), "path escapes the session directory");
    EXPECT_EQ(error(get("write-status", "path=out-link")), "path escapes the session directory");
    EXPECT_EQ(call({http::verb::put, "write", "path=dangling", "here"}).result_int(), 200u);
    EXPECT_EQ(test::read_file(root / "dangling"), "here");
    EXPECT_EQ(test::read_file(tmp / "outside/soft"), "soft-safe");
}

// A request whose body is fed by `pieces`, called in turn; the call after the last ends the body.
Response streamed(FamilyHandler& h, std::string query, std::vector<std::function<asio::awaitable<Result<std::string>>()>> pieces) {
    // Fills the payload as `call` does for session `s1`, but leaves the request's body empty and
    // hands the bytes over through `ctx.streams`. Tests can thus run code between two reads of one
    // upload.
    Request req(http::verb::put, "/x", 11);
    RouteCtx ctx;
    ctx.payload.wid = "ws1";
    ctx.payload.role = "interact";
    ctx.payload.scope.kind = ScopeKind::session;
    ctx.payload.scope.session = "s1";
    ctx.rest = "write";
    ctx.query = std::move(query);
    ctx.streams = std::make_shared<BodyStreams>();
    // The counter and the steps are shared so that copies of the reader go on from the same place.
    // `steps` also keeps the closures alive: a coroutine made from a capturing lambda uses the
    // lambda's captures while it runs.
    auto next = std::make_shared<size_t>(0);
    auto steps = std::make_shared<decltype(pieces)>(std::move(pieces));
    ctx.streams->read_body = [next, steps]() -> asio::awaitable<Result<std::string>> {
        // An empty string marks the end of the body, and since the counter does not move here,
        // further reads give the same answer. A piece must therefore not be empty itself, or it
        // would pass for the end.
        if (*next == steps->size()) co_return std::string();
        co_return co_await (*steps)[(*next)++]();
    };
    return test::run(h(req, ctx));
}

TEST_F(Files, AStaleRequestNeverRemovesOrPublishesANewerPart) {
    auto text = [](std::string t) {
        return [t]() -> asio::awaitable<Result<std::string>> { co_return t; };
    };
    // While the old request is mid-body a newer one starts the same part afresh.
    auto newer = [this]() -> asio::awaitable<Result<std::string>> {
        // `call` returns only once the newer request is complete, so the part is already replaced
        // when the old request gets its `+`. The order is fixed and does not depend on timing.
        Response r = call({http::verb::put, "write", "path=s.bin&offset=0&final=0", "newer"});
        EXPECT_EQ(r.result_int(), 200u) << r.body();
        co_return std::string("+");
    };
    auto broken = []() -> asio::awaitable<Result<std::string>> { co_return fail("connection reset"); };
    // Its failure would remove the part (it is not resumable), its success would publish it.
    Response failed = streamed(handler, "path=s.bin", {text("old"), newer, broken});
    EXPECT_EQ(failed.result_int(), 400u);
    EXPECT_EQ(test::read_file(root / "s.bin.tarnkit-part"), "newer");
    // The old request received `old` and `+`, 4 bytes, so its total is right and cannot be the
    // reason for the refusal. What stops it is that the name now holds another part. Measuring the
    // file under that name would give 5 and a different error.
    Response stale = streamed(handler, "path=s.bin&total=4", {text("old"), newer});
    EXPECT_EQ(stale.result_int(), 409u) << stale.body();
    EXPECT_EQ(error(stale), "the upload's part was replaced by a newer request, not published");
    EXPECT_EQ(test::read_file(root / "s.bin.tarnkit-part"), "newer");
    EXPECT_FALSE(fs::exists(root / "s.bin"));
    // The total counts what this request's own part holds.
    Response whole = streamed(handler, "path=t.bin&total=6", {text("abc"), text("def")});
    EXPECT_EQ(whole.result_int(), 200u) << whole.body();
    EXPECT_EQ(test::read_file(root / "t.bin"), "abcdef");
}

TEST_F(Files, AFolderSwappedForALinkMidUploadKeepsTheBytesInside) {
    fs::create_directories(root / "a");
    auto swap = [this]() -> asio::awaitable<Result<std::string>> {
        // This runs while the handler is reading the body, after it has found the folder. The name
        // `a` now leads outside, but a folder already open stays the same folder under its new
        // name `a_old`.
        fs::rename(root / "a", root / "a_old");
        fs::create_symlink(tmp / "outside", root / "a");
        co_return std::string("payload");
    };
    Response r = streamed(handler, "path=a/f.txt", {swap});
    EXPECT_EQ(r.result_int(), 200u) << r.body();
    EXPECT_EQ(test::read_file(root / "a_old/f.txt"), "payload");
    // Both names are checked, because looking the path up again for either the part or the
    // published file would put the bytes here.
    EXPECT_FALSE(fs::exists(tmp / "outside/f.txt"));
    EXPECT_FALSE(fs::exists(tmp / "outside/f.txt.tarnkit-part"));
}

TEST_F(Files, SealedUploadsOpenEveryFrameForItsOffset) {
    const std::string path = "up/sealed.bin";
    // The path, offset and flag given here must equal what the handler works out for itself, or
    // the box will not open. The offset counts plain bytes in the file, as it does for sealed
    // reads.
    auto seal = [&](std::string_view plain, uint64_t offset, bool last) {
        auto box = e2e_seal(content_key, as_bytes(plain), fs_chunk_context("ws1", path, offset, last));
        EXPECT_TRUE(box);
        return frame_of(*box);
    };
    // Exactly one chunk, because a frame that is not the last must be full. The first case in the
    // table below shows a shorter one being refused.
    const std::string full = pattern(kFsChunk);
    const std::map<std::string, std::string> hdr = {{"x-e2e-key", wrapped_key(path)}};
    // Two frames of one request, the first a whole chunk at the request's offset.
    std::string body = seal(full, 0, false) + seal("0123456789", kFsChunk, true);
    Response r = call({http::verb::put, "write", "path=" + path, body, hdr});
    ASSERT_EQ(r.result_int(), 200u) << r.body();
    // `Files::body` is qualified because the local string `body` hides the fixture's function.
    // `written` counts plain bytes, without the prefixes and what sealing adds.
    EXPECT_EQ(Files::body(r)["written"], kFsChunk + 10);
    EXPECT_EQ(test::read_file(root / path), full + "0123456789");
    // A continuation request: its stream starts at its offset and its own last frame is marked.
    const std::string q = "path=" + path + "&upload=s&offset=";
    // `last` and `final` are separate things: `last` marks the end of this request's stream,
    // `final` the end of the whole file. This request ends its stream but not the file, so it has
    // a last frame together with `final=0`.
    EXPECT_EQ(call({http::verb::put, "write", q + "0&final=0", seal("abc", 0, true), hdr}).result_int(), 200u);
    EXPECT_EQ(call({http::verb::put, "write", q + "3&final=1&total=6", seal("def", 3, true), hdr}).result_int(), 200u);
    EXPECT_EQ(test::read_file(root / path), "abcdef");

    // An unmarked last frame is refused, which is how a body cut between two frames is noticed; an
    // empty body fails for the same reason. The lengths 0 and 0x00040049 = 262,217 are refused
    // from the prefix alone, without waiting for the bytes. That prefix is built with an explicit
    // size of 4 because the literal contains NULs.
    struct Case {
        std::string name;
        std::string body;
        std::string error;
    } cases[] = {
        {"short first frame", seal("abc", 0, false) + seal("d", kFsChunk, true),
         "encrypted upload body rejected: e2e decryption failed (wrong key, wrong context, or tampered payload)"},
        {"wrong offset", seal(full, 0, false) + seal("d", 1, true),
         "encrypted upload was truncated or malformed: e2e decryption failed (wrong key, wrong context, or tampered "
         "payload)"},
        {"last not marked", seal("abc", 0, false),
         "encrypted upload was truncated or malformed: e2e decryption failed (wrong key, wrong context, or tampered "
         "payload)"},
        {"empty", "", "encrypted upload was truncated or malformed: envelope too short (0 bytes)"},
        {"cut frame", seal("abc", 0, true).substr(0, 20), "encrypted upload was truncated or malformed: envelope too short (20 bytes)"},
        {"zero length", std::string(4, '\0') + "junk", "encrypted upload body rejected: envelope too short (0 bytes)"},
        {"huge length", std::string("\x49\x00\x04\x00", 4), "encrypted upload body rejected: envelope too short (262217 bytes)"},
    };
    for (const Case& c : cases) {
        Response bad = call({http::verb::put, "write", "path=" + path, c.body, hdr});
        EXPECT_EQ(bad.result_int(), 400u) << c.name;
        EXPECT_EQ(error(bad), c.error) << c.name;
        EXPECT_FALSE(fs::exists(root / "up/sealed.bin.tarnkit-part")) << c.name;
        // The file published earlier must survive each refusal unchanged, and with no part left
        // behind the cases do not affect one another.
        EXPECT_EQ(test::read_file(root / path), "abcdef") << c.name;
    }
}

// --- the connection: which bodies are streamed to the route ------------------------------------

// One request over a fresh connection to a served state; the answer's body.
std::string over_the_wire(std::shared_ptr<const LocalApiState> st, http::verb verb, std::string target, std::string body,
                          std::optional<std::string> header_token = {}) {
    // The closure is a temporary that lives until the end of the full expression, and so for the
    // whole of `test::run`. The coroutine can therefore use the function's parameters by
    // reference.
    return test::run([&]() -> asio::awaitable<std::string> {
        auto ex = co_await asio::this_coro::executor;
        // Port 0 lets the system pick a free port, so runs side by side do not clash. The acceptor
        // is already listening once built, so the connect below can complete before `async_accept`
        // is called.
        asio::ip::tcp::acceptor acc(ex, {asio::ip::make_address("127.0.0.1"), 0});
        auto server = std::make_shared<asio::ip::tcp::socket>(ex);
        asio::ip::tcp::socket client(ex);
        co_await client.async_connect(acc.local_endpoint(), asio::use_awaitable);
        co_await acc.async_accept(*server, asio::use_awaitable);
        // The connection runs detached on the same executor as the client, so both take turns
        // while one side waits. It gets a shared pointer to its socket because nothing here waits
        // for it to finish.
        asio::co_spawn(ex, local_api_connection(server, st), asio::detached);
        Request req(verb, target, 11);
        if (header_token) req.set("x-tarn-token", *header_token);
        req.set(http::field::connection, "close");
        req.body() = std::move(body);
        // Sets the content length from the body, so it must come after the body is in place.
        // Without it the server would not know that a body follows.
        req.prepare_payload();
        co_await http::async_write(client, req, asio::use_awaitable);
        beast::flat_buffer buf;
        Response res;
        co_await http::async_read(client, buf, res, asio::use_awaitable);
        co_return res.body();
    }());
}

TEST(FilesConnection, OnlyUploadsAreStreamedAndOnlyRoutesThatReadABodyGetOne) {
    const Bytes key(32, 7);
    auto st = std::make_shared<LocalApiState>();
    // The state checks tokens with the key that `cap_token_mint` uses below. With different keys
    // the file requests would not reach the `fs` stub.
    st->key = key;
    // This stub and the next answer with what they were given, so the tests can read from the
    // answer which route was chosen and which body it saw.
    st->channel = [](const Request& req, std::string ch, std::string page,
                     std::shared_ptr<BodyStreams>) -> asio::awaitable<Response> {
        co_return local_api_json_reply(Json{{"c", ch + "|" + page + "|" + req.body()}});
    };
    st->fs = [](const Request& req, const RouteCtx& ctx) -> asio::awaitable<Response> {
        const bool streamed = ctx.streams && ctx.streams->read_body;
        // Starts from the buffered body and then adds the streamed pieces. A body delivered both
        // ways would come out as `upup` and fail the comparison.
        std::string got = req.body();
        // `streamed` does not change inside the loop: it decides whether the loop runs at all. The
        // loop ends at the empty piece that closes the body, or at an error.
        while (streamed) {
            auto piece = co_await ctx.streams->read_body();
            if (!piece || piece->empty()) break;
            got += *piece;
        }
        co_return local_api_json_reply(Json{{"fs", ctx.rest + "|" + got}, {"streamed", streamed}});
    };
    Payload p;
    p.wid = "ws1";
    p.role = "interact";
    p.exp = 4'000'000'000;
    p.scope.kind = ScopeKind::session;
    p.scope.session = "s1";
    const std::string token = cap_token_mint(key, p);
    // A channel named like the file family still gets its page's body; a page that is no channel
    // route gets none.
    EXPECT_EQ(Json::parse(over_the_wire(st, http::verb::put, "/c/fs/view", "to the channel")),
              (Json{{"c", "fs|view|to the channel"}}));
    // Only the page differs from the call above, `write` in place of `view`, and the body is gone.
    // The name `fs` in a channel path must not bring in the rules of the file family either.
    EXPECT_EQ(Json::parse(over_the_wire(st, http::verb::put, "/c/fs/write", "to the channel")),
              (Json{{"c", "fs|write|"}}));
    EXPECT_EQ(Json::parse(over_the_wire(st, http::verb::put, "/" + token + "/fs/write?path=x", "up")),
              (Json{{"fs", "write|up"}, {"streamed", true}}));
    // The token may come as the first part of the path or in the `x-tarn-token` header. Both ways
    // must lead to the same route with the same streaming.
    EXPECT_EQ(Json::parse(over_the_wire(st, http::verb::put, "/fs/write", "up", token)),
              (Json{{"fs", "write|up"}, {"streamed", true}}));
    // `mv` takes its arguments from the query, so the route gets neither a stream nor a buffered
    // body, although the client did send one.
    EXPECT_EQ(Json::parse(over_the_wire(st, http::verb::post, "/" + token + "/fs/mv", "unread")),
              (Json{{"fs", "mv|"}, {"streamed", false}}));
}

}  // namespace
}  // namespace tarn::localapi
