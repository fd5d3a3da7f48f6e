// Mailboxes on real folders: what a stored letter looks like on disk (one-line front matter that a
// hostile sender cannot extend), the refusals that write nothing, the reader's tolerance, archiving
// that moves before it stamps (and never twice), the agent's notice and the id resolution.
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "base/text.hpp"
#include "session/mail/mailbox.hpp"
#include "support/testing.hpp"

namespace tarn::session {
namespace {

namespace fs = std::filesystem;
using test::J;

// 2026-12-13 00:44:59.123 UTC
constexpr uint64_t kNow = 1'797'122'699'123;

// Reads the bytes unchanged. A file that cannot be opened gives an empty string, so a comparison
// fails instead of throwing.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}
// The structure starts zeroed, so a failed stat gives mode 0, which equals none of the modes
// expected here. The mask removes the file type and leaves the permission bits.
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
}
// Returns the lines between the two fences. The text has to begin with "---" and a newline, four
// bytes, and to contain a closing fence. In "---\nid: a\n---\n" the closing fence is found at 9,
// so five characters from position 4 are taken: "id: a".
std::vector<std::string> front_matter(const std::string& text) {
    auto close = text.find("\n---", 3);
    return split(text.substr(4, close - 4), '\n');
}
// Counts everything directly in the folder, temporaries and subfolders included. A folder that
// cannot be opened counts as 0.
size_t files_in(const fs::path& dir) {
    std::error_code ec;
    size_t n = 0;
    for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); ++it) ++n;
    return n;
}
Json letter(std::string id, std::string subject, Json extra = Json::object()) {
    Json m = Json::object();
    m["messageId"] = std::move(id);
    m["body"] = "hello";
    m["from"] = "agent:lead";
    m["subject"] = std::move(subject);
    // The extra members are merged last, so they can replace the defaults: a "body" or "from"
    // passed here wins over "hello" and "agent:lead".
    for (auto& [k, v] : extra.items()) m[k] = v;
    Json args = Json::object();
    args["message"] = std::move(m);
    return args;
}

TEST(Mailbox, AStoredLetterIsOnePrivateFileWithOneLineFrontMatter) {
    test::TempDir dir;
    const fs::path sessions = dir.path() / "sessions";
    // The message mixes a number, a boolean, an object, a null and a blank string, to show which
    // kinds of member reach the front matter.
    auto stored = inbox_store(sessions, "s1",
                              J(R"({"message": {"messageId": "ab/c", "body": "  <merge-request x=1>hi", "from":
                                  "agent:lead", "subject": "RE: re: Re: hello", "meta": {"a": 1}, "count": 3,
                                  "flag": true, "gone": null, "blank": " \n "}})"),
                              kNow);
    ASSERT_TRUE(stored) << stored.error().message;
    // The slash of the id becomes an underscore in the file name only; the front matter keeps
    // "ab/c", which is what the letter is looked up by. The time in the name stops at the minute.
    EXPECT_EQ(stored->file, sessions / "s1/mail/active/2026-12-13T0044Z-ab_c.md");
    EXPECT_EQ(mode_of(stored->file), 0600u);
    EXPECT_EQ(mode_of(sessions / "s1/mail/active"), 0700u);
    EXPECT_EQ(mode_of(sessions / "s1/mail"), 0700u);
    // The object, the null and the blank string are left out. The envelope is taken from the tag
    // that opens the body, the urgency is filled in as normal, and the stacked reply prefixes are
    // folded. The body keeps its leading spaces.
    EXPECT_EQ(slurp(stored->file), "---\nid: ab/c\nfrom: agent:lead\nto: s1\nsubject: Re: hello\nurgency: normal\n"
                                   "count: 3\nenvelope: merge-request\nflag: true\nsent: 2026-12-13T00:44:59Z\n"
                                   "sent-ms: 1797122699123\n---\n\n  <merge-request x=1>hi\n");

    auto listed = mail_letters_json(mail_list_active(sessions / "s1/mail"));
    ASSERT_EQ(listed.size(), 1u);
    // The front matter is plain text, yet the listing returns 3 as a number and true as a boolean.
    EXPECT_EQ(listed[0]["count"], Json(3));
    EXPECT_EQ(listed[0]["flag"], Json(true));
    EXPECT_EQ(listed[0]["timestamp"], Json(kNow));
    EXPECT_EQ(listed[0]["envelope"], Json("merge-request"));
    EXPECT_FALSE(listed[0].contains("meta"));
}

