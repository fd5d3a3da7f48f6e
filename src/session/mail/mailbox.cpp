/*
 * Keeps mail as one Markdown file per letter, whose folder tells its state: `active` while it
 * waits, `archive` once retired. Storing renders front matter and body to a temporary file, places
 * it under a name built from time and id, then sweeps old letters; reading parses the files back
 * and sorts them. Announced letters are remembered by file name in `.notified`, so code that
 * writes or compares those names must go through letter_stored_name. Sending stores the letter
 * first and only then, for an urgent one, tries to notify a live session.
 */
#include "session/mail/mailbox.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/debugfmt.hpp"
#include "base/text.hpp"
#include "platform/files.hpp"
#include "session/life/holds.hpp"
#include "session/livetable.hpp"
#include "session/send/path.hpp"
#include "session/statewriter.hpp"
#include "tunnel/io.hpp"

namespace tarn::session {

namespace fs = std::filesystem;

namespace {

// Member names that inbox_store will not copy as extra front matter, so that a sender's own
// `envelope`, say, cannot stand in for the one derived from the body.
constexpr std::string_view kReserved[] = {"messageId", "id",   "from", "to",      "subject", "urgency", "body",
                                          "timestamp", "read", "sent", "sent-ms", "file",    "envelope"};

bool reserved_member(std::string_view key) {
    return std::find(std::begin(kReserved), std::end(kReserved), key) != std::end(kReserved);
}

// The header values go in as they are, so the caller must have folded each to one line: a line
// break inside one would start a new front-matter line. The closing `---` and the blank line after
// it are what letter_body strips to find the body again.
std::string letter_render(const StoredLetter& l, std::string_view to, const std::map<std::string, std::string>& extra,
                          uint64_t now_ms, std::string_view body) {
    std::string out = "---\n";
    out += fmt::format("id: {}\nfrom: {}\nto: {}\nsubject: {}\nurgency: {}\n", l.id, l.from, to, l.subject,
                       l.urgent ? "urgent" : "normal");
    for (const auto& [k, v] : extra) out += fmt::format("{}: {}\n", k, v);
    out += fmt::format("sent: {}\nsent-ms: {}\n---\n\n", utc_timestamp_from_ms(now_ms), now_ms);
    out += utf8_lossy(body);
    out += '\n';
    return out;
}

// Moves `from` to `to` unless something is already there.
int rename_noreplace(const fs::path& from, const fs::path& to) {
#ifdef RENAME_NOREPLACE
    // With this flag the kernel tests for the target and renames in one step, so no file can slip
    // in between the two.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    return errno;
#else
    std::error_code ec;
    if (fs::exists(to, ec)) return EEXIST;
    fs::rename(from, to, ec);
    return ec.value();
#endif
}

// How many names a letter may try in one folder: its own, then "-2" up to "-99".
constexpr int kLetterNameTries = 100;

// For k = 1 the name stays as it is; for k = 2 `x.md` loses its three-character ending and becomes
// `x-2.md`. The name must therefore end in `.md`.
std::string letter_name_variant(std::string_view name, int k) {
    if (k < 2) return std::string(name);
    return fmt::format("{}-{}.md", name.substr(0, name.size() - 3), k);
}

// Moves the file `from` into `folder` as `name`, or as the first free of `<stem>-2.md`,
// `<stem>-3.md` …, never over another file; a taken name is replaced only when `replaces` says the
// file there may go. Two ids of one safe name share `name`, so the suffix is what keeps their
// letters apart. The path it now has, or the errno of the failure (ENOENT: `from` is gone).
struct Placed {
    // Where the file now lies when `err` is 0; empty on failure.
    fs::path path;
    int err = 0;
};
template <class Replaces>
Placed letter_place(const fs::path& from, const fs::path& folder, std::string_view name, Replaces&& replaces) {
    int err = EEXIST;
    for (int k = 1; k < kLetterNameTries; ++k) {
        const fs::path target = folder / letter_name_variant(name, k);
        err = rename_noreplace(from, target);
        if (err == 0) return {target, 0};
        // Only a taken name is worth another try. Any other error, such as a source that is gone,
        // would not be cured by a new suffix.
        if (err != EEXIST) return {{}, err};
        // A name that may not be replaced moves the search on to the next suffix; once `-99` is
        // taken as well, the caller gets EEXIST.
        if (!replaces(target)) continue;
        // This rename does overwrite, and in one step: a reader opening the name finds either the
        // old letter or the new one, not a gap.
        if (::rename(from.c_str(), target.c_str()) == 0) return {target, 0};
        return {{}, errno};
    }
    return {{}, err};
}

Result<void> append_text(const fs::path& file, std::string_view text) {
    // Without O_CREAT the file must already exist, so appending cannot create a stray file holding
    // nothing but a stamp. O_NOFOLLOW makes the open fail when the last path component is a
    // symbolic link.
    int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return fail(std::strerror(errno));
    size_t done = 0;
    while (done < text.size()) {
        // A write may take fewer bytes than it was given, so the loop goes on from `done`; one
        // interrupted by a signal before it wrote anything is simply repeated.
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Saved before the close, which may set errno itself and hide the reason of the failed
            // write.
            int e = errno;
            ::close(fd);
            return fail(std::strerror(e));
        }
        done += size_t(n);
    }
    if (::close(fd) != 0) return fail(std::strerror(errno));
    return {};
}

}  // namespace

