// `tarn scp`'s pieces: its words, where a copy lands, the checks on a download's output, the local
// write that never tears the destination, and the host scripts run here through /bin/sh exactly as
// a host would run them.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <map>
#include <memory>

#include <fmt/format.h>

#include "base/digest.hpp"
#include "base/encoding.hpp"
#include "support/testing.hpp"
#include "workspace/scp.hpp"

namespace tarn::workspace {
namespace {

using namespace tarn::test;

ProcessResult scp_sh(const std::string& script, const std::filesystem::path& cwd = {}) {
    return run_process({"/bin/sh", "-c", script}, {}, cwd);
}

TEST(Scp, WordsLeftToRight) {
    auto s = scp_words_scan({"-w", "ws-2", "--session", "-r", "a", "--force", "box:/b"});
    EXPECT_EQ(s.workspace, "ws-2");
    EXPECT_EQ(s.session, "-r");  // a consumed value is never a flag
    EXPECT_TRUE(s.force);
    EXPECT_FALSE(s.recursive);
    EXPECT_EQ(s.positional, (std::vector<std::string>{"a", "box:/b"}));

    // A value flag as the last word is positional; any other dash word is too.
    EXPECT_EQ(scp_words_scan({"a", "-w"}).positional, (std::vector<std::string>{"a", "-w"}));
    EXPECT_EQ(scp_words_scan({"-x", "b"}).positional, (std::vector<std::string>{"-x", "b"}));
    EXPECT_TRUE(scp_words_scan({"a", "--recursive", "--help"}).recursive);
    EXPECT_TRUE(scp_words_scan({"a", "-h", "-r"}).help);
}

TEST(Scp, WhereACopyLands) {
    struct Case {
        std::string_view local, remote, want;
    };
    for (const Case& c : std::vector<Case>{
             {"./a.bin", "", "a.bin"},
             {"./a.bin", "/tmp/x/", "/tmp/x/a.bin"},
             {"./a.bin", "/tmp/x", "/tmp/x"},
             {"./", "/tmp/", "/tmp/upload"},
             {"..", "/tmp/", "/tmp/upload"},
         })
        EXPECT_EQ(scp_upload_target(c.local, c.remote), c.want) << c.local << " " << c.remote;

    TempDir dir;
    const auto d = dir.path().string();
    EXPECT_EQ(scp_download_target(d, "/etc/hosts"), dir / "hosts");
    EXPECT_EQ(scp_download_target(d + "/new/", "/a/b.txt"), std::filesystem::path(d + "/new/") / "b.txt");
    EXPECT_EQ(scp_download_target(d + "/out.bin", "/a/b.txt"), dir / "out.bin");
    EXPECT_EQ(scp_download_target(d, "/"), dir / "download");
    EXPECT_EQ(scp_download_target(d, "/tmp/.."), dir / "download");
    EXPECT_EQ(scp_download_target(d, "/tmp/x/."), dir / "x");
}

TEST(Scp, DownloadOutputIsCheckedBeforeAnythingIsWritten) {
    const std::string data = "hello\n";
    const std::string b64 = base64_encode(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), 6));
    const std::string sha = sha256_lower_hex(data);
    std::string upper = sha;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

    // The host's base64 wraps its lines, and a digest tool may print upper case.
    auto good = scp_download_verify(" " + upper + " \n" + b64.substr(0, 3) + "\n" + b64.substr(3) + "\n", "box:/f");
    ASSERT_TRUE(good) << good.error().message;
    EXPECT_EQ(*good, data);

    struct Case {
        std::string output, message;
    };
    for (const Case& c : std::vector<Case>{
             {sha, "download: the remote sent no checksum line"},
             {"openssl: \"not\" found\tat all, and this line is long\n" + b64,
              "download: expected a sha256 on the first line, got \"openssl: \\\"not\\\" found\\tat all, and this li\" — "
              "the remote has no sha256sum, shasum or openssl, so this copy cannot be verified"},
             {sha + "\n*notbase64*", "remote sent output that is not base64 (invalid base64 text) — is the path a "
                                     "regular file?"},
             {std::string(64, '0') + "\n" + b64, "box:/f did NOT arrive intact — remote sha256 000000000000, received " +
                                                      sha.substr(0, 12) + ". Nothing was written."},
         }) {
        auto r = scp_download_verify(c.output, "box:/f");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, c.message);
    }
}