// A sender controls the member names and the values; neither may add a front-matter line, close
// the front matter early or escape the mailbox folder.
TEST(Mailbox, HostileMembersAndIdsStayInsideOneLetter) {
    test::TempDir dir;
    const fs::path sessions = dir.path() / "sessions";
    // The recipient's id is as hostile as the message: it is used for a folder name, so it has to
    // be made safe too.
    auto stored = inbox_store(sessions, "../../x",
                              J(R"({"message": {"messageId": "m1", "body": "b", "from": "agent:a\nsent-ms: 0",
                                  "subject": "s\r\nurgency: urgent", "from:x": "y", "from\n": "z", "---": "w",
                                  "-x": "v", " \n": "u", "note\nsent-ms": "t", "urgency": "loud", "ok\n": "fine"}})"),
                              kNow);
    ASSERT_TRUE(stored) << stored.error().message;
    EXPECT_EQ(stored->file.parent_path(), sessions / "_.._x/mail/active");
    EXPECT_FALSE(fs::exists(dir.path() / "x"));
    const auto lines = front_matter(slurp(stored->file));
    // Line breaks turn into spaces, two for "\r\n", so each value stays on its line.
    // "note\nsent-ms" becomes the harmless name "note sent-ms". "from\n" is dropped, since trimmed
    // it would repeat a fixed member, while "ok\n" is kept as "ok". Names with a colon, a leading
    // dash or nothing but blanks are dropped, and the unknown urgency "loud" becomes normal.
    const std::vector<std::string> want = {"id: m1",         "from: agent:a sent-ms: 0", "to: ../../x",
                                           "subject: s  urgency: urgent", "urgency: normal",
                                           "note sent-ms: t", "ok: fine", "sent: 2026-12-13T00:44:59Z",
                                           "sent-ms: 1797122699123"};
    EXPECT_EQ(lines, want);
    auto read = mail_list_active(sessions / "_.._x/mail");
    ASSERT_EQ(read.size(), 1u);
    // The time is the one given to the store; the sender's "sent-ms: 0" stayed inside the value of
    // "from".
    EXPECT_EQ(read[0].sent_ms, kNow);
    EXPECT_EQ(read[0].urgency, "normal");

    // A letter put there by other means, whose front matter names another letter: the listing's id,
    // time and file stay its own.
    const fs::path planted = sessions / "_.._x/mail/active/2026-12-13T0045Z-m2.md";
    // "messageId", "timestamp" and "file" are the names the listing itself uses for its own facts.
    // Copied over blindly, they would make this letter pass for m1 and point at the other letter's
    // file.
    test::write_file(planted, "---\nid: m2\nfrom: a\nsent-ms: 5\nmessageId: m1\ntimestamp: 9\nfile: " +
                                  stored->file.string() + "\nnote: kept\n---\n\nbody\n");
    const Json listed = mail_letters_json(mail_list_active(sessions / "_.._x/mail"));
    ASSERT_EQ(listed.size(), 2u);
    // The planted letter comes first because its sent-ms of 5 is the older one. Its id is read
    // from "id", not from the "messageId" line.
    EXPECT_EQ(listed[0]["messageId"], "m2");
    EXPECT_EQ(listed[0]["timestamp"], 5);
    EXPECT_EQ(listed[0]["file"], planted.string());
    // An extra member that collides with nothing is still passed on.
    EXPECT_EQ(listed[0]["note"], "kept");
    EXPECT_EQ(listed[1]["messageId"], "m1");
}

