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

// The upload scripts as a host with perl runs them (the part file's identity is checked) and as
// one without (a PATH holding every other tool they call), in that order.
struct Host {
    TempDir bin;
    std::map<std::string, std::optional<std::string>> env;
    bool perl = true;
};
std::vector<std::unique_ptr<Host>> upload_hosts() {
    std::vector<std::unique_ptr<Host>> hosts;
    hosts.push_back(std::make_unique<Host>());
    auto plain = std::make_unique<Host>();
    for (const char* tool : {"base64", "sha256sum", "cut", "mkdir", "dirname", "rm", "mv", "ls", "id", "stat", "chmod",
                             "chown"})
        std::filesystem::create_symlink(std::filesystem::path("/usr/bin") / tool, plain->bin / tool);
    plain->env["PATH"] = plain->bin.path().string();
    plain->perl = false;
    hosts.push_back(std::move(plain));
    return hosts;
}
ProcessResult on(const Host& h, const std::string& script, const std::filesystem::path& cwd = {}) {
    return run_process({"/bin/sh", "-c", script}, h.env, cwd);
}
// The first chunk run on `h`, and the part it answered (no id when it failed).
ScpPart first_chunk(const Host& h, const std::string& final_path, const std::string& name, const std::string& data,
                    const std::filesystem::path& cwd = {}) {
    auto r = on(h, scp_first_chunk_command(final_path, name, enc(data)), cwd);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    auto part = scp_first_chunk_answer(r.out, final_path, name);
    EXPECT_TRUE(part) << r.out;
    if (part) {
        EXPECT_EQ(part->id == "sh", !h.perl) << part->id;
    }
    return part.value_or(ScpPart{final_path, ""});
}

TEST(Scp, UploadCommandsLandTheFileOnlyWhenItsDigestMatches) {
    for (const auto& h : upload_hosts()) {
        SCOPED_TRACE(h->perl ? "perl" : "shell");
        TempDir dir;
        const std::string final_path = (dir / "sub dir/o'k.bin").string();
        const std::string part_path = final_path + ".tarn-part";
        const std::string a = "first chunk ", b = "second";
        ScpPart part = first_chunk(*h, final_path, "a.bin", a);
        EXPECT_EQ(part.final_path, final_path);  // not a directory: the path as typed
        ASSERT_EQ(on(*h, scp_chunk_command(part, a.size(), enc(b))).exit_code, 0);
        EXPECT_FALSE(std::filesystem::exists(final_path));
        EXPECT_EQ(read_file(part_path), a + b);

        // A wrong digest leaves the final name untouched and removes the part file.
        auto r = on(*h, scp_final_command(part, a.size() + b.size(), sha256_lower_hex("other")));
        EXPECT_EQ(r.exit_code, 65);
        EXPECT_NE(r.err.find("tarn scp: checksum mismatch — sent " + sha256_lower_hex("other")), std::string::npos);
        EXPECT_FALSE(std::filesystem::exists(part_path));
        EXPECT_FALSE(std::filesystem::exists(final_path));
        // With the part file gone a later chunk does not make a new one.
        EXPECT_NE(on(*h, scp_chunk_command(part, a.size() + b.size(), enc(b))).exit_code, 0);
        EXPECT_FALSE(std::filesystem::exists(part_path));

        part = first_chunk(*h, final_path, "a.bin", a + b);
        r = on(*h, scp_final_command(part, a.size() + b.size(), sha256_lower_hex(a + b)));
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(read_file(final_path), a + b);
        EXPECT_FALSE(std::filesystem::exists(part_path));
    }
}