fs::path mail_active_dir(const fs::path& mailbox) { return mailbox / "active"; }
fs::path mail_archive_dir(const fs::path& mailbox) { return mailbox / "archive"; }

// Each CR and each LF becomes a space of its own, so "a\r\nb" ends up with two spaces inside; only
// the ends are trimmed, and inner runs are kept.
std::string fold_line(std::string_view text) {
    std::string out(text);
    std::replace(out.begin(), out.end(), '\r', ' ');
    std::replace(out.begin(), out.end(), '\n', ' ');
    return std::string(trim(out));
}

// Prepares a value for an attribute of the notice tag. The text is walked once, so the `&` of an
// entity just written is not escaped again. The attributes stand in double quotes, which is why a
// single quote can stay as it is.
std::string notice_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out += c;
        }
    }
    return out;
}

// The first 16 characters of the timestamp reach down to the minute, and the colons are taken out
// of them. Two letters of one id within one minute thus get the same name, as do two ids that
// safe_name maps to one text; letter_place sorts out such clashes.
std::string letter_file_name(uint64_t sent_ms, std::string_view id) {
    std::string stamp = utc_timestamp_from_ms(sent_ms).substr(0, 16);
    std::erase(stamp, ':');
    return stamp + "Z-" + safe_name(id) + ".md";
}

// The name under which a letter is remembered as announced. Letters sharing a base name differ
// only in their suffix, so the suffix of the real file has to count. It is accepted only in the
// form letter_place gives out; with any other file name the one computed from time and id is used.
std::string letter_stored_name(const InboxLetter& letter) {
    const std::string base = letter_file_name(letter.sent_ms, letter.id);
    const std::string actual = letter.file.filename().string();
    const std::string_view stem = std::string_view(base).substr(0, base.size() - 3);
    if (actual.size() <= base.size() || !actual.starts_with(stem) || actual[stem.size()] != '-' ||
        !actual.ends_with(".md"))
        return base;
    // The 4 stands for the hyphen and `.md`: with a one-character stem `S`, `S-12.md` has 7
    // characters, and 7 - 1 - 4 leaves the two digits `12`.
    const std::string_view k = std::string_view(actual).substr(stem.size() + 1, actual.size() - stem.size() - 4);
    const auto n = parse_u64_decimal(k);
    // Accepts 2 to 99 without a leading zero, exactly the suffixes letter_place can produce, so
    // `-1`, `-02` and `-100` fall back to the base name.
    if (!n || *n < 2 || *n >= uint64_t(kLetterNameTries) || k.front() == '0') return base;
    return actual;
}

// A single `Re:` stays as it was written, while two or more become one: `re: RE: lunch` turns into
// `Re: lunch`. The clip comes last, so the repeated prefixes do not use up the limit.
std::string subject_clean(std::string_view folded) {
    std::string_view rest = folded;
    int stripped = 0;
    while (rest.size() >= 3 && to_lower_ascii(rest.substr(0, 3)) == "re:") {
        rest = trim_start(rest.substr(3));
        ++stripped;
    }
    std::string subject = stripped >= 2 ? "Re: " + std::string(rest) : std::string(folded);
    return utf8_clip(subject, kSubjectMaxChars);
}