TEST(Mailbox, RefusalsWriteNothing) {
    test::TempDir dir;
    const fs::path sessions = dir.path() / "sessions";
    const std::string subject_text =
        "could not store the message: a letter needs a SUBJECT — it is the one line the recipient's notice can show, "
        "and without it the bell that interrupts them cannot say what for.\n  tarn session inbox send <target> "
        "\"<body>\" --subject \"<one line, at most 120 chars>\"\n  tarn session send <id> \"<body>\" --subject \"<one "
        "line>\"   (in a session, a long message becomes a letter)";
    // The cases go through the message, then the id, then the subject. An id with a space or line
    // break at fault is refused, not repaired, because the sender would go on using the id it
    // knows. A subject made only of blanks counts as missing.
    struct Case {
        Json args;
        std::string error;
    } cases[] = {
        {J("{}"), "sendInboxMessage requires { message }"},
        {J(R"({"message": "hi"})"), "sendInboxMessage requires { message }"},
        {letter("", "s"),
         "could not store the message: a letter with no id cannot be stored — it would be unaddressable"},
        {letter(" x", "s"),
         "could not store the message: a message id must be ONE LINE with no leading or trailing space — \" x\" is "
         "not, and it is both the lookup key and half the filename, so storing a folded version would leave a letter "
         "nobody can open by the id they hold."},
        {letter("a\nb", "s"),
         "could not store the message: a message id must be ONE LINE with no leading or trailing space — \"a\\nb\" is "
         "not, and it is both the lookup key and half the filename, so storing a folded version would leave a letter "
         "nobody can open by the id they hold."},
        {J(R"({"message": {"messageId": "m", "body": "b"}})"), subject_text},
        {letter("m", " \r\n "), subject_text},
    };
    for (const auto& c : cases) {
        auto r = inbox_store(sessions, "s1", c.args, kNow);
        ASSERT_FALSE(r) << c.args.dump();
        EXPECT_EQ(r.error().message, c.error) << c.args.dump();
    }
    // Not even the sessions folder exists afterwards, so all the checks come before the first
    // folder is made.
    EXPECT_FALSE(fs::exists(sessions));
}

TEST(Mailbox, SubjectsEnvelopesAndFileNames) {
    // Stacked reply prefixes in any case shrink to one "Re: ".
    EXPECT_EQ(subject_clean("RE: re: Re: hello"), "Re: hello");
    EXPECT_EQ(subject_clean("Re: hello"), "Re: hello");
    // A single prefix is left as written, with its case and without a space added.
    EXPECT_EQ(subject_clean("re:hello"), "re:hello");
    // Two prefixes with nothing behind them still fold into one, which leaves "Re: " with its
    // trailing space.
    EXPECT_EQ(subject_clean("re: RE:"), "Re: ");
    const std::string long_subject(130, 'x');
    // The limit is 120 characters with the ellipsis included: 130 become 119 and the mark, while
    // exactly 120 pass unchanged.
    EXPECT_EQ(subject_clean(long_subject), std::string(119, 'x') + "…");
    EXPECT_EQ(subject_clean(std::string(120, 'x')), std::string(120, 'x'));

    // An envelope is a tag at the very start of the body, after optional white space. Its name is
    // lower case and at least two characters long, does not end in a dash, and has to be followed
    // by a space, a slash or the closing bracket in these cases. "<ab" has no end and "<ab:c>" has
    // a colon, so neither counts.
    struct Env {
        const char* body;
        std::optional<std::string> want;
    } envs[] = {
        {"  <merge-request x=1>hi", "merge-request"}, {"\n\t<done-request/>", "done-request"},
        {"<ab>", "ab"},                                {"<a>", std::nullopt},
        {"<ab->", std::nullopt},                       {"<Merge>", std::nullopt},
        {"<ab", std::nullopt},                         {"<ab:c>", std::nullopt},
        {"text <ab>", std::nullopt},                   {"", std::nullopt},
    };
    for (const auto& e : envs) EXPECT_EQ(letter_envelope(e.body), e.want) << e.body;
    // The longest name allowed is 32 characters. With 33 there is no envelope at all, rather than
    // a shortened one.
    EXPECT_EQ(letter_envelope("<" + std::string(32, 'a') + ">"), std::string(32, 'a'));
    EXPECT_EQ(letter_envelope("<" + std::string(33, 'a') + ">"), std::nullopt);

    EXPECT_EQ(letter_file_name(kNow, "ab/c"), "2026-12-13T0044Z-ab_c.md");
    EXPECT_EQ(letter_file_name(kNow, "a b"), "2026-12-13T0044Z-a_b.md");
    // An id of dots alone would leave no usable name, so a single underscore takes its place.
    EXPECT_EQ(letter_file_name(0, ".."), "1970-01-01T0000Z-_.md");
}

