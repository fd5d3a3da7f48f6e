// A channel's byte lane: the attachment name rule and quarantine layout, grant files, the upload
// service (sizes, digests, executables, a grant raced by two requests, the arrival letter), the
// download body stream, file declarations for a reply, and the front's reading of a request
// (credential, upload token, public base, channel segments, locating a channel in live folders).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>

#include "base/digest.hpp"
#include "base/runtime.hpp"
#include "channel/review/declare.hpp"
#include "channel/admission/front.hpp"
#include "channel/admission/grants.hpp"
#include "channel/admission/identify.hpp"
#include "channel/store.hpp"
#include "channel/calls/uploads.hpp"
#include "channel/calls/window.hpp"
#include "foundation/config.hpp"
#include "foundation/ids/project.hpp"
#include "session/livetable.hpp"
#include "support/testing.hpp"

namespace tarn::channel {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using test::J;

// Separators and control characters each become `_`, and then leading dots and blanks go:
// `../../etc/passwd` turns into `.._.._etc_passwd` and ends as `_.._etc_passwd`. The limit of 120
// counts characters, not bytes, so 119 letters and an `é` fit in 121 bytes. A name of dots alone
// comes back empty, and the user of the rule has to supply another.
TEST(ChannelGrants, AttachmentNameRule) {
    const std::string c1_control = "a\xc2\x85" "b.txt";  // U+0085, a C1 control
    const struct {
        std::string in, out;
    } cases[] = {
        {"../../etc/passwd", "_.._etc_passwd"},
        {"...", ""},
        {"..", ""},
        {"  .hidden.txt ", "hidden.txt"},
        {"a:b\\c/d", "a_b_c_d"},
        {"tab\there\x7f", "tab_here_"},
        {c1_control, "a_b.txt"},
        {"r\xc3\xa9sum\xc3\xa9.pdf", "r\xc3\xa9sum\xc3\xa9.pdf"},
        {std::string(200, 'x'), std::string(120, 'x')},
        {std::string(119, 'x') + "\xc3\xa9z", std::string(119, 'x') + "\xc3\xa9"},
        // Only leading dots go: a name ending in a dot keeps it.
        {"..txt.", "txt."},
    };
    for (const auto& c : cases) EXPECT_EQ(chan_safe_file_name(c.in), c.out) << c.in;
}

TEST(ChannelGrants, StoredNamesAndQuarantineFolders) {
    // The number is the index plus one, padded to two digits but never cut, so index 120 gives
    // `121-`. It keeps two files of the same name in one call apart, and a name that cleans to
    // nothing is stored as `file`.
    EXPECT_EQ(chan_stored_name(0, "../../etc/passwd"), "01-_.._etc_passwd");
    EXPECT_EQ(chan_stored_name(0, "...."), "01-file");
    EXPECT_EQ(chan_stored_name(9, "a.txt"), "10-a.txt");
    EXPECT_EQ(chan_stored_name(120, "a"), "121-a");
    const fs::path base = home_dir() / "channel-uploads";
    // Folder parts are stricter than file names: what is not allowed is dropped rather than
    // replaced, so `c_1/../x` becomes `c_1x` and stays one folder below the base. A part left
    // empty becomes `unknown`, and a long one is cut at 64.
    EXPECT_EQ(chan_quarantine_dir("c_1/../x", "call 1"), base / "c_1x" / "call1");
    EXPECT_EQ(chan_quarantine_dir("..", ""), base / "unknown" / "unknown");
    EXPECT_EQ(chan_quarantine_dir(std::string(70, 'a'), "k"), base / std::string(64, 'a') / "k");
}

// Walks a grant file through its life: missing, unreadable in three ways, then saved under the
// channel's lock and read back, and at last shown as the public list of a call's files.
TEST(ChannelGrants, FilesLoadAsRowsOrNothingAndSaveUnderTheLock) {
    test::TempDir d;
    const fs::path file = chan_grants_path(d.path(), "c_g", false);
    EXPECT_EQ(file, d.path() / ".tarnkit" / "channels" / "c_g.grants.json");
    EXPECT_EQ(chan_grants_path(d.path(), "c_g", true).filename(), "c_g.dgrants.json");
    EXPECT_TRUE(chan_grants_load(d.path(), "c_g", false).empty());  // missing
    // Text that is no JSON, `grants` that is no array and a top level that is no object all count
    // as no grants, not as an error.
    for (const char* text : {"not json", R"({"grants": {}})", "[]"}) {
        test::write_file(file, text);
        EXPECT_TRUE(chan_grants_load(d.path(), "c_g", false).empty()) << text;
    }
    EXPECT_TRUE(chan_grants_load(d.path(), "../c_g", false).empty());

    // Saved out of order on purpose: `att_1` has no index, `att_3` belongs to another call, and
    // the bare 7 is no object. Saving and loading keep all four rows as they are; it is
    // `chan_call_files` that picks.
    const std::vector<Json> rows = {
        J(R"({"id":"att_2","call":"k","index":1,"name":"b","stored":"","token_sha256":"t"})"),
        J(R"({"id":"att_1","call":"k","name":"a","stored":"/q/01-a","token_sha256":"t"})"),
        J(R"({"id":"att_3","call":"other","index":0})"),
        J("7"),
    };
    // The lock goes into the save as an argument, so a save cannot be written without one, and it
    // has to be the lock of the same channel.
    auto held = chan_lock(chan_store_at(d.path()), "c_g");
    ASSERT_TRUE(held);
    ASSERT_TRUE(chan_grants_save(d.path(), "c_g", false, rows, *held));
    EXPECT_EQ(test::read_file(file).find('\n'), std::string::npos);  // compact
    EXPECT_EQ(test::mode_of(file), 0600u);
    EXPECT_EQ(chan_grants_load(d.path(), "c_g", false), rows);
    // Saving another channel's grants with this lock is refused.
    EXPECT_FALSE(chan_grants_save(d.path(), "c_h", false, rows, *held));

    // Files come sorted by index, so `att_1`, counted as 0, stands before `att_2` although it was
    // saved after it. The state follows from `stored`: a path means received, an empty one means
    // the bytes are still awaited. The token's digest stays out of the list.
    const std::vector<Json> files = chan_call_files(d.path(), "c_g", "k");
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0]["id"], "att_1");  // no index counts as 0
    EXPECT_EQ(files[0]["state"], "received");
    EXPECT_EQ(files[1]["state"], "awaiting_upload");
    EXPECT_FALSE(files[0].contains("token_sha256"));
}

