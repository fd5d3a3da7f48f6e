// Served directories: the directory HTTP answers (hostile paths above all), the gate in front of
// them, a live listener, the mount rows and the saved list, and the tunnel record.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "daemon/serve/http.hpp"
#include "daemon/serve/mounts.hpp"
#include "support/testing.hpp"
#include "tunnel/io.hpp"
#include "tunnel/mount.hpp"

namespace tarn::daemon {
namespace {

using test::TempDir;
namespace fs = std::filesystem;

// Has the shape that new_link_token is held to below, 22 lower-case hex digits. Tests use it both
// as the mount's token and as the first segment of the request path.
const std::string kToken = "0123456789abcdef012345";

// A served tree in "site" with a sibling "outside", so that a link out of the tree has a real file
// to reach and a refusal can't be mistaken for a missing target. The member tmp must stay declared
// before dir, whose initializer uses it.
struct Site {
    TempDir tmp;
    fs::path dir = tmp / "site";
    Site() {
        fs::create_directories(dir / "a");
        fs::create_directories(tmp / "outside");
        test::write_file(dir / "index.html", "<h1>hi</h1>");
        test::write_file(dir / "a" / "b.txt", "bee");
        // The plus sign must stay a plus: decoding the path as form data would look for "x y.txt"
        // instead.
        test::write_file(dir / "x+y.txt", "plus");
        test::write_file(dir / "IMG.PNG", "png");
        // A name that merely ends in two dots is not a parent segment. It catches a check that
        // searches for ".." anywhere in the path.
        test::write_file(dir / "a..", "dots");
        test::write_file(tmp / "outside" / "secret", "secret");
        fs::create_symlink("/etc/passwd", dir / "out");
        fs::create_symlink(tmp / "outside", dir / "dirout");
        // A relative link target is resolved from the link's own folder, so this one stays in the
        // tree and must be served, unlike the two links above.
        fs::create_symlink("a/b.txt", dir / "inside");
        ::mkfifo((dir / "fifo").c_str(), 0600);
    }
    // Without an argument the mount needs kToken in the path; std::nullopt gives a public one. The
    // directory is handed over as a path, which lets tests swap what lies there after the mount is
    // made.
    StaticMount mount(std::optional<std::string> token = kToken) const {
        return StaticMount{dir.string(), std::move(token), tunnel::gate_config_link_default()};
    }
};

// Gives the bytes a client would get, whether the answer carries text or an open file. Reading at
// offset 0 with pread leaves the descriptor's own position alone, and a file shorter than the
// announced size fails the check.
std::string body_of(StaticAnswer& a) {
    if (!a.is_file()) return a.body;
    std::string s(a.size, '\0');
    EXPECT_EQ(::pread(a.file.get(), s.data(), s.size(), 0), ssize_t(s.size()));
    return s;
}

// The refusals fall into two kinds. A parent segment or a NUL byte gets 403, while a wrong token,
// a link out of the tree, a folder without an index and a fifo all get the same 404 as a missing
// file.
TEST(StaticAnswer, PathsResolveInsideTheTreeOnly) {
    Site site;
    const StaticMount m = site.mount();
    struct Case {
        std::string target;
        std::string status;
        std::string body;  // for 200: the file's bytes
    };
    const std::string t = "/" + kToken;
    // Escapes are decoded before the path is judged: "/a/..%2f..%2fx" becomes "/a/../../x" and is
    // forbidden. "%2Fetc%2Fpasswd" has no parent segment, so it is only looked up under the tree
    // and not found. The query is cut off first, which is why "?x=../../y" does no harm, and "%zz"
    // is no valid escape and names nothing.
    const Case cases[] = {
        {"/", "404 Not Found", "not found"},
        {"/index.html", "404 Not Found", "not found"},
        {t + "x/", "404 Not Found", "not found"},
        {t + "/", "200 OK", "<h1>hi</h1>"},
        {t, "200 OK", "<h1>hi</h1>"},
        {t + "/a/b.txt?x=../../y", "200 OK", "bee"},
        {t + "/x+y.txt", "200 OK", "plus"},
        {t + "/a..", "200 OK", "dots"},
        {t + "/inside", "200 OK", "bee"},
        {t + "/%61/b.txt", "200 OK", "bee"},
        {t + "/../x", "403 Forbidden", "forbidden"},
        {t + "/%2e%2e/x", "403 Forbidden", "forbidden"},
        {t + "/%2E%2E/x", "403 Forbidden", "forbidden"},
        {t + "/a/..%2f..%2fx", "403 Forbidden", "forbidden"},
        {t + "/a%00.txt", "403 Forbidden", "forbidden"},
        {t + "/%2Fetc%2Fpasswd", "404 Not Found", "not found"},
        {t + "/out", "404 Not Found", "not found"},
        {t + "/dirout/secret", "404 Not Found", "not found"},
        {t + "/a/", "404 Not Found", "not found"},
        {t + "/fifo", "404 Not Found", "not found"},
        {t + "/missing", "404 Not Found", "not found"},
        {t + "/%zz", "404 Not Found", "not found"},
    };
    for (const Case& c : cases) {
        // A fresh answer for each case, all from one mount, so no case may depend on what an
        // earlier one left behind.
        StaticAnswer a = static_answer(m, "GET " + c.target + " HTTP/1.1\r\nHost: x\r\n\r\n");
        EXPECT_EQ(a.status, c.status) << c.target;
        EXPECT_EQ(body_of(a), c.body) << c.target;
    }
}

TEST(StaticAnswer, MethodsTypesAndAPublicMount) {
    Site site;
    const StaticMount open = site.mount(std::nullopt);
    EXPECT_EQ(static_answer(open, "POST / HTTP/1.0\r\n\r\n").status, "405 Method Not Allowed");
    EXPECT_EQ(static_answer(open, "POST / HTTP/1.0\r\n\r\n").body, "method not allowed");
    EXPECT_EQ(static_answer(open, "").status, "405 Method Not Allowed");  // closed before a request line
    // For HEAD the answer still holds the file, since the type and length in the head come from
    // it; leaving out the body is up to the sender.
    StaticAnswer root = static_answer(open, "HEAD / HTTP/1.0\r\n\r\n");
    ASSERT_TRUE(root.is_file());
    EXPECT_EQ(root.content_type, "text/html; charset=utf-8");
    EXPECT_EQ(static_answer(open, "GET /IMG.PNG HTTP/1.0\r\n\r\n").content_type, "image/png");
    // Only the last extension counts: "archive.tar.gz" is looked up as "gz", which has no type of
    // its own here. The lookup ignores case, as "app.MJS" and "IMG.PNG" show.
    EXPECT_EQ(static_content_type("/x/archive.tar.gz"), "application/octet-stream");
    EXPECT_EQ(static_content_type("/x/README"), "application/octet-stream");
    EXPECT_EQ(static_content_type("/x/app.MJS"), "text/javascript; charset=utf-8");
    const std::string head = static_answer_head(root);
    // The length 11 is that of "<h1>hi</h1>": 4 + 2 + 5 bytes.
    EXPECT_EQ(head, "HTTP/1.0 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 11\r\n"
                    "Referrer-Policy: no-referrer\r\nX-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\n");
}

// The open directory is reused between requests: a directory replaced under the mount's path,
// removed or turned into a link must be noticed on the next request.
TEST(StaticAnswer, TheDirectoryIsFollowedWhenReplacedRemovedOrLinked) {
    Site site;
    // The same mount object must serve every request of this test, because a new one would have no
    // earlier open directory to go stale.
    const StaticMount m = site.mount();
    auto get = [&](const std::string& path) {
        StaticAnswer a = static_answer(m, "GET /" + kToken + path + " HTTP/1.0\r\n\r\n");
        return std::pair{a.status, body_of(a)};
    };
    using R = std::pair<std::string, std::string>;
    EXPECT_EQ(get("/a/b.txt"), R("200 OK", "bee"));
    // A rename keeps the directory itself alive, so a descriptor opened before would still reach
    // the old tree and answer "bee" instead of "new bee".
    fs::rename(site.dir, site.tmp / "old");
    fs::create_directories(site.dir / "a");
    test::write_file(site.dir / "a" / "b.txt", "new bee");
    EXPECT_EQ(get("/a/b.txt"), R("200 OK", "new bee"));
    fs::remove_all(site.dir);
    // A missing root is told apart from a missing file: 503 here, where a file absent from an
    // existing tree gives 404.
    EXPECT_EQ(get("/a/b.txt").first, "503 Service Unavailable");
    // The mount's path is now itself a link. A link at the root is followed, although links inside
    // the tree may not lead out of it.
    fs::create_directory_symlink(site.tmp / "old", site.dir);
    EXPECT_EQ(get("/a/b.txt"), R("200 OK", "bee"));
    // Links inside the tree still lead where they point, typed by the name they lead to.
    fs::create_directory_symlink("a", site.tmp / "old" / "alias");
    fs::create_symlink("index.html", site.tmp / "old" / "page.txt");
    EXPECT_EQ(get("/alias/b.txt"), R("200 OK", "bee"));
    StaticAnswer page = static_answer(m, "GET /" + kToken + "/page.txt HTTP/1.0\r\n\r\n");
    EXPECT_EQ(page.content_type, "text/html; charset=utf-8");
    // The parent segments are refused as written, before it matters where "alias" leads.
    EXPECT_EQ(get("/alias/../../outside/secret").first, "403 Forbidden");
}

TEST(StaticAnswer, AMissingDirectoryIsNamedWith503) {
    Site site;
    fs::remove_all(site.dir);
    // Both a public root and a tokened file path are tried: the root's absence has to be reported
    // whichever file is asked for.
    for (const auto& [m, target] : {std::pair{site.mount(std::nullopt), std::string("/")},
                                    std::pair{site.mount(), "/" + kToken + "/a/b.txt"}}) {
        StaticAnswer a = static_answer(m, "GET " + target + " HTTP/1.0\r\n\r\n");
        EXPECT_EQ(a.status, "503 Service Unavailable");
        // The directory stands on an indented line of its own, with the system's error text on the
        // next.
        EXPECT_NE(a.body.find("  " + site.dir.string() + "\n(No such file or directory)"), std::string::npos) << a.body;
    }
}

// The gate returns nothing when the request may pass, and otherwise the complete HTTP reply to
// send. That is why success is checked with EXPECT_FALSE.
TEST(RequestGate, RefusesWholeAndTrustsOnlyTheEdgeHeaders) {
    tunnel::GateConfig ws{"workspace", "ws-1", std::nullopt};
    auto anon = request_gate_check(ws, "HEAD / HTTP/1.0\r\n\r\n");
    ASSERT_TRUE(anon);
    EXPECT_TRUE(anon->starts_with("HTTP/1.0 401 Unauthorized\r\n")) << *anon;
    EXPECT_NE(anon->find("Cache-Control: no-store\r\n"), std::string::npos);
    const size_t split = anon->find("\r\n\r\n");
    // Skips the four bytes of the blank line, so that the announced length is compared with
    // exactly the bytes that follow the head.
    const std::string body = anon->substr(split + 4);
    EXPECT_FALSE(body.empty());  // the body goes out also for HEAD
    EXPECT_NE(anon->find(fmt::format("Content-Length: {}\r\n", body.size())), std::string::npos);
    // Header names match in any case. Both a user and the mount's own workspace are needed: no
    // user gives 401 above, a user from another workspace gives 403 below.
    EXPECT_FALSE(request_gate_check(ws, "GET / HTTP/1.0\r\nX-Tarnkit-User: u\r\nx-tarnkit-workspace: ws-1\r\n\r\n"));
    auto other = request_gate_check(ws, "GET / HTTP/1.0\r\nx-tarnkit-user: u\r\nx-tarnkit-workspace: ws-2\r\n\r\n");
    ASSERT_TRUE(other);
    EXPECT_TRUE(other->starts_with("HTTP/1.0 403 Forbidden\r\n"));
    // Headers after the blank line are body bytes, not headers.
    EXPECT_TRUE(request_gate_check(ws, "GET / HTTP/1.0\r\n\r\nx-tarnkit-user: u\r\nx-tarnkit-workspace: ws-1\r\n"));
    tunnel::GateConfig people{"Alice@Example.com, u-bob", "", std::nullopt};
    EXPECT_FALSE(request_gate_check(people, "GET / HTTP/1.0\r\nx-tarnkit-user: u-x\r\nx-tarnkit-email: "
                                            "alice@example.com\r\n\r\n"));
    // Link access asks for no identity headers at this gate; the token in the path is checked by
    // static_answer.
    EXPECT_FALSE(request_gate_check(tunnel::GateConfig{"link", "", std::nullopt}, "GET / HTTP/1.0\r\n\r\n"));
}

// One request on a plain blocking socket; the whole answer until the server closes.
std::string round_trip(uint16_t port, const std::string& request) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::write(fd, request.data(), request.size()), ssize_t(request.size()));
    std::string out;
    char buf[65536];
    // Ends at the server's close, so a server that kept the connection open would hang the test. A
    // read error ends it too and shows up as a short answer.
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
    ::close(fd);
    return out;
}