TEST(Mailbox, TheReaderSkipsWhatIsNotALetter) {
    test::TempDir dir;
    const fs::path active = dir.path() / "mail/active";
    fs::create_directories(active);
    // Writes the raw text past inbox_store, which would not produce files like these.
    auto put = [&](const char* name, const char* text) { std::ofstream(active / name) << text; };
    put("b.md", "---\nid: b\nsent-ms: 5\nnote: one\nnote: two\n---\n\nbody\n");
    put("a.md", "---\nid: a\nsent-ms: 5\nurgency:\nno colon here\n---\n\nbody\n");
    put("c.md", "---\nid: c\nsent-ms: nope\n---\n");
    // From here on nothing may be listed: no id, no front matter, no closing fence, a hidden
    // temporary, a wrong extension and, last, a link to a letter that is already there.
    put("noid.md", "---\nfrom: x\n---\n\nbody\n");
    put("plain.md", "just text\n");
    put("open.md", "---\nid: d\n");
    put(".tmp-x.md", "---\nid: hidden\n---\n");
    put("e.txt", "---\nid: e\n---\n");
    fs::create_symlink(active / "b.md", active / "link.md");

    auto letters = mail_list_active(dir.path() / "mail");
    std::vector<std::string> ids;
    for (const auto& l : letters) ids.push_back(l.id);
    // Letters are sorted by time, oldest first. c leads because its unreadable sent-ms counts as
    // 0; a and b share the time 5 and come in name order, although b was written first.
    EXPECT_EQ(ids, (std::vector<std::string>{"c", "a", "b"}));
    EXPECT_EQ(letters[0].sent_ms, 0u);
    // The reader keeps an empty urgency empty and does not put in the default, which is the
    // store's work. The line without a colon is skipped and does not cost the letter.
    EXPECT_EQ(letters[1].urgency, "");
    // When a member is repeated, the last one wins.
    EXPECT_EQ(letters[2].extra.at("note"), "two");

    EXPECT_TRUE(mail_list_active(dir.path() / "nowhere").empty());
    // Only the first closing fence ends the front matter; a later "---" line belongs to the body.
    // The blank line after the fence is not part of the body.
    EXPECT_EQ(letter_body("---\nid: a\n---\n\nline 1\n---\n"), "line 1\n---\n");
    EXPECT_EQ(letter_body("no front matter"), "no front matter");
}