TEST(Scp, ADownloadDecodesPieceByPieceAsItArrives) {
    std::string data(200000, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 % 251);
    std::string b64 = base64_encode(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size() - 1));
    const std::string output = sha256_lower_hex(data.substr(0, data.size() - 1)) + "\n" + b64 + "\n";
    // However the pieces fall (inside the digest line, inside a group), the bytes come out whole and
    // reach the sink in blocks, not at the end.
    for (size_t piece : {size_t(1), size_t(3), size_t(4097), output.size()}) {
        std::string got;
        size_t blocks = 0;
        ScpDownloadDecoder d([&](std::string_view b) {
            got += b;
            ++blocks;
            return true;
        });
        for (size_t at = 0; at < output.size(); at += piece) d.feed(std::string_view(output).substr(at, piece));
        auto r = d.finish("box:/f");
        ASSERT_TRUE(r) << piece << ": " << r.error().message;
        EXPECT_EQ(got, data.substr(0, data.size() - 1)) << piece;
        EXPECT_GT(blocks, 1u) << piece;
    }
    // Fill in the middle is no base64, however it is cut; a sink that stops ends the decoding.
    const std::string sha = sha256_lower_hex("ab");
    for (const std::string& body : {std::string("YWI=YWI=\n"), std::string("YWI=\nYQ\n")}) {
        auto r = scp_download_verify(sha + "\n" + body, "box:/f");
        ASSERT_FALSE(r) << body;
        EXPECT_NE(r.error().message.find("not base64"), std::string::npos);
    }
    ScpDownloadDecoder stopping([](std::string_view) { return false; });
    stopping.feed(output);
    EXPECT_TRUE(stopping.stopped());
    EXPECT_FALSE(stopping.finish("box:/f"));
}

TEST(Scp, TheDownloadScriptRunsNothingAPathCarries) {
    TempDir dir;
    const std::string data(70000, 'x');
    write_file(dir / "f b'c", data);

    auto r = scp_sh(scp_download_script((dir / "f b'c").string()));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    auto got = scp_download_verify(r.out, "box:f");
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, data);

    // Quotes, backquotes and $( in a path are printed, not run; the message names it as typed.
    const std::string hostile = (dir / "a\"b`touch q1`$(touch q2)").string();
    r = scp_sh(scp_download_script(hostile), dir.path());
    EXPECT_EQ(r.exit_code, 66);
    EXPECT_EQ(r.err, "tarn scp: no such file: " + hostile + "\n");
    EXPECT_FALSE(std::filesystem::exists(dir / "q1"));
    EXPECT_FALSE(std::filesystem::exists(dir / "q2"));
}