// Finds the name of the tag that opens the body: `<merged n="4">` gives `merged`. Names are made
// of lower-case letters, digits and hyphens, so `<Merged>` gives none.
std::optional<std::string> letter_envelope(std::string_view body) {
    body = trim_start(body);
    if (body.empty() || body[0] != '<') return std::nullopt;
    size_t i = 1;
    auto tag_char = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; };
    while (i < body.size() && tag_char(body[i])) ++i;
    // A body that ends inside the name, such as `<merged`, has nothing to close it off and is not
    // taken as a tag.
    if (i >= body.size()) return std::nullopt;
    const char next = body[i];
    if (next != '\t' && next != '\n' && next != ' ' && next != '/' && next != '>') return std::nullopt;
    std::string tag(body.substr(1, i - 1));
    // The length test also catches a closing tag such as `</merged>`: its slash stops the scan at
    // once and leaves an empty name.
    if (tag.size() < 2 || tag.size() > 32 || tag.back() == '-') return std::nullopt;
    return tag;
}

// An urgent letter counts whatever it holds. Another one needs an envelope outside the quiet list,
// so plain text without a tag does not count, while a tag not known here does; a new kind of tag
// that asks for nothing has to be added to the list.
bool letter_actionable(const InboxLetter& letter) {
    if (letter.urgency == "urgent") return true;
    auto it = letter.extra.find("envelope");
    if (it == letter.extra.end() || it->second.empty()) return false;
    static constexpr std::string_view kQuiet[] = {"crew-landed", "feature-progress", "merged", "option", "options"};
    return std::find(std::begin(kQuiet), std::end(kQuiet), it->second) == std::end(kQuiet);
}

std::optional<InboxLetter> letter_parse(std::string_view text, const fs::path& file) {
    if (!text.starts_with("---\n")) return std::nullopt;
    // The search starts at the line break of the opening `---`, so an empty header, `---` directly
    // followed by `---`, still finds its end. `close` is then 3, and the length below is set to 0
    // because 3 - 4 would wrap around.
    const size_t close = text.find("\n---", 3);
    if (close == std::string_view::npos) return std::nullopt;
    InboxLetter l;
    l.file = file;
    bool has_id = false;
    for (const auto& line : split(text.substr(4, close > 4 ? close - 4 : 0), '\n')) {
        // Only the first colon separates, so a value may hold more of them: `subject: Re: lunch`
        // gives `Re: lunch`. A line without a colon is skipped.
        const size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string key(trim(std::string_view(line).substr(0, colon)));
        std::string value(trim(std::string_view(line).substr(colon + 1)));
        if (key == "id") {
            l.id = std::move(value);
            has_id = true;
        } else if (key == "from") {
            l.from = std::move(value);
        } else if (key == "to") {
            l.to = std::move(value);
        } else if (key == "subject") {
            l.subject = std::move(value);
        } else if (key == "urgency") {
            l.urgency = std::move(value);
        } else if (key == "sent-ms") {
            // A number that cannot be read becomes 0, which sorts the letter first and makes it
            // look old enough for the next sweep in inbox_store.
            l.sent_ms = parse_u64_decimal(value).value_or(0);
        } else if (key != "sent") {
            // Unknown keys are kept as extras. `sent` is left out because `sent-ms` already
            // carries the time in a form that can be compared.
            l.extra[key] = std::move(value);
        }
    }
    // The id is what later lookups go by, so a header without one, or with an empty one, does not
    // make a letter.
    if (!has_id || l.id.empty()) return std::nullopt;
    return l;
}

// Gives the letters in whatever order the directory lists them; callers that depend on the order
// sort afterwards. One unreadable file costs only that letter, not the rest of the listing.
std::vector<InboxLetter> mail_read_folder(const fs::path& folder) {
    std::vector<InboxLetter> out;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) {
        // A folder that does not exist just holds no mail. Other errors return the same empty
        // list, so the log line is all that tells them apart.
        if (ec != std::errc::no_such_file_or_directory)
            log_line(fmt::format("[tarnkit:mail] cannot read {} ({}) — a disk or permission fault, NOT an empty mailbox.",
                                 folder.string(), ec.message()));
        return out;
    }
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const fs::path path = it->path();
        const std::string name = path.filename().string();
        // The leading dot keeps out the `.tmp-` file of a store that is still under way.
        if (name.starts_with('.') || !name.ends_with(".md")) continue;
        auto text = plat::read_private_file(path);
        if (!text || !*text) {
            // A letter archived by another task between the listing and the read is simply gone.
            if (text) continue;
            log_line(fmt::format("[tarnkit:mail] cannot read {} ({}) — a disk or permission fault, NOT an empty mailbox.",
                                 path.string(), text.error().message));
            continue;
        }
        auto letter = letter_parse(**text, path);
        if (!letter) {
            log_line(fmt::format("[tarnkit:mail] {} has no readable frontmatter — NOT counted as mail. Nothing this "
                                 "daemon writes looks like this.",
                                 path.string()));
            continue;
        }
        out.push_back(std::move(*letter));
    }
    return out;
}