TEST(StaticServer, ServesFilesAndManyConnectionsAtOnce) {
    Site site;
    // Over 3 MiB and not a round size, so that the body needs many writes and the last one is
    // partial.
    std::string big(3 * 1024 * 1024 + 7, '\0');
    // The pattern repeats every 251 bytes, a prime, so a block sent from the wrong power-of-two
    // offset differs: a shift of 65536 bytes moves the pattern by 25 places.
    for (size_t i = 0; i < big.size(); ++i) big[i] = char(i * 31 % 251);
    test::write_file(site.dir / "big.bin", big);
    // Port 0 lets the kernel pick a free one, which is then read back from the listener.
    auto listener = loopback_listener(0);
    ASSERT_TRUE(listener) << listener.error().message;
    const uint16_t port = (*listener)->local_endpoint().port();
    auto task = static_server_spawn(*listener, site.mount());

    std::vector<std::thread> threads;
    // Counted across 16 threads, hence atomic; it is read only after all of them are joined.
    std::atomic<int> good{0};
    for (int i = 0; i < 16; ++i)
        threads.emplace_back([&, i] {
            const std::string got = round_trip(port, fmt::format("GET /{}/big.bin HTTP/1.0\r\nX-N: {}\r\n\r\n", kToken, i));
            const size_t split = got.find("\r\n\r\n");
            if (split != std::string::npos && got.substr(split + 4) == big &&
                got.find(fmt::format("Content-Length: {}\r\n", big.size())) != std::string::npos)
                ++good;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(good.load(), 16);
    // The lanes each listen on the port; nobody else is let in beside them.
    EXPECT_FALSE(loopback_listener(port));
    // Content-Length is 3 for "bee", yet the answer must end at the blank line: HEAD gets the
    // length without the bytes.
    const std::string head = round_trip(port, "HEAD /" + kToken + "/a/b.txt HTTP/1.0\r\n\r\n");
    EXPECT_TRUE(head.starts_with("HTTP/1.0 200 OK\r\n"));
    EXPECT_TRUE(head.ends_with("Content-Length: 3\r\nReferrer-Policy: no-referrer\r\nX-Content-Type-Options: "
                               "nosniff\r\nConnection: close\r\n\r\n"))
        << head;
    // The path lacks the token, but the answer is 405 and not 404: the method is judged before the
    // token.
    EXPECT_TRUE(round_trip(port, "POST / HTTP/1.0\r\n\r\n").ends_with("\r\n\r\nmethod not allowed"));
    // Stopping is not immediate, so the test polls for the end instead of checking once.
    task->abort();
    EXPECT_TRUE(test::wait_until([&] { return task->done(); }));
    // Every thread that accepted on the port has let go of it: a mount added anew can bind it.
    EXPECT_TRUE(test::wait_until([&] { return bool(loopback_listener(port)); }));
}

ServeMount sample_mount() {
    ServeMount m;
    m.name = "docs";
    m.directory = "/srv/docs";
    m.access = "link";
    m.link_token = kToken;
    m.port = 4242;
    m.added_at = 17;
    return m;
}

// The row is compared member by member in order, then changed into a tunnelled process mount to
// see which derived members follow.
TEST(MountRow, MembersInOrderWithAndWithoutATunnel) {
    ServeMount m = sample_mount();
    Json row = mount_row_json(m);
    EXPECT_EQ(test::keys_of(row), (std::vector<std::string>{"name", "directory", "sessionId", "ownerEmail", "access",
                                                            "workspace", "linkToken", "url", "localUrl", "public",
                                                            "tunnel", "port", "addedAt", "kind", "process"}));
    EXPECT_EQ(row["url"], "http://127.0.0.1:4242/" + kToken + "/");
    EXPECT_EQ(row["localUrl"], row["url"]);
    EXPECT_EQ(row["public"], false);
    EXPECT_EQ(row["kind"], "static");
    // With a tunnel, url takes the public address while localUrl keeps the loopback one. With the
    // token gone, neither carries a token segment any more.
    m.tunnel = tunnel::MountTunnel{"tl-0000000000000000000001", "ws://e/connect", "http://e", "tok"};
    m.link_token.reset();
    m.process = test::J(R"({"command": "x", "env": {"SECRET": "s"}})");
    row = mount_row_json(m);
    EXPECT_EQ(row["url"], "http://e/");
    EXPECT_EQ(row["localUrl"], "http://127.0.0.1:4242/");
    EXPECT_EQ(row["public"], true);
    EXPECT_EQ(row["kind"], "process");
    EXPECT_EQ(test::keys_of(row["tunnel"]), (std::vector<std::string>{"tunnelId", "connectUrl", "publicUrl", "token"}));
    Json redacted = mount_row_redacted(m);
    // The addresses go as well as the token, because for a link mount they contain it, as the
    // first url above shows. Environment values are masked but their names stay.
    for (const char* k : {"linkToken", "directory", "url", "localUrl", "tunnel"}) EXPECT_FALSE(redacted.contains(k));
    EXPECT_EQ(redacted["process"]["env"]["SECRET"], "***");
    // Read back: what is derived is not read, the rest round-trips.
    auto back = mount_from_json(row);
    ASSERT_TRUE(back);
    EXPECT_EQ(mount_row_json(*back), row);
}

TEST(MountRow, ReadingBackAppliesDefaultsAndDropsBrokenParts) {
    EXPECT_FALSE(mount_from_json(test::J(R"({"name": "a"})")));
    EXPECT_FALSE(mount_from_json(test::J(R"({"directory": "/x"})")));
    // A wrong type costs only the part it is in: the numeric linkToken is treated as absent and
    // the numeric publicUrl drops the whole tunnel, while the mount itself is still read.
    auto m = mount_from_json(test::J(R"({"name": "a", "directory": "/x", "linkToken": 5,
                                         "tunnel": {"tunnelId": "t", "connectUrl": "c", "publicUrl": 1, "token": "k"}})"));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->access, "link");
    EXPECT_EQ(m->port, 0);
    EXPECT_FALSE(m->link_token);
    EXPECT_FALSE(m->tunnel);
    EXPECT_FALSE(tunnel::mount_tunnel_parse(test::J(R"({"tunnelId": "t", "connectUrl": "c", "publicUrl": "p"})")));
    // A parked tunnel may have all its strings empty; the plain parse above refuses a record that
    // merely lacks its token.
    auto parked = tunnel::mount_tunnel_parse_parked(
        test::J(R"({"tunnelId": "", "connectUrl": "", "publicUrl": "", "token": "", "parked": true})"));
    ASSERT_TRUE(parked);
    EXPECT_TRUE(parked->parked);
}

TEST(MountTunnel, IdsGatesAndClientSettings) {
    EXPECT_TRUE(tunnel::is_tunnel_id("tl-0123456789abcdef012345"));
    // In turn: upper-case digits, 21 digits, a mount name, 23 digits and a foreign prefix.
    for (const char* bad : {"tl-0123456789ABCDEF012345", "tl-0123456789abcdef01234", "docs", "tl-0123456789abcdef0123456",
                            "xx-0123456789abcdef012345"})
        EXPECT_FALSE(tunnel::is_tunnel_id(bad)) << bad;
    // Spaces around the word are ignored, and an empty word counts as public.
    EXPECT_FALSE(tunnel::mount_access_word_gated(" public "));
    EXPECT_FALSE(tunnel::mount_access_word_gated(""));
    EXPECT_TRUE(tunnel::mount_access_word_gated("workspace"));
    EXPECT_TRUE(tunnel::mount_access_word_gated("owner"));
    EXPECT_TRUE(tunnel::mount_access_word_gated("a@x.org,u-1"));
    tunnel::MountTunnel t{"tl-1", "ws://edge/connect", "http://edge", "tok"};
    auto c = tunnel::mount_tunnel_config(t, 8123, std::string("docs"));
    EXPECT_EQ(c.url, "ws://edge/connect");
    EXPECT_EQ(c.token, "tok");
    EXPECT_EQ(c.local_addr, "127.0.0.1:8123");
    EXPECT_EQ(c.base_path, "/docs");
    EXPECT_EQ(c.gate.access, "link");
    EXPECT_FALSE(tunnel::mount_tunnel_config(t, 1, std::nullopt).base_path);
}

TEST(ServeTable, TheSavedListIsReplacedWholeUnderConcurrentChanges) {
    TempDir tmp;
    const fs::path file = tmp / "state" / "serve-mounts.json";
    ServeTable table(file);
    std::vector<std::thread> threads;
    // Four threads adding 25 distinct names each make the 100 rows expected below.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i) {
                ServeMount m = sample_mount();
                m.name = fmt::format("m{}-{}", t, i);
                table.insert(ServeTable::Entry{m, nullptr, nullptr});
                table.persist();
                // Read while other threads may be saving, so a file rewritten in place could be
                // seen half written and fail to parse.
                auto text = test::read_file(file);
                EXPECT_TRUE(json_parse(text)) << text;
            }
        });
    for (auto& th : threads) th.join();
    auto doc = json_parse(test::read_file(file));
    ASSERT_TRUE(doc);
    // Also guards the order of saves: an older snapshot written last would lose rows that another
    // thread had already added.
    EXPECT_EQ((*doc)["mounts"].size(), 100u);
    // The list holds link tokens, so only the owner may read it.
    EXPECT_EQ(test::mode_of(file), 0600u);
    // The list is the sole entry in its folder, so no temporary file is left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);

    // Taking removes the entry and hands it over, so a second take of the same name finds nothing.
    EXPECT_TRUE(table.take("m0-0"));
    EXPECT_FALSE(table.take("m0-0"));
    EXPECT_EQ(serve_mounts_sorted(table).front()["name"], "m0-1");
    EXPECT_EQ((*mount_health_summary(table))["mountCount"], 99);
    EXPECT_FALSE(mount_health_summary(ServeTable(tmp / "other.json")));
}