TEST(ChannelGrants, DigestsTimestampsAndTheDownloadStream) {
    test::TempDir d;
    const std::string data(300'000, 'z');
    test::write_file(d / "f", data);
    EXPECT_EQ(file_sha256_hex(d / "f"), sha256_lower_hex(data));
    EXPECT_FALSE(file_sha256_hex(d / "missing"));
    // The 999 milliseconds are dropped, not rounded up to the next second.
    EXPECT_EQ(utc_timestamp_from_ms(1'797'149'109'999), "2026-12-13T08:05:09Z");

    // Reads one stream to its end and returns the piece sizes with the error, if any. An empty
    // piece is the regular end. Each call opens the file anew, so that no stream starts where an
    // earlier one left the file offset.
    auto pieces_of = [&](uint64_t length) {
        auto fd = std::make_shared<plat::UniqueFd>(::open((d / "f").c_str(), O_RDONLY | O_CLOEXEC));
        ChannelBodyPieces next = chan_download_stream(fd, length);
        std::vector<size_t> sizes;
        std::string error;
        for (;;) {
            auto piece = test::run(next());
            if (!piece) {
                error = piece.error().message;
                break;
            }
            sizes.push_back(piece->size());
            if (piece->empty()) break;
        }
        return std::make_pair(sizes, error);
    };
    // A piece holds at most 262,144 bytes, so 300,000 bytes come as 262,144 and the remaining
    // 37,856, followed by the empty piece.
    EXPECT_EQ(pieces_of(300'000), std::make_pair(std::vector<size_t>{262'144, 37'856, 0}, std::string()));
    // The length bounds the stream, not the file: 10 of the 300,000 bytes are sent.
    EXPECT_EQ(pieces_of(10), std::make_pair(std::vector<size_t>{10, 0}, std::string()));
    // The file is shorter than the grant says: the stream breaks rather than sending short.
    EXPECT_EQ(pieces_of(300'001), std::make_pair(std::vector<size_t>{262'144}, std::string("early eof")));
}

// A digest is remembered by the file's stamp, and only for a file that had settled before it was
// read: a file written again at once (the same size, within the clock's tick) is read again.
TEST(ChannelGrants, RememberedDigestsFollowTheFile) {
    test::TempDir d;
    std::string data(100'000, 'a');
    test::write_file(d / "f", data);
    // Opened for reading and writing, so that the same descriptor is hashed and then changes the
    // file.
    plat::UniqueFd fd(::open((d / "f").c_str(), O_RDWR | O_CLOEXEC));
    auto first = fd_sha256_remembered(fd.get());
    ASSERT_TRUE(first);
    EXPECT_EQ(first->hex, sha256_lower_hex(data));
    data[0] = 'b';
    // One byte changes and the size stays at 100,000, so the size alone could not tell the two
    // contents apart.
    ASSERT_EQ(::pwrite(fd.get(), "b", 1, 0), 1);
    EXPECT_EQ(fd_sha256_remembered(fd.get())->hex, sha256_lower_hex(data));

    // Settled (here: at once), it is answered from memory: a descriptor that cannot read still
    // gets it, while the file's state is the one read.
    EXPECT_EQ(fd_sha256_remembered(fd.get(), 0)->hex, sha256_lower_hex(data));
    plat::UniqueFd write_only(::open((d / "f").c_str(), O_WRONLY | O_CLOEXEC));
    EXPECT_EQ(fd_sha256_remembered(write_only.get(), 0)->hex, sha256_lower_hex(data));
    // The new size no longer matches what is remembered, so the file must be read again. The
    // write-only descriptor cannot do that, and no digest comes back instead of the old one.
    ASSERT_EQ(::ftruncate(fd.get(), 99'999), 0);
    EXPECT_FALSE(fd_sha256_remembered(write_only.get(), 0));
}

TEST(ChannelUploads, ExecutablesAreKnownByTheirFirstBytes) {
    using namespace std::string_view_literals;
    // The `sv` suffix keeps the zero bytes inside the literals, which a plain C string would end
    // at. `"\x7f" "ELF"` is split because `E` is a hex digit and would be drawn into the escape.
    // Only the very first bytes count: a blank before `#!` gives no kind, nor does text shorter
    // than the mark.
    const struct {
        std::string_view bytes;
        std::optional<std::string_view> kind;
    } cases[] = {
        {"\x7f" "ELF\x02\x01\x01\x00"sv, "an ELF executable"},
        {"\xcf\xfa\xed\xfe"sv, "a Mach-O executable"},
        {"\xce\xfa\xed\xfe"sv, "a Mach-O executable"},
        {"\xfe\xed\xfa\xcf"sv, "a Mach-O executable"},
        {"\xca\xfe\xba\xbe"sv, "a Mach-O universal binary or a Java class file"},
        {"MZ\x90\x00"sv, "a Windows executable"},
        {"#!/bin/sh"sv, "a script with a shebang"},
        {"\xfe\xed\xfa\xce"sv, std::nullopt},  // not in the list
        {"M"sv, std::nullopt},
        {""sv, std::nullopt},
        {" #!"sv, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(chan_executable_kind(c.bytes), c.kind) << c.bytes;
}

TEST(ChannelUploads, TheArrivalLetterEscapesWhatCallersChose) {
    const std::vector<Json> files = {
        J(R"({"name":"<b>.txt","bytes":3,"media_type":"text/plain","stored":"/q/01-<b>.txt"})"),
        J(R"({"name":"b","bytes":0,"media_type":"application/octet-stream","stored":"/q/02-b"})"),
    };
    // Call id, sender and file name each hold a character with a meaning in markup, so each place
    // they are printed is checked for its entity.
    const Json l = chan_arrival_letter("c_1", "call_\"x", "u1@ws-1 & co", files, 1'797'149'109'000);
    // Compared as a vector, so the order of the keys is fixed as well as their names.
    EXPECT_EQ(test::keys_of(l), (std::vector<std::string>{"messageId", "body", "timestamp", "read", "from", "verified",
                                                           "channel", "channelId", "correlationId", "subject"}));
    // The JSON fields carry the call id raw, quote included; only the text of the body is escaped.
    EXPECT_EQ(l["messageId"], "call_\"x-files");
    EXPECT_EQ(l["subject"], "channel: 2 file(s) arrived");
    const std::string body = l["body"];
    // A quote or angle bracket left as it is could end the attribute or open a tag, and a caller's
    // text would then read as part of the envelope, such as its `verified` value.
    EXPECT_TRUE(body.starts_with("<tarnkit-message kind=\"channel\" channel=\"c_1\" call=\"call_&quot;x\" "
                                 "from=\"u1@ws-1 &amp; co\" verified=\"false\" at=\"2026-12-13T08:05:09Z\">\n"
                                 "All 2 declared file(s) for call call_&quot;x have arrived."))
        << body;
    // Each file takes two lines, the declaration and then the stored path. The path is escaped
    // too, since it contains the caller's file name.
    EXPECT_NE(body.find("\n  &lt;b&gt;.txt — 3 bytes, text/plain\n    /q/01-&lt;b&gt;.txt\n  b — 0 bytes, "
                        "application/octet-stream\n    /q/02-b\n</tarnkit-message>\n"),
              std::string::npos)
        << body;
}

// One channel in a folder, its upload grants, and the letters its session would be handed.
struct UploadFixture {
    // Declared first because members are initialised in this order: `store` is built from the
    // folder's path.
    test::TempDir d;
    ChannelStore store = chan_store_at(d.path());
    ChannelServices services;
    // Shared with the `deliver` closure, which holds its own reference and so does not depend on
    // the fixture's address.
    std::shared_ptr<std::vector<Json>> letters = std::make_shared<std::vector<Json>>();
    // The clock that `request` hands to the service, read anew for each request, so a test moves
    // time by changing it. A grant's default expiry lies 1,000,000 later.
    uint64_t now = 1'000'000;

    // The channel has to be on disk before any upload names it, because requests carry only the
    // folder and the segment.
    UploadFixture() {
        Json r = chan_new_record("up", "", "", 1);
        r["id"] = "c_up";
        auto held = chan_lock(store, "c_up");
        EXPECT_TRUE(held && chan_save(store, r, *held));
        auto sink = letters;
        // Stands in for the session: it keeps the letter and reports success with an empty object.
        services.deliver = [sink](std::string, Json letter) -> asio::awaitable<Result<Json>> {
            sink->push_back(std::move(letter));
            co_return Json::object();
        };
    }
    // Size and digest are taken from `data`, so exactly these bytes satisfy the grant. The token
    // is kept as a digest only, that of the `tok` which `request` presents, and an empty `stored`
    // marks the grant as unspent.
    Json grant(std::string id, std::string call, uint64_t index, std::string_view data, uint64_t expires = 2'000'000) {
        return Json{{"id", id},         {"channel", "c_up"},  {"call", call},
                    {"index", index},   {"name", "f.txt"},    {"bytes", data.size()},
                    {"media_type", "text/plain"},             {"sha256", sha256_lower_hex(data)},
                    {"expires", expires}, {"stored", ""},     {"token_sha256", sha256_lower_hex("tok")}};
    }
    void grants(const std::vector<Json>& rows) {
        auto held = chan_lock(store, "c_up");
        ASSERT_TRUE(held && chan_grants_save(d.path(), "c_up", false, rows, *held));
    }
    // An upload as the service gets it, with the body pulled piece by piece instead of given
    // whole.
    UploadRequest request(std::string grant_id, std::vector<std::string> pieces) {
        UploadRequest up;
        up.store = store;
        up.root = d.path();
        up.session_id = "s1";
        up.segment = "c_up";
        up.query = {{"grant", grant_id}};
        up.upload_token = "tok";
        up.now = now;
        // Held by a shared pointer because the request is copied, as `race` does, and each copy of
        // the closure must go on taking from the same list. One request value therefore serves one
        // upload.
        auto left = std::make_shared<std::vector<std::string>>(std::move(pieces));
        up.body = [left]() -> asio::awaitable<Result<std::string>> {
            // An empty string tells the service that the body has ended, so a piece in the list
            // must not be empty itself.
            if (left->empty()) co_return std::string();
            std::string p = std::move(left->front());
            left->erase(left->begin());
            co_return p;
        };
        return up;
    }
    // Runs one upload to its end and parses the reply, so every reply body that comes through here
    // must be JSON.
    std::pair<unsigned, Json> upload(std::string grant_id, std::vector<std::string> pieces) {
        ChannelReply r = test::run(chanserve_upload(services, request(std::move(grant_id), std::move(pieces))));
        return {r.status, J(r.body.c_str())};
    }
};

TEST(ChannelUploads, SizesExpiriesAndEmptyGrants) {
    UploadFixture f;
    // The two grants belong to different calls, `k0` and `k1`, so each upload completes its own
    // call.
    f.grants({f.grant("att_e", "k0", 0, ""), f.grant("att_n", "k1", 0, "abc", f.now)});
    // One byte is already more than the declared zero. The refusal leaves the grant unspent, which
    // is why the next upload with the same id succeeds.
    EXPECT_EQ(f.upload("att_e", {"x"}).second["error"], "size_mismatch");  // at the first byte
    // A body that ends at once is a complete upload when the grant declares no bytes; the file is
    // still created.
    auto [status, body] = f.upload("att_e", {});
    EXPECT_EQ(status, 201u) << body;
    EXPECT_EQ(fs::file_size(chan_quarantine_dir("c_up", "k0") / "01-f.txt"), 0u);
    // An expiry equal to now still accepts; bytes in several pieces are one upload.
    EXPECT_EQ(f.upload("att_n", {"a", "bc"}).first, 201u);
    // One letter for each call, as each had a single file to wait for.
    EXPECT_EQ(f.letters->size(), 2u);
    // No grant, and a grant of another channel's file, are refused before any byte is read.
    EXPECT_EQ(f.upload("  ", {"x"}), std::make_pair(400u, J(R"({"error":"no_grant",
        "message":"pass ?grant=<id> from the /send response"})")));
    // Time is now 1,000,001 and the grant ended at 1,000,000: one step past the expiry is enough
    // for a 410.
    f.now += 1;
    f.grants({f.grant("att_late", "k2", 0, "abc", f.now - 1)});
    EXPECT_EQ(f.upload("att_late", {"abc"}).first, 410u);
}

// Two uploads of `grant` at once, their pieces interleaved; the two statuses, in order.
std::vector<unsigned> race(UploadFixture& f, const std::string& grant, const std::vector<std::string>& a,
                           const std::vector<std::string>& b) {
    std::atomic<int> done{0};
    std::vector<unsigned> statuses;
    std::mutex mu;
    for (const auto* pieces : {&a, &b}) {
        // The request is copied into the closure, so each task has its own body; the counter and
        // the list are shared by both and therefore guarded.
        auto task = [&f, &done, &statuses, &mu, req = f.request(grant, *pieces)]() -> asio::awaitable<void> {
            ChannelReply r = co_await chanserve_upload(f.services, req);
            std::lock_guard lock(mu);
            statuses.push_back(r.status);
            ++done;
        };
        // `co_spawn` keeps its own copy of the closure until the coroutine ends, so the copied
        // request outlives `task`, which goes at the end of each loop turn.
        asio::co_spawn(runtime().io(), task, asio::detached);
    }
    EXPECT_TRUE(test::wait_until([&] { return done == 2; }));
    // Either request may finish first; sorted, the pair compares the same in every run.
    std::sort(statuses.begin(), statuses.end());
    return statuses;
}

TEST(ChannelUploads, AGrantRacedByTwoRequestsIsStoredOnce) {
    UploadFixture f;
    const std::string good(100'000, 'g');
    // Separate calls, so the folder of `k` that is examined below holds nothing from the second
    // race.
    f.grants({f.grant("att_r", "k", 0, good), f.grant("att_t", "k2", 0, good)});
    // Ten pieces of 10,000 make the 100,000 bytes declared, and many pieces leave room for the two
    // requests to interleave.
    const std::vector<std::string> good_pieces(10, std::string(10'000, 'g'));
    // One request carries a script of the same size: refused, and never the bytes that are stored.
    std::vector<std::string> bad_pieces(10, std::string(10'000, 'b'));
    // Two bytes replace two, so the size still fits the grant and the 415 must come from the
    // shebang.
    bad_pieces[0].replace(0, 2, "#!");
    EXPECT_EQ(race(f, "att_r", bad_pieces, good_pieces), (std::vector<unsigned>{201, 415}));
    const fs::path folder = chan_quarantine_dir("c_up", "k");
    EXPECT_EQ(sha256_lower_hex(test::read_file(folder / "01-f.txt")), sha256_lower_hex(good));
    EXPECT_EQ(test::mode_of(folder / "01-f.txt"), 0600u);
    EXPECT_EQ(test::mode_of(folder), 0700u);
    // A single entry: the refused request has left no buffer beside the stored file.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
    // The right bytes do not help any more, since the grant is spent by its first success.
    EXPECT_EQ(f.upload("att_r", {good}).first, 409u);
    // Two good uploads of one grant: one stores, the other finds it spent; one letter.
    EXPECT_EQ(race(f, "att_t", good_pieces, good_pieces), (std::vector<unsigned>{201, 409}));
    // One letter for `k` and one for `k2`: neither the refused script nor the late uploads sent
    // another.
    EXPECT_EQ(f.letters->size(), 2u);
}

TEST(ChannelUploads, AStaleBufferOfAKilledUploadIsSweptAway) {
    UploadFixture f;
    f.grants({f.grant("att_s", "ks", 0, "abc")});
    const fs::path folder = chan_quarantine_dir("c_up", "ks");
    // The folder is made ahead of the upload so that both leftovers are in place when it starts.
    ASSERT_TRUE(plat::create_private_dir_all(folder));
    // Nobody holds a lock on this buffer, as after a killed process, whose locks the kernel
    // releases.
    test::write_file(folder / "01-f.0badf00d.part", "left by a killed daemon");
    // A buffer a live request holds stays.
    plat::UniqueFd held(::open((folder / "01-f.11111111.part").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
    // The lock is what tells a live buffer from a dead one. `flock` belongs to the open file
    // description, so it also stands against another open of the file in this same process.
    ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);
    // The sweep shows only after an upload into the same folder, so the upload has to succeed
    // before the two files are checked.
    EXPECT_EQ(f.upload("att_s", {"abc"}).first, 201u);
    EXPECT_FALSE(fs::exists(folder / "01-f.0badf00d.part"));
    EXPECT_TRUE(fs::exists(folder / "01-f.11111111.part"));
}

TEST(ChannelDeclare, FilesAreDeclaredWholeOrNotAtAll) {
    test::TempDir d;
    test::write_file(d / "Notes.MD", "# hi");
    test::write_file(d / "a.tar.gz", "zz");
    test::write_file(d / "empty.txt", "");
    // Goes through the same rule as uploaded names: the two leading dots are lost and the closing
    // one stays.
    test::write_file(d / "..odd.txt.", "x");
    Json on = J(R"({"limits":{"attachments":{"enabled":true}}})");
    const std::string notes = (d / "Notes.MD").string();

    // A record that says nothing about attachments has them off, and the refusal comes although
    // the file itself is fine.
    EXPECT_EQ(chan_declare_files(J("{}"), {notes}, "").error().message,
              "attachments are off for this channel. Turn them on deliberately: tarn channel attachments <id> --on");
    // Three good files at once, with a purpose of 700 characters that is cut to 600 rather than
    // refused.
    auto got = chan_declare_files(on, {notes, (d / "a.tar.gz").string(), (d / "..odd.txt.").string()},
                                  std::string(700, 'p'));
    ASSERT_TRUE(got) << got.error().message;
    ASSERT_EQ(got->size(), 3u);
    // The type follows from the extension with case ignored, so `.MD` is markdown. The content is
    // not consulted, and an extension without a known type, like `.gz` here, gives the general
    // binary type.
    EXPECT_EQ((*got)[0].first.media_type, "text/markdown");
    EXPECT_EQ((*got)[0].first.bytes, 4u);
    EXPECT_EQ((*got)[0].first.sha256, sha256_lower_hex("# hi"));
    EXPECT_EQ((*got)[0].first.purpose.size(), 600u);
    // Each result pairs the declaration that is sent with the local path it was made from, which
    // stays as given.
    EXPECT_EQ((*got)[0].second, fs::path(notes));
    EXPECT_EQ((*got)[1].first.media_type, "application/octet-stream");
    EXPECT_EQ((*got)[2].first.name, "odd.txt.");

    // Each row breaks one rule. The second puts a good file before the empty one: the whole list
    // is refused, and the message names the file at fault. The fifth sets a limit of 3 against the
    // 4 bytes of `# hi`.
    const struct {
        Json record;
        std::vector<std::string> paths;
        std::string message;
    } refusals[] = {
        {J(R"({"limits":{"attachments":{"enabled":true,"max_count":0}}})"), {notes},
         "1 files, but this channel allows 0 per message"},
        {on, {notes, (d / "empty.txt").string()}, fmt::format("{}: empty file", (d / "empty.txt").string())},
        {on, {d.path().string()}, fmt::format("{}: not a regular file", d.path().string())},
        {on, {(d / "nope").string()}, fmt::format("{}: No such file or directory", (d / "nope").string())},
        {J(R"({"limits":{"attachments":{"enabled":true,"max_bytes":3}}})"), {notes},
         fmt::format("{}: 4 bytes, over this channel's 3 byte limit", notes)},
        {J(R"({"limits":{"attachments":{"enabled":true,"allowed_media_types":["text/plain"]}}})"), {notes},
         fmt::format("{} looks like text/markdown, which this channel does not send. Allowed: text/plain", notes)},
    };
    for (const auto& r : refusals) {
        auto refused = chan_declare_files(r.record, r.paths, "");
        ASSERT_FALSE(refused) << r.message;
        EXPECT_EQ(refused.error().message, r.message);
    }
    EXPECT_EQ(chan_media_type_for("x.JPEG"), "image/jpeg");
    EXPECT_EQ(chan_media_type_for("noext"), "application/octet-stream");
}

// `set` replaces an earlier field of the same name, so a request built here has one value for each
// header. The 11 is Beast's way to write HTTP/1.1.
localapi::Request request_with(std::vector<std::pair<std::string, std::string>> headers,
                               std::string target = "/c/x/upload") {
    localapi::Request req(boost::beast::http::verb::get, target, 11);
    for (auto& [k, v] : headers) req.set(k, v);
    return req;
}

TEST(ChannelFront, CredentialsAndUploadTokens) {
    using Q = std::map<std::string, std::string>;
    // An `authorization` that yields no bearer value lets the next source speak: `Basic` falls
    // through to `x-channel-key`, a blank bearer to the `key` of the query. Header values are
    // trimmed, while the query's is taken as it stands, leading blank included. The scheme is
    // known as `Bearer` and `bearer`, not in capitals, and a control byte in the value voids it.
    const struct {
        std::vector<std::pair<std::string, std::string>> headers;
        Q query;
        std::optional<std::string> credential;
    } cases[] = {
        {{{"authorization", "Bearer a.b.c"}}, {}, "a.b.c"},
        {{{"authorization", "bearer    a.b.c  "}}, {}, "a.b.c"},
        {{{"authorization", "Basic zzz"}, {"x-channel-key", " k.e.y "}}, {}, "k.e.y"},
        {{{"authorization", "BEARER a.b.c"}}, {}, std::nullopt},
        {{{"authorization", "Bearer  "}}, {{"key", " spaced"}}, " spaced"},
        {{{"authorization", "Bearer a\x01" "b"}}, {}, std::nullopt},
        {{}, {{"key", ""}}, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(chan_request_credential(request_with(c.headers), c.query), c.credential)
            << (c.headers.empty() ? "" : c.headers[0].second);
    // A missing header and a blank one stay distinct: no value for the first, an empty token for
    // the second.
    EXPECT_EQ(chan_upload_token(request_with({})), std::nullopt);
    EXPECT_EQ(chan_upload_token(request_with({{"x-upload-token", "   "}})), "");
    EXPECT_EQ(chan_upload_token(request_with({{"x-upload-token", " ut "}})), "ut");
}

TEST(ChannelFront, PublicBaseAndSegments) {
    // The shape that counts as a tunnel is `tl-` and 22 lower-case hex digits as the first host
    // label. Such a host is a base by itself; any other gets `/c/` and the segment behind it, as
    // the same name in capitals shows.
    const std::string tunnel = "tl-0123456789abcdef012345";
    const struct {
        std::vector<std::pair<std::string, std::string>> headers;
        std::string base;
    } cases[] = {
        {{{"host", tunnel + ".edge.example:8443"}}, "https://" + tunnel + ".edge.example:8443"},
        {{{"host", "tl-0123456789ABCDEF012345.edge.example"}}, "https://tl-0123456789ABCDEF012345.edge.example/c/ch"},
        {{{"host", "127.0.0.1:4000"}}, "http://127.0.0.1:4000/c/ch"},
        {{{"host", "[::1]:4000"}}, "http://[::1]:4000/c/ch"},
        {{{"host", "example.org"}}, "https://example.org/c/ch"},
        {{{"host", "example.org"}, {"x-forwarded-proto", "http"}}, "http://example.org/c/ch"},
        {{{"host", "example.org"}, {"x-forwarded-proto", "HTTP"}}, "https://example.org/c/ch"},
        {{}, ""},
    };
    // Loopback hosts get `http` and others `https`, unless `x-forwarded-proto` says `http` in just
    // that spelling. Without a host there is nothing to build on, and the base is empty.
    for (const auto& c : cases) EXPECT_EQ(chan_public_base(request_with(c.headers), "ch"), c.base) << c.base;

    // A segment is judged as it stands, without decoding: `a%2Fb` is one segment with a percent
    // sign in it, while a real slash or backslash is refused.
    for (const char* bad : {"", ".", "..", "a/b", "a\\b"}) EXPECT_FALSE(chan_segment_ok(bad)) << bad;
    for (const char* good : {"c_0123456789", "a%2Fb", "..%2F..%2Fx", "my.label"}) EXPECT_TRUE(chan_segment_ok(good));

    // 42 is no HTTP status, so the reply goes out as a 500 with its body unchanged. Headers of the
    // reply itself follow the two that are set for every one.
    ChannelReply r = chan_json_error(42, "odd", "odd status");
    r.headers = {{"allow", "PUT"}};
    const localapi::Response res = chan_reply_write(r);
    EXPECT_EQ(res.result_int(), 500u);
    std::vector<std::string> names;
    for (const auto& h : res) names.emplace_back(h.name_string());
    EXPECT_EQ(names, (std::vector<std::string>{"Content-Type", "Cache-Control", "allow"}));
    EXPECT_EQ(res.body(), R"({"error":"odd","message":"odd status"})");
}

TEST(ChannelFront, ChannelsAreFoundInLiveFoldersByIdOrLabel) {
    test::TempDir d;
    session::LiveSessions live;
    // A live session without a folder has nowhere to look, and the search must pass over it to
    // reach the later ones.
    live.put({"s-empty", "", "daemon", std::nullopt, Json()});
    live.put({"s-a", (d / "a").string(), "daemon", std::nullopt, Json()});
    live.put({"s-b", (d / "b").string(), "daemon", std::nullopt, Json()});
    // Saves a channel with a chosen id, label and pinned session, under the lock of that id in
    // that folder.
    auto save = [&](const fs::path& folder, std::string id, std::string label, std::string session) {
        Json r = chan_new_record(label, "", session, 1);
        r["id"] = id;
        auto held = chan_lock(chan_store_at(folder), id);
        ASSERT_TRUE(held && chan_save(chan_store_at(folder), r, *held));
    };
    // No session is pinned, so the channel answers to the one live in its folder, `s-b`.
    save(d / "b", "c_bbbbbbbbbb", "bee", "");
    // The blanks around the pinned session are there to be trimmed; the lookup below expects the
    // bare `s-elsewhere`.
    save(d / "b", "c_pppppppppp", "pinned", " s-elsewhere ");
    auto at = chan_locate(live, "bee");
    ASSERT_TRUE(at);
    EXPECT_EQ(at->folder, d / "b");
    EXPECT_EQ(at->session_id, "s-b");
    at = chan_locate(live, "c_pppppppppp");
    ASSERT_TRUE(at);
    // The two fields part here: `session_id` is the session the record pins, `live_session` the
    // one whose folder held the record.
    EXPECT_EQ(at->session_id, "s-elsewhere");
    EXPECT_EQ(at->live_session, "s-b");
    EXPECT_FALSE(chan_locate(live, "c_none"));
    EXPECT_FALSE(chan_locate(live, ".."));

    // A project's id is derived from the machine id and the folder, so the same `m-1` must be
    // given to the lookup for the owner to match.
    const std::string pid = project_id("m-1", (d / "b").string());
    EXPECT_TRUE(chan_resolve_owned(live, "bee", OwnerRef{"project", pid}, "m-1").located);
    // Without an owner reference the lookup is by name alone.
    EXPECT_TRUE(chan_resolve_owned(live, "bee", std::nullopt, "m-1").located);
    // The channel exists, but for another project the answer is a 404 and no location, as if the
    // name were unknown.
    const OwnedChannel wrong = chan_resolve_owned(live, "bee", OwnerRef{"project", "other"}, "m-1");
    EXPECT_FALSE(wrong.located);
    ASSERT_TRUE(wrong.refusal);
    EXPECT_EQ(wrong.refusal->status, 404u);
    // For a session owner the pinned session decides, even though `s-b` is the one live in the
    // folder.
    EXPECT_TRUE(chan_resolve_owned(live, "c_pppppppppp", OwnerRef{"session", "s-elsewhere"}, "m-1").located);
}

// Three non-empty parts of letters, digits, `-` and `_`, with exactly two dots. This tests the
// shape alone: `a.b.c` passes without meaning anything, while `+`, `/` and blanks, which are
// outside that alphabet, do not.
TEST(ChannelIdentify, OnlyThreeDottedPartsAreAMeshToken) {
    for (const char* good : {"a.b.c", "eyJ-_=.x.y", "A1.B2.C3"}) EXPECT_TRUE(chan_mesh_token_shape(good)) << good;
    for (const char* bad : {"a.b", "a..c", ".b.c", "a.b.", "a.b.c.d", "a+b.c.d", "a/b.c.d", "a.b c.d", ""})
        EXPECT_FALSE(chan_mesh_token_shape(bad)) << bad;
}

}  // namespace
}  // namespace tarn::channel