// Oldest first, with the id deciding between equal times, so the order does not depend on how the
// directory lists its files. inbox_store relies on this when it walks backwards to find the newest
// letter.
void mail_sort(std::vector<InboxLetter>& letters) {
    std::stable_sort(letters.begin(), letters.end(), [](const InboxLetter& a, const InboxLetter& b) {
        return std::tie(a.sent_ms, a.id) < std::tie(b.sent_ms, b.id);
    });
}

std::vector<InboxLetter> mail_list_active(const fs::path& mailbox) {
    auto letters = mail_read_folder(mail_active_dir(mailbox));
    mail_sort(letters);
    return letters;
}

Json mail_letters_json(const std::vector<InboxLetter>& letters) {
    Json out = Json::array();
    for (const auto& l : letters) {
        Json row = Json::object();
        row["messageId"] = l.id;
        row["from"] = l.from;
        row["to"] = l.to;
        row["subject"] = l.subject;
        row["urgency"] = l.urgency;
        row["timestamp"] = l.sent_ms;
        row["file"] = l.file.string();
        for (const auto& [k, v] : l.extra) {
            // The members above come from the store: a front-matter `messageId` or `file` must not
            // make one letter pass for another.
            if (row.contains(k)) continue;
            // Front matter holds nothing but text, so the booleans and numbers that inbox_store
            // wrote out are turned back into JSON values here.
            if (v == "true" || v == "false") {
                row[k] = v == "true";
                continue;
            }
            // Only a number is taken from the parse: `3` becomes a number, while `[1]` and `abc`
            // stay text.
            auto number = json_parse(v);
            row[k] = number && number->is_number() ? *number : Json(v);
        }
        out.push_back(std::move(row));
    }
    return out;
}

// One file name per line. A missing or unreadable list gives an empty set, so doubt leads to one
// more announcement rather than to mail nobody hears of.
std::set<std::string> mail_notified_read(const fs::path& mailbox) {
    std::set<std::string> names;
    if (auto text = plat::read_private_file(mailbox / ".notified"); text && *text)
        for (const auto& line : split(**text, '\n'))
            if (auto name = trim(line); !name.empty()) names.emplace(name);
    return names;
}

// Adds the name in `.last-bell` to the list. The notice counts its stale letters with this set,
// while inbox_deliver_when_idle tests for fresh ones against `.notified` alone.
std::set<std::string> mail_notified_set(const fs::path& mailbox) {
    std::set<std::string> names = mail_notified_read(mailbox);
    if (auto bell = plat::read_private_file(mailbox / ".last-bell"); bell && *bell)
        if (auto name = trim(**bell); !name.empty()) names.emplace(name);
    return names;
}

void mail_held_clear(const fs::path& mailbox) {
    const fs::path held = mailbox / ".held";
    std::error_code ec;
    // Removing a file that is not there returns false with no error set, so both a removed and an
    // absent marker leave here and only a real failure is logged.
    if (fs::remove(held, ec) || !ec || ec == std::errc::no_such_file_or_directory) return;
    log_line(fmt::format("[tarnkit:mail] cannot remove {} ({}) — this mailbox will keep reporting a hold that has been "
                         "lifted, which is the wrong direction for a sender reading its receipt.",
                         held.string(), ec.message()));
}

// Writes the list anew rather than adding to it: `letters` must hold all the waiting ones, since a
// name left out counts as unannounced again. This is also how the names of retired letters drop
// out. An empty vector changes nothing, not even an old list.
void mail_mark_announced(const fs::path& mailbox, const std::vector<InboxLetter>& letters) {
    if (letters.empty()) return;
    std::string names;
    for (const auto& l : letters) {
        if (!names.empty()) names += '\n';
        names += letter_stored_name(l);
    }
    const fs::path notified = mailbox / ".notified";
    auto cannot_write = [&](const std::string& error) {
        log_line(fmt::format("[tarnkit:mail] cannot write {} ({}) — nothing is lost, the mail is on disk, but this "
                             "mailbox will be announced again at the next idle because this write is the only thing "
                             "that suppresses it.",
                             notified.string(), error));
    };
    // The letters live in the mailbox: when it is gone (its session was deleted meanwhile) there
    // is nothing left to mark, and creating it again would leave a deleted session's folder behind.
    std::error_code ec;
    if (!fs::is_directory(mailbox, ec)) return;
    if (auto written = plat::write_private_file_atomic(notified, names); !written)
        return cannot_write(written.error().message);
    (void)plat::write_private_file_atomic(mailbox / ".last-bell", "");
    // Reached only when the list is on disk; after a failed write the mailbox will be announced
    // again, and its hold marker stays.
    mail_held_clear(mailbox);
}