std::string enc(const std::string& s) {
    return base64_encode(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

// A host with perl, or one without (a PATH holding every other tool the scripts call).
struct Host {
    TempDir bin;
    std::map<std::string, std::optional<std::string>> env;
    bool perl = true;
};
std::unique_ptr<Host> plain_host() {
    auto plain = std::make_unique<Host>();
    for (const char* tool : {"base64", "sha256sum", "cut", "mkdir", "rmdir", "dirname", "rm", "mv", "ls", "id", "stat",
                             "chmod", "chown", "readlink"})
        std::filesystem::create_symlink(std::filesystem::path("/usr/bin") / tool, plain->bin / tool);
    plain->env["PATH"] = plain->bin.path().string();
    plain->perl = false;
    return plain;
}
ProcessResult on(const Host& h, const std::string& script, const std::filesystem::path& cwd = {}) {
    return run_process({"/bin/sh", "-c", script}, h.env, cwd);
}

// The three roads an upload takes: the shell's where no other account can change the way (on a
// host with perl and on one without), and perl's writer in a folder every account may change.
struct Road {
    std::string name;
    std::unique_ptr<Host> host;
    bool shared;  // the folder uploaded into is a 0777 one
    bool shell() const { return !shared; }
};
std::vector<Road> roads() {
    std::vector<Road> r;
    r.push_back({"shell, perl there", std::make_unique<Host>(), false});
    r.push_back({"shell, no perl", plain_host(), false});
    r.push_back({"perl, shared folder", std::make_unique<Host>(), true});
    return r;
}
// The folder a road uploads into, below `dir`.
std::filesystem::path folder_of(const Road& road, const TempDir& dir) {
    std::filesystem::path f = dir / "in";
    std::filesystem::create_directories(f);
    if (road.shared) ::chmod(f.c_str(), 0777);
    return f;
}

// One upload's commands on a host: the first chunk (checked to answer on the road expected), then
// chunks, the final command and the clean-up.
struct Upload {
    const Host* host;
    ScpPart part;
    std::filesystem::path cwd;

    static Upload start(const Road& road, const std::string& final_path, const std::string& name,
                        const std::string& data, const std::filesystem::path& cwd = {}) {
        return start_on(*road.host, road.shell(), final_path, name, data, cwd);
    }
    static Upload start_on(const Host& host, bool shell, const std::string& final_path, const std::string& name,
                           const std::string& data, const std::filesystem::path& cwd = {}) {
        const std::string token = *scp_new_token();
        auto r = on(host, scp_first_chunk_command(final_path, name, token, enc(data)), cwd);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        auto part = scp_first_chunk_answer(r.out, final_path, name, token);
        EXPECT_TRUE(part) << r.out;
        if (part) {
            EXPECT_EQ(part->id == "sh", shell) << part->id;
        }
        return Upload{&host, part.value_or(ScpPart{final_path, "", token, ""}), cwd};
    }
    ProcessResult add(uint64_t at, const std::string& data) const {
        return on(*host, scp_chunk_command(part, at, enc(data)), cwd);
    }
    ProcessResult fin(const std::string& whole) const {
        return on(*host, scp_final_command(part, whole.size(), sha256_lower_hex(whole)), cwd);
    }
    ProcessResult drop() const { return on(*host, scp_cleanup_command(part), cwd); }
    std::filesystem::path part_folder() const {
        return std::filesystem::path(part.final_path).parent_path() / part.part_leaf;
    }
};

bool no_part_left(const std::filesystem::path& folder) {
    for (const auto& e : std::filesystem::directory_iterator(folder))
        if (e.path().filename().string().ends_with(".tarn-part")) return false;
    return true;
}

TEST(Scp, UploadCommandsLandTheFileOnlyWhenItsDigestMatches) {
    for (const Road& road : roads()) {
        SCOPED_TRACE(road.name);
        TempDir dir;
        const auto in = folder_of(road, dir);
        const std::string final_path = (in / "sub dir/o'k.bin").string();
        const std::string a = "first chunk ", b = "second";
        Upload up = Upload::start(road, final_path, "a.bin", a);
        EXPECT_EQ(up.part.final_path, final_path);  // not a directory: the path as typed
        ASSERT_EQ(up.add(a.size(), b).exit_code, 0);
        EXPECT_FALSE(std::filesystem::exists(final_path));
        EXPECT_EQ(read_file(up.part_folder() / up.part.token / "part"), a + b);
        EXPECT_EQ(mode_of(up.part_folder()), 0700u);  // no other account reaches what it holds

        // A wrong digest leaves the final name untouched and removes the part file and its folders.
        auto r = on(*road.host, scp_final_command(up.part, a.size() + b.size(), sha256_lower_hex("other")));
        EXPECT_EQ(r.exit_code, 65);
        EXPECT_NE(r.err.find("tarn scp: checksum mismatch — sent " + sha256_lower_hex("other")), std::string::npos);
        EXPECT_TRUE(no_part_left(in / "sub dir"));
        EXPECT_FALSE(std::filesystem::exists(final_path));
        // With the part file gone a later chunk does not make a new one.
        EXPECT_NE(up.add(a.size() + b.size(), b).exit_code, 0);
        EXPECT_TRUE(no_part_left(in / "sub dir"));

        up = Upload::start(road, final_path, "a.bin", a + b);
        r = up.fin(a + b);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(read_file(final_path), a + b);
        EXPECT_TRUE(no_part_left(in / "sub dir"));
    }
}

// Two uploads to one path: the later takes the part folder, the earlier is told so at its next
// command and never writes into the later's file, which lands whole.
TEST(Scp, TheLaterOfTwoUploadsToOnePathWins) {
    for (const Road& road : roads()) {
        SCOPED_TRACE(road.name);
        TempDir dir;
        const std::string final_path = (folder_of(road, dir) / "f").string();
        Upload first = Upload::start(road, final_path, "x", "one ");
        Upload later = Upload::start(road, final_path, "x", "two ");
        for (const auto& r : {first.add(4, "one"), first.fin("one one")}) {
            EXPECT_NE(r.exit_code, 0);
            EXPECT_NE(r.err.find("another upload to " + final_path + " took its part file"), std::string::npos) << r.err;
        }
        (void)first.drop();  // its clean-up leaves the later one's part alone
        ASSERT_EQ(later.add(4, "two").exit_code, 0);
        auto r = later.fin("two two");
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(read_file(final_path), "two two");
        EXPECT_TRUE(no_part_left(std::filesystem::path(final_path).parent_path()));
    }
}

TEST(Scp, AnUploadWritesOnlyThePathNamed) {
    for (const Road& road : roads()) {
        SCOPED_TRACE(road.name);
        TempDir dir;
        const auto in = folder_of(road, dir);
        std::filesystem::create_directory(in / "d");
        std::filesystem::create_directory_symlink(in / "d", in / "via");
        // A directory, or a link to one this account owns where no other account can swap it,
        // receives the file under its own name.
        for (const char* named : {"d", "via"}) {
            if (road.shared && named == std::string_view("via")) continue;
            const std::string final_path = (in / named).string();
            Upload up = Upload::start(road, final_path, "f.txt", "in d");
            ASSERT_EQ(up.part.final_path, final_path + "/f.txt");
            auto r = up.fin("in d");
            ASSERT_EQ(r.exit_code, 0) << r.err;
            EXPECT_EQ(read_file(in / "d" / "f.txt"), "in d");
            EXPECT_TRUE(std::filesystem::is_symlink(in / "via"));
            EXPECT_TRUE(no_part_left(in / "d"));
            std::filesystem::remove(in / "d" / "f.txt");
        }

        if (road.shared) {
            // A link where it could be swapped is not followed: the file replaces it.
            Upload up = Upload::start(road, (in / "via").string(), "f.txt", "no");
            ASSERT_EQ(up.part.final_path, (in / "via").string());
            ASSERT_EQ(up.fin("no").exit_code, 0);
            EXPECT_EQ(read_file(in / "via"), "no");
            EXPECT_FALSE(std::filesystem::exists(in / "d" / "f.txt"));
        }

        // A link at the part folder's name is replaced, never followed; its target is unchanged.
        std::filesystem::create_directory(dir / "theirs");
        write_file(dir / "theirs" / "keep", "theirs");
        const std::string final_path = (in / "out.bin").string();
        std::filesystem::create_directory_symlink(dir / "theirs", final_path + ".tarn-part");
        Upload up = Upload::start(road, final_path, "x", "mine");
        EXPECT_FALSE(std::filesystem::is_symlink(final_path + ".tarn-part"));
        if (road.shared) {
            // Where others can change the folder: the part folder moved away and a link to a
            // folder of theirs put in its place, holding the token's folder with a link at the
            // part file's name. Neither the chunk nor the final command writes through it or
            // moves what it holds into place.
            std::filesystem::rename(up.part_folder(), dir / "moved");
            std::filesystem::create_directory_symlink(dir / "theirs", up.part_folder());
            std::filesystem::create_directory(dir / "theirs" / up.part.token);
            std::filesystem::create_symlink(dir / "theirs" / "keep", dir / "theirs" / up.part.token / "part");
            EXPECT_NE(up.add(4, "more").exit_code, 0);
            EXPECT_NE(up.fin("theirs").exit_code, 0);
            EXPECT_EQ(read_file(dir / "theirs" / "keep"), "theirs");
            EXPECT_FALSE(std::filesystem::exists(final_path));
            std::filesystem::remove_all(dir / "theirs" / up.part.token);
            std::filesystem::remove(up.part_folder());
            std::filesystem::remove_all(dir / "moved");
        } else {
            ASSERT_EQ(up.fin("mine").exit_code, 0);
            EXPECT_EQ(read_file(final_path), "mine");
        }

        // What is at the part folder's name and is no leftover of an upload is left, and refused.
        std::filesystem::create_directories(final_path + ".tarn-part/notes");
        write_file(final_path + ".tarn-part/notes/todo", "mine");
        const std::string token = *scp_new_token();
        auto r = on(*road.host, scp_first_chunk_command(final_path, "x", token, enc("mine")));
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_NE(r.err.find("out.bin.tarn-part is in the way"), std::string::npos) << r.err;
        EXPECT_EQ(read_file(final_path + ".tarn-part/notes/todo"), "mine");
        std::filesystem::remove_all(final_path + ".tarn-part");
        if (::geteuid() == 0) {  // so is another account's link there
            std::filesystem::create_symlink(dir / "theirs", final_path + ".tarn-part");
            ASSERT_EQ(::lchown((final_path + ".tarn-part").c_str(), 65534, 65534), 0);
            r = on(*road.host, scp_first_chunk_command(final_path, "x", token, enc("mine")));
            EXPECT_EQ(r.exit_code, 1);
            EXPECT_NE(r.err.find("out.bin.tarn-part is in the way"), std::string::npos) << r.err;
            EXPECT_TRUE(std::filesystem::is_symlink(final_path + ".tarn-part"));
            std::filesystem::remove(final_path + ".tarn-part");
        }

        // A path that begins with '-' reaches every tool as ./-…
        write_file(in / "-n", "dash");
        r = on(*road.host, scp_download_script("-n"), in);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(*scp_download_verify(r.out, "box:-n"), "dash");
        up = Upload::start(road, "./-m", "a", "m", in);
        ASSERT_EQ(up.fin("m").exit_code, 0);
        EXPECT_EQ(read_file(in / "-m"), "m");
    }
    EXPECT_EQ(scp_upload_target("a", "-n"), "./-n");
    EXPECT_EQ(scp_upload_target("-a", ""), "./-a");
    EXPECT_EQ(scp_upload_target("a", "-d/"), "./-d/a");
}

// A link on the way is followed only when this account or root owns it and it lies in a folder no
// other account can change; any other is refused, naming it, on every road.
TEST(Scp, TheWayToTheFolderFollowsNoLinkAnotherAccountCouldSwap) {
    if (::geteuid() != 0) GTEST_SKIP() << "links of another account are made as root";
    for (const Road& road : roads()) {
        SCOPED_TRACE(road.name);
        TempDir dir;
        const auto in = folder_of(road, dir);
        std::filesystem::create_directory(dir / "elsewhere");
        // The other account's link, above the folder and as the folder itself.
        std::filesystem::create_directory_symlink(dir / "elsewhere", in / "sub");
        ASSERT_EQ(::lchown((in / "sub").c_str(), 65534, 65534), 0);
        for (const std::string& final_path : {(in / "sub" / "f").string(), (in / "sub" / "deeper" / "f").string()}) {
            const std::string token = *scp_new_token();
            auto r = on(*road.host, scp_first_chunk_command(final_path, "x", token, enc("secret")));
            EXPECT_EQ(r.exit_code, 1) << final_path;
            EXPECT_NE(r.err.find((in / "sub").string() + " is a link"), std::string::npos) << r.err;
            EXPECT_TRUE(std::filesystem::is_empty(dir / "elsewhere"));
        }
        // The same link as root's, in root's own folder, is followed (as /var/run is).
        ASSERT_EQ(::lchown((in / "sub").c_str(), 0, 0), 0);
        if (!road.shared) {
            Upload up = Upload::start(road, (in / "sub" / "f").string(), "x", "ok");
            ASSERT_EQ(up.fin("ok").exit_code, 0);
            EXPECT_EQ(read_file(dir / "elsewhere" / "f"), "ok");
        } else {
            // ...but not where another account could swap it.
            auto r = on(*road.host, scp_first_chunk_command((in / "sub" / "f").string(), "x", *scp_new_token(), enc("ok")));
            EXPECT_NE(r.err.find("is a link in a folder other accounts can change"), std::string::npos) << r.err;
        }
    }
}

// A folder swapped while an upload runs: the perl writer walks again at every command and goes on
// only in the folder it began in; the shell is never on a way another account could change.
TEST(Scp, PerlsWriterStaysInTheFolderItBeganIn) {
    Road road{"perl", std::make_unique<Host>(), true};
    TempDir dir;
    const auto in = folder_of(road, dir);
    std::filesystem::create_directory(in / "sub");
    std::filesystem::create_directory(dir / "other");
    Upload up = Upload::start(road, (in / "sub" / "f").string(), "x", "one");
    std::filesystem::rename(in / "sub", dir / "away");
    std::filesystem::create_directory(in / "sub");
    for (const auto& r : {up.add(3, "two"), up.fin("onetwo")}) {
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_NE(r.err.find("is no longer the one this upload began in"), std::string::npos) << r.err;
    }
    EXPECT_TRUE(std::filesystem::is_empty(in / "sub"));
}

// The replaced file gives the upload its mode (and, as root, its owner) before it is moved into
// place; a file of another account's in a folder no one else can change goes perl's road on a
// host with perl, and the shell's on one without.
// On perl's road another account may swap the part folder's name after the writer's checks (here
// while the digest is taken): the name becomes a folder whose token entry links to a folder that
// holds a file named part. The file moved into place is still the one the upload wrote, and the
// file elsewhere stays where it is.
TEST(Scp, ThePartFolderSwappedAfterTheChecksMovesNothingElse) {
    Host host;
    host.env["PATH"] = host.bin.path().string() + ":/usr/bin:/bin";
    TempDir dir;
    Road road{"perl, shared folder", nullptr, true};
    const auto in = folder_of(road, dir);
    std::filesystem::create_directory(dir / "elsewhere");
    write_file(dir / "elsewhere" / "part", "elsewhere");
    const std::string final_path = (in / "f").string();
    Upload up = Upload::start_on(host, false, final_path, "x", "sent");
    write_file(host.bin / "sha256sum", "#!/bin/sh\nmv -- \"$SWAP_PF\" \"$SWAP_PF.moved\" && mkdir -- \"$SWAP_PF\" && "
                                       "ln -s -- \"$SWAP_TO\" \"$SWAP_PF/$SWAP_K\"\nexec /usr/bin/sha256sum\n");
    ASSERT_EQ(::chmod((host.bin / "sha256sum").c_str(), 0755), 0);
    host.env["SWAP_PF"] = up.part_folder().string();
    host.env["SWAP_TO"] = (dir / "elsewhere").string();
    host.env["SWAP_K"] = up.part.token;
    auto r = up.fin("sent");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(read_file(final_path), "sent");
    EXPECT_EQ(read_file(dir / "elsewhere" / "part"), "elsewhere");
}

TEST(Scp, AnUploadKeepsTheModeAndOwnerOfWhatItReplaces) {
    const bool root = ::geteuid() == 0;
    for (const Road& road : roads()) {
        SCOPED_TRACE(road.name);
        TempDir dir;
        const auto in = folder_of(road, dir);
        for (const auto& [name, mode] : std::vector<std::pair<std::string, mode_t>>{{"key", 0600}, {"run.sh", 0750}}) {
            const std::filesystem::path target = in / name;
            write_file(target, "old");
            ASSERT_EQ(::chmod(target.c_str(), mode), 0);
            if (root) {
                ASSERT_EQ(::chown(target.c_str(), 4242, 4343), 0);
            }
            const bool perl_writes = road.shared || (root && road.host->perl);
            Upload up = Upload::start_on(*road.host, !perl_writes, target.string(), "x", "new");
            auto r = up.fin("new");
            ASSERT_EQ(r.exit_code, 0) << r.err;
            struct stat st {};
            ASSERT_EQ(::stat(target.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, mode) << name;
            if (root) {
                EXPECT_EQ(std::make_pair(st.st_uid, st.st_gid), std::make_pair(uid_t(4242), gid_t(4343)));
            }
            EXPECT_EQ(read_file(target), "new");
        }
    }
}

// Names that are not UTF-8 reach the host byte for byte; one past 255 bytes with the part suffix
// gets a short part folder name beside it.
TEST(Scp, AnyNameTheHostTakes) {
    const std::string odd = "caf\xe9 \x80\xff\n";
    const std::string long_name(250, 'l');
    EXPECT_EQ(scp_part_leaf("f"), "f.tarn-part");
    EXPECT_EQ(scp_part_leaf(std::string(245, 'x')).size(), 255u);
    EXPECT_EQ(scp_part_leaf(long_name), sha256_lower_hex(long_name).substr(0, 32) + ".tarn-part");
    for (const Road& road : roads()) {
        SCOPED_TRACE(road.name);
        TempDir dir;
        const auto in = folder_of(road, dir);
        for (const std::string& name : {odd, long_name}) {
            const std::string final_path = (in / name).string();
            Upload up = Upload::start(road, final_path, "x", "bytes");
            ASSERT_EQ(up.fin("bytes").exit_code, 0);
            EXPECT_EQ(read_file(final_path), "bytes");
            auto r = on(*road.host, scp_download_script(final_path));
            ASSERT_EQ(r.exit_code, 0) << r.err;
            EXPECT_EQ(*scp_download_verify(r.out, "box:f"), "bytes");
        }
        EXPECT_TRUE(no_part_left(in));
    }
}

// Without `mv -T` the last step could be made to move the file into a folder found at the target:
// such a host is refused at the first chunk, before anything else is sent.
// A host without perl whose `mv` fails, as `case` `refusal` says, and else moves.
std::unique_ptr<Host> host_whose_mv_refuses(std::string_view refusal) {
    auto host = plain_host();
    std::filesystem::remove(host->bin / "mv");
    write_file(host->bin / "mv", fmt::format("#!/bin/sh\ncase {} >&2; exit 1;; esac\nexec /usr/bin/mv \"$@\"\n", refusal));
    EXPECT_EQ(::chmod((host->bin / "mv").c_str(), 0755), 0);
    return host;
}

TEST(Scp, AHostWhoseMvCannotRefuseAFolderIsRefused) {
    auto host = host_whose_mv_refuses("$1 in -T) echo \"mv: invalid option -- 'T'\"");
    TempDir dir;
    auto r = on(*host, scp_first_chunk_command((dir / "f").string(), "x", *scp_new_token(), enc("data")));
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("mv cannot move a file without entering a folder at its target (no -T)"), std::string::npos)
        << r.err;
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// A last move the host refuses (a target that is a mount point says it is busy) fails the upload
// and takes its part file along, as perl's writer does.
TEST(Scp, AFailedLastMoveLeavesNoPartFile) {
    auto host = host_whose_mv_refuses("$4 in */f) echo \"mv: cannot move: Device or resource busy\"");
    TempDir dir;
    write_file(dir / "f", "old");
    Upload up = Upload::start_on(*host, true, (dir / "f").string(), "x", "new");
    EXPECT_EQ(up.fin("new").exit_code, 1);
    EXPECT_EQ(read_file(dir / "f"), "old");
    EXPECT_TRUE(no_part_left(dir.path()));
}

TEST(Scp, TheLocalWriteReplacesWholeAndKeepsTheMode) {
    TempDir dir;
    const auto target = dir / "out.bin";
    write_file(target, "old");
    ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
    ASSERT_TRUE(scp_write_replacing(target, "new bytes"));
    EXPECT_EQ(read_file(target), "new bytes");
    EXPECT_EQ(mode_of(target), 0640u);
    EXPECT_FALSE(std::filesystem::exists(dir / "out.bin.tarn-part"));

    // A link planted at the part name is not followed, and the destination keeps what it had.
    std::filesystem::create_symlink(dir / "elsewhere", dir / "out.bin.tarn-part");
    auto r = scp_write_replacing(target, "evil");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message.rfind("cannot write " + target.string() + ": ", 0), 0u) << r.error().message;
    EXPECT_EQ(read_file(target), "new bytes");
    EXPECT_FALSE(std::filesystem::exists(dir / "elsewhere"));

    // A part file of ours left by a killed copy is replaced; another user's is never written into.
    std::filesystem::remove(dir / "out.bin.tarn-part");
    write_file(dir / "out.bin.tarn-part", "torn");
    ASSERT_TRUE(scp_write_replacing(target, "again"));
    EXPECT_EQ(read_file(target), "again");
    if (::geteuid() == 0) {
        write_file(dir / "out.bin.tarn-part", "theirs");
        ASSERT_EQ(::chown((dir / "out.bin.tarn-part").c_str(), 65534, 65534), 0);
        r = scp_write_replacing(target, "secret");
        ASSERT_FALSE(r);
        EXPECT_EQ(read_file(dir / "out.bin.tarn-part"), "theirs");
        EXPECT_EQ(read_file(target), "again");
    }

    r = scp_write_replacing(dir / "no-such-dir" / "f", "x");
    ASSERT_FALSE(r);
    EXPECT_FALSE(std::filesystem::exists(dir / "no-such-dir"));
}

// In a folder another account can write, the names beside the target are theirs to rename and
// plant: the part folder is moved aside mid-copy and a copy of its layout holding their bytes put in
// its place (the token even known). The file moved into place is still the one written, and the part
// file is never in reach of another account. A killed copy's leftover is cleared by the next one.
TEST(Scp, TheLocalWriteMovesTheFileItWroteWhateverIsSwappedBesideIt) {
    TempDir dir;
    const auto target = dir / "out.bin";
    write_file(target, "old");
    auto file = ScpPartFile::open(target);
    ASSERT_TRUE(file) << file.error().message;
    for (const auto& e : std::vector<std::filesystem::directory_entry>(
             std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator())) {
        const auto name = e.path().filename();
        if (name == "out.bin") continue;
        const auto moved = dir / (name.string() + ".moved");
        std::filesystem::rename(e.path(), moved);
        if (std::filesystem::is_directory(moved)) {
            EXPECT_EQ(mode_of(moved), 0700u);
            std::filesystem::create_directory(e.path());
            for (const auto& t : std::filesystem::directory_iterator(moved)) {
                EXPECT_EQ(mode_of(t.path()), 0700u);
                std::filesystem::create_directory(e.path() / t.path().filename());
                write_file(e.path() / t.path().filename() / "part", "decoy");
            }
        } else {
            write_file(e.path(), "decoy");
        }
    }
    ASSERT_TRUE((*file)->write("the bytes sent"));
    ASSERT_TRUE((*file)->commit());
    file->reset();
    EXPECT_EQ(read_file(target), "the bytes sent");
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path())) {
        if (e.is_regular_file() && e.path() != target) {
            EXPECT_EQ(read_file(e.path()), "decoy") << e.path();
        }
    }

    // A copy killed mid-write leaves its part folder; the next copy clears it and leaves nothing.
    TempDir again;
    const auto out = again / "f";
    std::filesystem::create_directories(again / "f.tarn-part" / "0123");
    ASSERT_EQ(::chmod((again / "f.tarn-part").c_str(), 0700), 0);
    write_file(again / "f.tarn-part" / "0123" / "part", "torn");
    ASSERT_TRUE(scp_write_replacing(out, "whole"));
    EXPECT_EQ(read_file(out), "whole");
    EXPECT_FALSE(std::filesystem::exists(again / "f.tarn-part"));
}

}  // namespace
}  // namespace tarn::workspace