// Retiring moves the letter first, so of two retires exactly one archives it and a crash never
// leaves a letter half rewritten in the queue.
TEST(Mailbox, ArchivingMovesOnceThenStamps) {
    test::TempDir dir;
    const fs::path sessions = dir.path() / "sessions";
    const fs::path mailbox = sessions / "s1/mail";
    ASSERT_TRUE(inbox_store(sessions, "s1", letter("m1", "one"), kNow));
    const std::string original = slurp(mail_list_active(mailbox)[0].file);

    std::vector<std::thread> threads;
    std::atomic<int> wins{0};
    // The letter is read once before the threads start, so all eight hold the same path and
    // compete for the same move.
    const auto target = mail_list_active(mailbox)[0];
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] { wins += letter_archive(mailbox, target, "read\nnow", kNow + 1000) ? 1 : 0; });
    for (auto& t : threads) t.join();
    // The move decides the winner. The other threads find the file gone and report false.
    EXPECT_EQ(wins.load(), 1);
    EXPECT_TRUE(mail_list_active(mailbox).empty());
    const fs::path archived = mailbox / "archive/2026-12-13T0044Z-m1.md";
    // There is one stamp, so the losers appended nothing. The line break in the reason is folded
    // into a space. The stamp is one second after 00:44:59.123, hence 00:45:00, while the file
    // name keeps the minute the letter was sent.
    EXPECT_EQ(slurp(archived), original + "\n> archived 2026-12-13T00:45:00Z — read now\n");
    EXPECT_EQ(mode_of(mailbox / "archive"), 0700u);

    // A second letter of the same id and minute never overwrites the archived one.
    ASSERT_TRUE(inbox_store(sessions, "s1", letter("m1", "two"), kNow));
    // The new letter has the same id and minute, so it would land on the archived file's name. It
    // has to take another name, which makes two files, and the first one keeps its text.
    EXPECT_TRUE(mail_retire_letter(mailbox, "m1", "cleared", kNow));
    EXPECT_EQ(files_in(mailbox / "archive"), 2u);
    EXPECT_EQ(slurp(archived), original + "\n> archived 2026-12-13T00:45:00Z — read now\n");
    // Nothing is waiting under this id any more, so a repeated retire reports false and does not
    // touch the archive.
    EXPECT_FALSE(mail_retire_letter(mailbox, "m1", "cleared", kNow));

    // An archive that cannot be a folder leaves the letter waiting.
    ASSERT_TRUE(inbox_store(sessions, "s2", letter("m2", "three"), kNow));
    // A plain file where the archive folder belongs makes the move impossible. The result is
    // false, and the letter must not be lost on the way.
    std::ofstream(sessions / "s2/mail/archive") << "not a folder";
    EXPECT_FALSE(mail_retire_letter(sessions / "s2/mail", "m2", "read", kNow));
    EXPECT_EQ(mail_list_active(sessions / "s2/mail").size(), 1u);
}