// Builds one self-closing tag with counts over all the letters and the details of a single one.
// For three letters, one of them announced before and one urgent, with the others asking for
// nothing, it begins `<inbox n="3" act="1" stale="1"` and goes on with the urgent letter.
std::string inbox_notice_render(const std::vector<InboxLetter>& letters) {
    const size_t n = letters.size();
    size_t act = 0, stale = 0;
    std::set<std::string> notified;
    if (!letters.empty()) notified = mail_notified_set(letters.front().file.parent_path().parent_path());
    const InboxLetter* top = nullptr;
    // (urgent, sent-ms, id) ascending; a later letter wins a full tie.
    auto below = [](const InboxLetter& a, const InboxLetter& b) {
        const bool ua = a.urgency == "urgent", ub = b.urgency == "urgent";
        return std::tie(ua, a.sent_ms, a.id) < std::tie(ub, b.sent_ms, b.id);
    };
    for (const auto& l : letters) {
        if (notified.contains(letter_stored_name(l))) ++stale;
        if (!letter_actionable(l)) continue;
        ++act;
        // The newest urgent letter ends up on top, or the newest actionable one when none is
        // urgent.
        if (!top || !below(l, *top)) top = &l;
    }
    // 40 letters still show as `40`; from 41 on the count reads `40+`.
    std::string out = fmt::format("<{} n=\"{}\" act=\"{}\" stale=\"{}\"", "inbox",
                                  n > 40 ? std::string("40+") : std::to_string(n), act, stale);
    if (top) {
        std::string from = top->from.starts_with("agent:") ? top->from.substr(6) : top->from;
        auto env = top->extra.find("envelope");
        // `top` has passed letter_actionable, so without an envelope it can only have got there by
        // being urgent.
        std::string kind = env != top->extra.end() && !env->second.empty() ? env->second : "urgent";
        // Folding and clipping come before the escaping, so the cut cannot fall inside an entity
        // such as `&amp;`.
        std::string subject = utf8_clip(fold_line(top->subject.empty() ? "(no subject)" : top->subject),
                                        kNoticeSubjectChars);
        out += fmt::format(" id=\"{}\" from=\"{}\" kind=\"{}\" subj=\"{}\"", notice_escape(top->id),
                           notice_escape(from), notice_escape(kind), notice_escape(subject));
    }
    out += "/>\n";
    return out;
}

// True once the letter lies in the archive, even when the stamp could not be added. False when it
// stayed where it was or another caller had already moved it, so of several callers only one
// counts it as its own.
bool letter_archive(const fs::path& mailbox, const InboxLetter& letter, std::string_view reason, uint64_t now_ms) {
    const fs::path archive = mail_archive_dir(mailbox);
    if (auto made = plat::create_private_dir_all(archive, "the mail archive"); !made) {
        log_line(fmt::format("[tarnkit:mail] cannot create {}: {}", archive.string(), made.error().message));
        return false;
    }
    // Moved first, stamped after: of two retires of one letter only the one whose rename succeeds
    // archives it, and a crash between the two steps leaves a whole letter without its stamp.
    // An archived letter is never overwritten, not even by a later one of the same id and minute.
    const auto [target, err] = letter_place(letter.file, archive, letter_file_name(letter.sent_ms, letter.id),
                                            [](const fs::path&) { return false; });
    if (err == ENOENT) return false;  // another retire moved it first
    if (err != 0) {
        log_line(fmt::format("[tarnkit:mail] cannot archive {} — it STAYS in the queue: {}", letter.file.string(),
                             std::strerror(err)));
        return false;
    }
    // The reason is folded so that the stamp stays one quoted line at the end of the letter.
    const std::string stamp = fmt::format("\n> archived {} — {}\n", utc_timestamp_from_ms(now_ms), fold_line(reason));
    if (auto appended = append_text(target, stamp); !appended)
        log_line(fmt::format("[tarnkit:mail] cannot stamp {} after archiving: {}", target.string(),
                             appended.error().message));
    return true;
}