TEST(Scp, AnUploadWritesOnlyThePathNamed) {
    for (const auto& h : upload_hosts()) {
        SCOPED_TRACE(h->perl ? "perl" : "shell");
        TempDir dir;
        std::filesystem::create_directory(dir / "d");
        std::filesystem::create_directory_symlink(dir / "d", dir / "via");
        // A directory, or a link to one, receives the file under its own name.
        for (const char* named : {"d", "via"}) {
            const std::string final_path = (dir / named).string();
            ScpPart part = first_chunk(*h, final_path, "f.txt", "in d");
            ASSERT_EQ(part.final_path, final_path + "/f.txt");
            auto r = on(*h, scp_final_command(part, 4, sha256_lower_hex("in d")));
            ASSERT_EQ(r.exit_code, 0) << r.err;
            EXPECT_EQ(read_file(dir / "d" / "f.txt"), "in d");
            EXPECT_TRUE(std::filesystem::is_symlink(dir / "via"));
            EXPECT_FALSE(std::filesystem::exists(dir / (std::string(named) + ".tarn-part")));
        }

        // A link planted at the part name is replaced, never written through; its target is unchanged.
        write_file(dir / "target", "theirs");
        const std::string final_path = (dir / "out.bin").string();
        const std::string part_path = final_path + ".tarn-part";
        std::filesystem::create_symlink(dir / "target", part_path);
        ScpPart part = first_chunk(*h, final_path, "x", "mine");
        EXPECT_EQ(read_file(dir / "target"), "theirs");
        EXPECT_FALSE(std::filesystem::is_symlink(part_path));
        // One planted after the first chunk is neither appended through nor moved into place.
        std::filesystem::rename(part_path, dir / "moved");
        std::filesystem::create_symlink(dir / "target", part_path);
        EXPECT_NE(on(*h, scp_chunk_command(part, 4, enc("more"))).exit_code, 0);
        auto r = on(*h, scp_final_command(part, 6, sha256_lower_hex("theirs")));
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(read_file(dir / "target"), "theirs");
        EXPECT_FALSE(std::filesystem::exists(final_path));
        if (h->perl) {
            // Nor is a regular file renamed to the part name (another of this account's files), and
            // the clean-up leaves it where it is.
            std::filesystem::remove(part_path);
            std::filesystem::rename(dir / "target", part_path);
            EXPECT_NE(on(*h, scp_chunk_command(part, 4, enc("more"))).exit_code, 0);
            r = on(*h, scp_final_command(part, 6, sha256_lower_hex("theirs")));
            EXPECT_EQ(r.exit_code, 1);
            EXPECT_NE(r.err.find("is no longer the part file this upload wrote"), std::string::npos) << r.err;
            EXPECT_EQ(on(*h, scp_cleanup_command(part)).exit_code, 0);
            EXPECT_EQ(read_file(part_path), "theirs");
            EXPECT_FALSE(std::filesystem::exists(final_path));
            // The part file that was written, back at its name, takes only the chunk that follows it.
            std::filesystem::rename(part_path, dir / "target");
            std::filesystem::rename(dir / "moved", part_path);
            EXPECT_NE(on(*h, scp_chunk_command(part, 3, enc("more"))).exit_code, 0);
            ASSERT_EQ(on(*h, scp_chunk_command(part, 4, enc("more"))).exit_code, 0);
            EXPECT_EQ(on(*h, scp_cleanup_command(part)).exit_code, 0);
            EXPECT_FALSE(std::filesystem::exists(part_path));
        }
        std::filesystem::remove(part_path);
        std::filesystem::remove(dir / "moved");
        if (h->perl) {
            // In a folder other accounts can change, what is found at the part name may be theirs and
            // is left there, and a link at the final name is replaced, not followed.
            const std::filesystem::path shared = dir / "shared";
            std::filesystem::create_directory(shared);
            ASSERT_EQ(::chmod(shared.c_str(), 0777), 0);
            write_file(shared / "f.tarn-part", "theirs");
            r = on(*h, scp_first_chunk_command((shared / "f").string(), "x", enc("mine")));
            EXPECT_EQ(r.exit_code, 1);
            EXPECT_NE(r.err.find("f.tarn-part is in the way"), std::string::npos) << r.err;
            EXPECT_EQ(read_file(shared / "f.tarn-part"), "theirs");
            std::filesystem::create_directory_symlink(dir / "d", shared / "g");
            part = first_chunk(*h, (shared / "g").string(), "x", "mine");
            EXPECT_EQ(part.final_path, (shared / "g").string());
            ASSERT_EQ(on(*h, scp_final_command(part, 4, sha256_lower_hex("mine"))).exit_code, 0);
            EXPECT_EQ(read_file(shared / "g"), "mine");
            EXPECT_FALSE(std::filesystem::exists(dir / "d" / "x"));
        }

        // A path that begins with '-' reaches every tool as ./-…
        EXPECT_EQ(scp_upload_target("a", "-n"), "./-n");
        EXPECT_EQ(scp_upload_target("-a", ""), "./-a");
        EXPECT_EQ(scp_upload_target("a", "-d/"), "./-d/a");
        write_file(dir / "-n", "dash");
        r = on(*h, scp_download_script("-n"), dir.path());
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(*scp_download_verify(r.out, "box:-n"), "dash");
        part = first_chunk(*h, "./-m", "a", "m", dir.path());
        ASSERT_EQ(on(*h, scp_final_command(part, 1, sha256_lower_hex("m")), dir.path()).exit_code, 0);
        EXPECT_EQ(read_file(dir / "-m"), "m");
    }
}

// The part file has the mode (and, as root, the owner) of the regular file it will replace before a
// byte is written to it, so what it holds is never open to more accounts than the file was.
TEST(Scp, AnUploadKeepsTheModeAndOwnerOfWhatItReplaces) {
    const bool root = ::geteuid() == 0;
    for (const auto& h : upload_hosts()) {
        SCOPED_TRACE(h->perl ? "perl" : "shell");
        TempDir dir;
        for (const auto& [name, mode] : std::vector<std::pair<std::string, mode_t>>{{"key", 0600}, {"run.sh", 0750}}) {
            const std::filesystem::path target = dir / name;
            write_file(target, "old");
            ASSERT_EQ(::chmod(target.c_str(), mode), 0);
            if (root) {
                ASSERT_EQ(::chown(target.c_str(), 4242, 4343), 0);
            }
            ScpPart part = first_chunk(*h, target.string(), "x", "new");
            struct stat st {};
            ASSERT_EQ(::stat((target.string() + ".tarn-part").c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, mode) << name;
            if (root) {
                EXPECT_EQ(std::make_pair(st.st_uid, st.st_gid), std::make_pair(uid_t(4242), gid_t(4343)));
            }
            auto r = on(*h, scp_final_command(part, 3, sha256_lower_hex("new")));
            ASSERT_EQ(r.exit_code, 0) << r.err;
            ASSERT_EQ(::stat(target.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, mode) << name;
            EXPECT_EQ(read_file(target), "new");
        }
    }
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

}  // namespace
}  // namespace tarn::workspace