// Ids that one safe name maps together ("a/b", "a_b", "a?b", "a b") share a file name; each keeps
// a file of its own under a "-2", "-3" … suffix, while a letter of the same id replaces its own.
TEST(Mailbox, IdsOfOneSafeNameKeepFilesOfTheirOwn) {
    test::TempDir dir;
    const fs::path sessions = dir.path() / "sessions";
    const fs::path mailbox = sessions / "s1/mail";
    const fs::path active = mailbox / "active";
    // A file under the first free name that is not a letter is passed over, never replaced.
    fs::create_directories(active);
    std::ofstream(active / "2026-12-13T0044Z-x.md") << "not a letter";
    // The suffix depends on the order of storing: the first id gets the plain name and later ones
    // the next free number. "x" starts at -2 because the file that is no letter holds the plain
    // name.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"a/b", "2026-12-13T0044Z-a_b.md"},   {"a_b", "2026-12-13T0044Z-a_b-2.md"},
        {"a?b", "2026-12-13T0044Z-a_b-3.md"}, {"a b", "2026-12-13T0044Z-a_b-4.md"},
        {"x", "2026-12-13T0044Z-x-2.md"},
    };
    for (const auto& [id, name] : cases) {
        auto stored = inbox_store(sessions, "s1", letter(id, "first " + id), kNow);
        ASSERT_TRUE(stored) << stored.error().message;
        EXPECT_EQ(stored->file, active / name) << id;
    }
    // The same id in the same minute replaces its own letter, wherever its suffix put it.
    auto again = inbox_store(sessions, "s1", letter("a?b", "second"), kNow + 1);
    ASSERT_TRUE(again);
    // One millisecond later is still the same minute, so the name before the suffix is the same.
    // The letter is recognised by the id inside the file and keeps its -3.
    EXPECT_EQ(again->file, active / "2026-12-13T0044Z-a_b-3.md");
    EXPECT_EQ(slurp(active / "2026-12-13T0044Z-x.md"), "not a letter");
    // Four letters of the a_b name, the letter x and the file that is no letter make six. The
    // replacement added none.
    EXPECT_EQ(files_in(active), 6u);

    auto letters = mail_list_active(mailbox);
    std::map<std::string, std::string> subjects;
    for (const auto& l : letters) subjects[l.id] = l.subject;
    EXPECT_EQ(subjects, (std::map<std::string, std::string>{
                            {"a b", "first a b"}, {"a/b", "first a/b"}, {"a?b", "second"}, {"a_b", "first a_b"},
                            {"x", "first x"}}));

    // Each is announced under its own name: telling the agent of "a/b" leaves "a_b" fresh.
    auto told = letters;
    // Only "a/b" is left in the list, as if the agent had been told of nothing else.
    std::erase_if(told, [](const InboxLetter& l) { return l.id != "a/b"; });
    mail_mark_announced(mailbox, told);
    EXPECT_EQ(mail_notified_read(mailbox), std::set<std::string>{"2026-12-13T0044Z-a_b.md"});
    // Five letters wait and one was announced. The stray file is counted in neither number.
    EXPECT_EQ(inbox_notice_render(letters), "<inbox n=\"5\" act=\"0\" stale=\"1\"/>\n");

    // Retiring one id archives only its letter.
    EXPECT_TRUE(mail_retire_letter(mailbox, "a_b", "read", kNow));
    EXPECT_EQ(mail_list_active(mailbox).size(), 4u);
    const auto retired = mail_find_letter_file(mailbox, "a_b");
    const auto waiting = mail_find_letter_file(mailbox, "a/b");
    ASSERT_TRUE(retired && waiting);
    // In the queue this letter was a_b-2.md. The archive had the plain name free, so it lost the
    // suffix there: a suffix belongs to a folder, not to the letter. A file name therefore does
    // not identify a letter across the two folders, and a lookup has to go by id.
    EXPECT_EQ(retired->first, mailbox / "archive/2026-12-13T0044Z-a_b.md");
    EXPECT_EQ(waiting->first, active / "2026-12-13T0044Z-a_b.md");
}

// Senders storing at once into one mailbox under ids of one safe name: each letter is whole and
// in a file of its own (they share the temporary's name, so an unguarded store would overwrite
// another's letter before it is placed).
TEST(Mailbox, ConcurrentStoresOfOneSafeNameLoseNoLetter) {
    test::TempDir dir;
    const fs::path sessions = dir.path() / "sessions";
    // All eight ids become "a_b" in a file name, so every store competes for the same names.
    const std::vector<std::string> ids = {"a/b", "a_b", "a?b", "a b", "a:b", "a*b", "a#b", "a%b"};
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (const auto& id : ids)
        threads.emplace_back([&, id] {
            // The first round places new letters and the later rounds replace them, so both ways
            // of storing run against each other.
            for (int round = 0; round < 5; ++round)
                if (!inbox_store(sessions, "s1", letter(id, "from " + id), kNow)) ++failures;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    std::set<std::string> seen;
    for (const auto& l : mail_list_active(sessions / "s1/mail")) {
        // The subject was built from the id, so a mismatch would mean that two letters got mixed.
        EXPECT_EQ(l.subject, "from " + l.id);
        // A second file for an id already seen makes the insert fail, which would show that a
        // letter did not replace its own.
        EXPECT_TRUE(seen.insert(l.id).second) << l.id;
    }
    EXPECT_EQ(seen, std::set<std::string>(ids.begin(), ids.end()));
    EXPECT_EQ(files_in(sessions / "s1/mail/active"), ids.size()) << "no temporary is left behind";
}

TEST(Mailbox, StoringSweepsLettersOlderThanThreeDays) {
    test::TempDir dir;
    const fs::path sessions = dir.path() / "sessions";
    // The two letters lie on either side of the limit: "old" is one millisecond past it, "edge"
    // exactly on it. Only an age greater than the limit is swept.
    ASSERT_TRUE(inbox_store(sessions, "s1", letter("old", "a"), kNow - kLetterMaxAgeMs - 1));
    ASSERT_TRUE(inbox_store(sessions, "s1", letter("edge", "b"), kNow - kLetterMaxAgeMs));
    // A letter from the far future is not taken for an old one.
    std::ofstream(sessions / "s1/mail/active/future.md") << "---\nid: future\nsent-ms: 18446744073709551615\n---\n";
    // This store triggers the sweep, with its own time as now. For the letter from the future an
    // unsigned now minus sent would wrap round to kNow + 1, far above the limit, so it has to be
    // compared without that subtraction.
    ASSERT_TRUE(inbox_store(sessions, "s1", letter("new", "c"), kNow));
    std::vector<std::string> ids;
    for (const auto& l : mail_list_active(sessions / "s1/mail")) ids.push_back(l.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"edge", "new", "future"}));
    // The swept letter is in the archive under the time it was sent and carries the reason "aged
    // out"; it was moved, not deleted.
    EXPECT_NE(slurp(sessions / "s1/mail/archive" / letter_file_name(kNow - kLetterMaxAgeMs - 1, "old"))
                  .find("— aged out\n"),
              std::string::npos);
}