// Needs the whole id, not a prefix, and takes the oldest waiting letter that has it. Archived
// letters are not searched, so retiring the same id a second time gives false unless another
// letter with that id is waiting.
bool mail_retire_letter(const fs::path& mailbox, std::string_view id, std::string_view reason, uint64_t now_ms) {
    for (const auto& l : mail_list_active(mailbox))
        if (l.id == id) return letter_archive(mailbox, l, reason, now_ms);
    return false;
}

std::optional<std::pair<fs::path, std::string>> mail_find_letter_file(const fs::path& mailbox, std::string_view id) {
    // The waiting letters come first, so one of them wins over an archived letter of the same id.
    // The order also covers a letter retired during the search: it may vanish from `active`, but
    // the archive is listed afterwards.
    for (const auto& folder : {mail_active_dir(mailbox), mail_archive_dir(mailbox)}) {
        auto letters = mail_read_folder(folder);
        mail_sort(letters);
        for (const auto& l : letters) {
            if (l.id != id) continue;
            // Read a second time because a parsed letter keeps its header values but not its body.
            // When the file is gone by now, the search goes on instead of failing.
            auto text = plat::read_private_file(l.file);
            if (text && *text) return std::pair(l.file, std::move(**text));
        }
    }
    return std::nullopt;
}

// Text without a complete header is returned whole. Otherwise the hyphens of the closing line and
// then the line breaks after them go, including blank lines at the start of the body itself. A
// body that begins with hyphens keeps them, since the line breaks stand in between.
std::string letter_body(std::string_view text) {
    if (!text.starts_with("---\n")) return std::string(text);
    const size_t close = text.find("\n---", 3);
    if (close == std::string_view::npos) return std::string(text);
    std::string_view rest = text.substr(close + 1);
    while (!rest.empty() && rest.front() == '-') rest.remove_prefix(1);
    while (!rest.empty() && rest.front() == '\n') rest.remove_prefix(1);
    return std::string(rest);
}

Result<Json> inbox_message_resolve(const Json& messages, std::string_view id) {
    if (id.empty()) return fail("No message id given — `tarn session inbox list` prints the id to use.");
    std::vector<const Json*> all, matches;
    auto id_of = [](const Json& m) { return json_str(m, "messageId").value_or(""); };
    if (messages.is_array())
        for (const auto& m : messages) all.push_back(&m);
    // Whole ids are tried before prefixes, so a letter `ab` can still be reached while another one
    // is called `abc`.
    for (const Json* m : all)
        if (id_of(*m) == id) return *m;
    for (const Json* m : all)
        if (id_of(*m).starts_with(id)) matches.push_back(m);
    // A prefix resolves only when it fits a single letter; with several candidates the caller gets
    // their full ids to choose from.
    if (matches.size() == 1) return *matches.front();
    if (matches.size() > 1) {
        std::vector<std::string> ids;
        for (const Json* m : matches) ids.push_back(id_of(*m));
        return failf("Message id `{}` is ambiguous — {} messages in this inbox start with it: {}. Nothing was sent and "
                     "nothing was marked read. Type more of the id, or use it in full.",
                     id, matches.size(), fmt::join(ids, ", "));
    }
    if (all.empty())
        return failf("Message `{}` was not found in this inbox — the inbox is EMPTY. There is nothing here to read or "
                     "clear, and an id you have just cleared answers exactly like this.",
                     id);
    std::vector<std::string> shown;
    // At most twelve ids are shown, so a full inbox does not flood the error text: with 15
    // messages the list ends in ` (+3 more)`.
    for (size_t i = 0; i < all.size() && i < 12; ++i) shown.emplace_back(utf8_prefix(id_of(*all[i]), 8));
    const std::string more = all.size() > 12 ? fmt::format(" (+{} more)", all.size() - 12) : "";
    return failf("Message `{}` was not found in this inbox. ⚠ An id that has ALREADY been cleared is not found in "
                 "exactly this way, so this is NOT evidence that the id was wrong — if you have just cleared it, that "
                 "is what happened. {} message(s) are here now: {}{}. Either form resolves: the {}-character id `tarn "
                 "session inbox list` prints, or the full id the `[inbox]` notification prints. `tarn session inbox "
                 "list` is the authority on what is still waiting.",
                 id, all.size(), fmt::join(shown, " "), more, 8);
}