TEST(ServeTable, RestoreSkipsWhatDoesNotReadAndKeepsTheFile) {
    TempDir tmp;
    const fs::path file = tmp / "serve-mounts.json";
    fs::create_directories(tmp / "site");
    // Three rows: one that can be served, one without a name, and a process whose port 0 is out of
    // range. The doubled braces are fmt's escape for single ones.
    const std::string text = fmt::format(
        R"({{"mounts": [{{"name": "good", "directory": "{}", "linkToken": "{}", "port": 0}},
                        {{"directory": "/x"}},
                        {{"name": "proc", "directory": "/x", "process": {{"command": "y", "port": 0}}}}]}})",
        (tmp / "site").string(), kToken);
    test::write_file(file, text);
    ServeTable table(file);
    test::run(serve_mounts_restore(table));
    auto rows = serve_mounts_sorted(table);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["name"], "good");
    EXPECT_EQ(rows[0]["access"], "link");
    // The saved port 0 is replaced by the one actually bound.
    EXPECT_NE(rows[0]["port"], 0);
    // The file must stay byte for byte the same: saving the restored table would erase the two
    // rows that were skipped.
    EXPECT_EQ(test::read_file(file), text);
    test::write_file(file, "{not json");
    ServeTable corrupt(file);
    test::run(serve_mounts_restore(corrupt));
    // A list that is not JSON yields an empty table, and the restore still completes.
    EXPECT_TRUE(serve_mounts_sorted(corrupt).empty());
}

TEST(LinkToken, TwentyTwoLowerHexDigitsEachTime) {
    const std::string a = new_link_token(), b = new_link_token();
    EXPECT_EQ(a.size(), 22u);
    // 22 hex digits carry 88 bits; upper-case digits would fail here.
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(a, b);
}

}  // namespace
}  // namespace tarn::daemon