// Threading: a reply goes into the thread of the newest letter the recipient sent the sender.
TEST(Mailbox, AReplyJoinsTheSendersThread) {
    test::TempDir dir;
    const fs::path sessions = dir.path() / "sessions";
    ASSERT_TRUE(inbox_store(sessions, "alice", letter("q1", "q", J(R"({"from": "agent:bob", "threadId": "t0"})")), 1000));
    // Newer than q1 but from someone else, so it must not be chosen as the letter that bob's mail
    // answers.
    ASSERT_TRUE(inbox_store(sessions, "alice", letter("q2", "q", J(R"({"from": "agent:carol"})")), 2000));
    // No replyTo is given, so the store looks in alice's mailbox for the latest letter from bob.
    // That is q1, and r1 takes its id and its thread t0.
    ASSERT_TRUE(inbox_store(sessions, "bob", letter("r1", "r", J(R"({"fromSession": "alice"})")), 3000));
    ASSERT_TRUE(inbox_store(sessions, "bob", letter("r2", "r", J(R"({"fromSession": "alice", "replyTo": "x"})")), 4000));
    auto letters = mail_list_active(sessions / "bob/mail");
    ASSERT_EQ(letters.size(), 2u);
    EXPECT_EQ(letters[0].extra.at("replyTo"), "q1");
    EXPECT_EQ(letters[0].extra.at("threadId"), "t0");
    // A replyTo given by the sender is kept, and then no thread is looked up either.
    EXPECT_EQ(letters[1].extra.at("replyTo"), "x");
    EXPECT_FALSE(letters[1].extra.contains("threadId"));
}