// The id and the subject are checked before a folder is created, so a letter refused for either
// leaves nothing on disk. After that the order matters as well: the thread is looked up before
// rendering because it adds header lines, and old letters are swept only once the new one is in
// place.
Result<StoredLetter> inbox_store(const fs::path& sessions_folder, std::string_view to, const Json& args,
                                 uint64_t now_ms) {
    if (!args.is_object() || !args.contains("message") || !args["message"].is_object())
        return fail("sendInboxMessage requires { message }");
    const Json& msg = args["message"];
    auto refuse = [](std::string reason) { return fail("could not store the message: " + reason); };

    StoredLetter l;
    l.id = json_str(msg, "messageId").value_or("");
    l.urgent = json_str(msg, "urgency") == "urgent";
    // Every front-matter value is one line: a sender label holding a line break must not be able to
    // write a second `from` or a false `sent-ms`.
    l.from = fold_line(json_str(msg, "from").value_or(""));
    const std::string recipient = fold_line(to);

    std::map<std::string, std::string> extra;
    for (const auto& [member, value] : msg.items()) {
        if (reserved_member(member)) continue;
        const std::string key = fold_line(member);
        std::string text;
        if (value.is_boolean() || value.is_number()) {
            text = json_compact(value);
        } else if (value.is_string()) {
            text = fold_line(value.get<std::string>());
        } else if (value.is_null()) {
            // A null member counts as absent and is passed over without a log line.
            continue;
        } else {
            log_line(fmt::format("[tarnkit:mail] {} carried a nested `{}`, which frontmatter cannot round-trip        "
                                 "                  — NOT stored. Put structure in the body.",
                                 recipient, member));
            continue;
        }
        if (text.empty()) continue;
        // The key is tested again after folding, because a member named `from` plus a line break
        // only then turns into `from`. A colon would shift the place where letter_parse splits the
        // line, and a leading hyphen could make the line look like the closing `---`.
        if (key.empty() || reserved_member(key) || key.find(':') != std::string::npos || key.starts_with('-')) {
            log_line(fmt::format("[tarnkit:mail] {} carried a member `{}` that cannot be a frontmatter key — NOT stored.",
                                 recipient, key));
            continue;
        }
        extra[key] = std::move(text);
    }

    if (l.id.empty()) return refuse("a letter with no id cannot be stored — it would be unaddressable");
    if (fold_line(l.id) != l.id)
        return refuse(fmt::format("a message id must be ONE LINE with no leading or trailing space — {} is not, and it "
                                  "is both the lookup key and half the filename, so storing a folded version would "
                                  "leave a letter nobody can open by the id they hold.",
                                  debug_quoted(l.id)));
    const std::string folded_subject = fold_line(json_str(msg, "subject").value_or(""));
    if (folded_subject.empty())
        return refuse(fmt::format(
            "a letter needs a SUBJECT — it is the one line the recipient's notice can show, and without it the bell "
            "that interrupts them cannot say what for.\n  tarn session inbox send <target> \"<body>\" --subject \"<one "
            "line, at most {} chars>\"\n  tarn session send <id> \"<body>\" --subject \"<one line>\"   (in a session, a "
            "long message becomes a letter)",
            kSubjectMaxChars));

    const fs::path mailbox = mailbox_path(sessions_folder, to);
    const fs::path active = mail_active_dir(mailbox);
    if (auto made = plat::create_private_dir_all(active, "the mailbox"); !made)
        return refuse(fmt::format("cannot create {}: {}", active.string(), made.error().message));

    l.subject = subject_clean(folded_subject);

    // Threading: a reply to the sender's newest letter from this recipient, when the sender named
    // no thread itself.
    const auto from_session = json_str(msg, "fromSession");
    if (!json_str(msg, "replyTo") && !json_str(msg, "threadId") && from_session && !from_session->empty()) {
        const auto theirs = mail_list_active(mailbox_path(sessions_folder, *from_session));
        // A letter written by a session carries `agent:` and its id as sender, so this matches
        // what the recipient wrote to the sender earlier.
        const std::string want = "agent:" + std::string(to);
        // The list is sorted oldest first, so walking it backwards meets the newest letter first.
        for (auto it = theirs.rbegin(); it != theirs.rend(); ++it) {
            if (it->from != want) continue;
            extra["replyTo"] = it->id;
            auto thread = it->extra.find("threadId");
            // The thread of the answered letter is carried on; if it has none, its own id starts
            // one. A reply to letter `a1` without a thread gets `a1` both as `replyTo` and as
            // `threadId`.
            extra["threadId"] = thread != it->extra.end() && !thread->second.empty() ? thread->second : it->id;
            break;
        }
    }
    const std::string body = json_str(msg, "body").value_or("");
    if (auto envelope = letter_envelope(body)) extra["envelope"] = *envelope;

    const std::string text = letter_render(l, recipient, extra, now_ms, body);
    // The same `now_ms` goes into the header and into the name. letter_stored_name works out the
    // name again from the header, so the two must agree.
    const std::string name = letter_file_name(now_ms, l.id);
    const fs::path tmp = active / (".tmp-" + safe_name(l.id));
    {
        // One store at a time in a mailbox, across processes: every id of one safe name writes the
        // same temporary, and a letter of the same id is replaced only while no other store can
        // put a letter of another id under that name meanwhile.
        auto lock = plat::shared_file_lock(active);
        if (!lock) return refuse(fmt::format("cannot write {}: {}", tmp.string(), lock.error().message));
        if (auto written = plat::write_private_file_atomic(tmp, text); !written)
            return refuse(fmt::format("cannot write {}: {}", tmp.string(), written.error().message));
        // Only a file that can be read, parses and holds the same id may be replaced, so storing
        // one letter twice within a minute leaves a single file. Anything else under that name is
        // kept, and the new letter takes the next suffix.
        const auto [placed, err] = letter_place(tmp, active, name, [&](const fs::path& taken) {
            auto there = plat::read_private_file(taken);
            if (!there || !*there) return false;
            auto other = letter_parse(**there, taken);
            return other && other->id == l.id;
        });
        if (err != 0) {
            std::error_code ec;
            // The temporary is hidden from listings by its dot, so it would stay behind unnoticed
            // if it were not removed here.
            fs::remove(tmp, ec);
            return refuse(fmt::format("cannot place {}: {}", (active / name).string(), std::strerror(err)));
        }
        // The path really used, which may carry a suffix; inbox_send looks for exactly this path
        // in the listing.
        l.file = placed;
    }

    size_t swept = 0;
    // The times are unsigned, so the first comparison has to come before the subtraction: a letter
    // dated later than `now_ms` would otherwise wrap to a huge age and be archived at once.
    for (const auto& old : mail_list_active(mailbox))
        if (now_ms > old.sent_ms && now_ms - old.sent_ms > kLetterMaxAgeMs &&
            letter_archive(mailbox, old, "aged out", now_ms))
            ++swept;
    if (swept > 0)
        log_line(fmt::format("[tarnkit:mail] {}: swept {} letter(s) older than {} days into archive/ — nothing deleted, "
                             "all still readable with `tarn session inbox read <id>`.",
                             mailbox.string(), swept, 3));
    return l;
}

// Once the letter is stored the call succeeds, whatever becomes of the notice: a failed push shows
// as `undeliverable` in `delivery` while `success` stays true, and the letter goes on waiting in
// its folder.
asio::awaitable<Result<Json>> inbox_send(ManagerHandle m, std::string session_id, Json args) {
    auto stored = inbox_store(m->state_dir / "sessions", session_id, args, now_ms());
    if (!stored) co_return fail(std::move(stored.error()));
    const fs::path mailbox = session_mail_dir(*m, session_id);
    // Listed after the store and its sweep, so the mirrored list and the `queued` count take in
    // the new letter and leave out those just archived.
    const auto waiting = mail_list_active(mailbox);
    const bool live = m->live->has(session_id);
    // Only a session living here has a state document this daemon writes; an id of no session
    // must not name a document on the server.
    if (live) co_await inbox_mirror_to_doc(m, session_id, mail_letters_json(waiting));

    std::string delivery = "queued";
    // A letter that is not urgent, or whose session does not live here, stays `queued` and no turn
    // is pushed for it now.
    if (live && stored->urgent) {
        // The letter may have been retired between the store and the listing. Its id is then not
        // worth naming, and the general notice about what still waits is sent instead.
        const bool listed = std::any_of(waiting.begin(), waiting.end(),
                                        [&](const InboxLetter& l) { return l.file == stored->file; });
        const std::string text =
            listed ? fmt::format("[inbox] URGENT · {} · \"{}\" · id {}\n", stored->from,
                                 stored->subject.empty() ? "(no subject)" : stored->subject, stored->id)
                   : inbox_notice_render(waiting);
        auto reply = co_await session_send_text(m, session_id, text);
        const bool delivered = reply && reply->is_object() && reply->contains("delivered") &&
                               (*reply)["delivered"].is_boolean() && (*reply)["delivered"].get<bool>();
        delivery = delivered ? "delivered" : "undeliverable";
    }
    Json out = Json::object();
    out["success"] = true;
    out["messageId"] = stored->id;
    out["delivery"] = delivery;
    out["queued"] = waiting.size();
    out["file"] = stored->file.string();
    co_return out;
}

}  // namespace tarn::session