TEST(Mailbox, TheNoticeCountsAndNamesTheTopLetter) {
    test::TempDir dir;
    const fs::path sessions = dir.path() / "sessions";
    const fs::path mailbox = sessions / "s1/mail";
    // With 41 letters the exact count is no longer shown; the notice says "40+" instead.
    for (int i = 0; i < 41; ++i) ASSERT_TRUE(inbox_store(sessions, "s1", letter(fmt::format("n{:02}", i), "plain"), kNow + i));
    // The envelope "crew-landed" asks for no action, so "act" stays 0 and the notice names no
    // letter.
    ASSERT_TRUE(inbox_store(sessions, "s1",
                            J(R"({"message": {"messageId": "m\"<1>", "body": "<crew-landed>", "from": "agent:x",
                                "subject": "quiet"}})"),
                            kNow));
    EXPECT_EQ(inbox_notice_render(mail_list_active(mailbox)), "<inbox n=\"40+\" act=\"0\" stale=\"0\"/>\n");

    ASSERT_TRUE(inbox_store(sessions, "s1",
                            letter("u&1", std::string(130, 's'), J(R"({"urgency": "urgent", "from": "agent:a&b"})")),
                            kNow - 5));
    ASSERT_TRUE(inbox_store(sessions, "s1", letter("mr", "merge", J(R"({"body": "<merge-request>"})")), kNow + 99));
    // The blank line and the spaces round the names test the reader of the marker file. The file
    // names use kNow for both ids, which works because all these letters fall into the same
    // minute.
    std::ofstream(mailbox / ".notified") << letter_file_name(kNow, "n00") << "\n\n " << letter_file_name(kNow, "n01")
                                         << " \n";
    std::ofstream(mailbox / ".last-bell") << letter_file_name(kNow, "mr") << "\n";
    // "act" counts the urgent letter and the merge request. "stale" is 3: two names from .notified
    // and one from .last-bell. Ampersands are escaped, the "agent:" prefix is taken off the
    // sender, and the subject is cut again to 59 characters and the mark, well below the limit for
    // storing.
    EXPECT_EQ(inbox_notice_render(mail_list_active(mailbox)),
              "<inbox n=\"40+\" act=\"2\" stale=\"3\" id=\"u&amp;1\" from=\"a&amp;b\" kind=\"urgent\" subj=\"" +
                  std::string(59, 's') + "…\"/>\n");
    EXPECT_EQ(inbox_notice_render({}), "<inbox n=\"0\" act=\"0\" stale=\"0\"/>\n");
}

TEST(Mailbox, IdResolution) {
    Json three = J(R"([{"messageId": "abc123456789"}, {"messageId": "abd"}, {"messageId": "x"}])");
    // A prefix is enough as long as just one id starts with it.
    EXPECT_EQ(inbox_message_resolve(three, "abc")->at("messageId"), "abc123456789");
    EXPECT_EQ(inbox_message_resolve(three, "x")->at("messageId"), "x");
    // A full match wins over a prefix: "ab" also begins "abc", but that does not make it
    // ambiguous.
    EXPECT_EQ(inbox_message_resolve(J(R"([{"messageId": "ab"}, {"messageId": "abc"}])"), "ab")->at("messageId"), "ab");
    // Here no id is exactly "ab" and two begin with it, so nothing is chosen and the message lists
    // both in full.
    EXPECT_EQ(inbox_message_resolve(three, "ab").error().message,
              "Message id `ab` is ambiguous — 2 messages in this inbox start with it: abc123456789, abd. Nothing was "
              "sent and nothing was marked read. Type more of the id, or use it in full.");
    // An empty text is a prefix of every id, so it has to be refused before any matching.
    EXPECT_EQ(inbox_message_resolve(three, "").error().message,
              "No message id given — `tarn session inbox list` prints the id to use.");
    EXPECT_EQ(inbox_message_resolve(Json::array(), "q").error().message,
              "Message `q` was not found in this inbox — the inbox is EMPTY. There is nothing here to read or clear, "
              "and an id you have just cleared answers exactly like this.");
    Json many = Json::array();
    // The ids differ only after the eighth character or at it, and the message prints eight.
    // Numbers 00 to 09 show as "letter-0" ten times, 10 and 11 as "letter-1"; twelve are listed,
    // and the thirteenth becomes "+1 more".
    for (int i = 0; i < 13; ++i) many.push_back(Json{{"messageId", fmt::format("letter-{:02}-long", i)}});
    EXPECT_EQ(inbox_message_resolve(many, "zz").error().message,
              "Message `zz` was not found in this inbox. ⚠ An id that has ALREADY been cleared is not found in exactly "
              "this way, so this is NOT evidence that the id was wrong — if you have just cleared it, that is what "
              "happened. 13 message(s) are here now: letter-0 letter-0 letter-0 letter-0 letter-0 letter-0 letter-0 "
              "letter-0 letter-0 letter-0 letter-1 letter-1 (+1 more). Either form resolves: the 8-character id `tarn "
              "session inbox list` prints, or the full id the `[inbox]` notification prints. `tarn session inbox "
              "list` is the authority on what is still waiting.");
}

}  // namespace
}  // namespace tarn::session
