/*
 * Takes one declared file from the network to its final quarantine name, and closes the grant that
 * allowed it. A request passes through four stages: look up channel and grant, open a locked
 * buffer, stream and check the bytes, then rename and mark the grant under the channel's lock.
 * File and store work is handed to blocking jobs whose outcome comes back in locals of the
 * coroutine: a set refusal ends the request with that reply. Grant rows are read twice, without
 * the lock at the start to turn requests away early and again under it at the close, where the
 * second reading decides. Events are recorded outside the locked jobs, because recording one takes
 * the same lock.
 */
#include "channel/calls/uploads.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <openssl/crypto.h>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/digest.hpp"
#include "base/encoding.hpp"
#include "base/runtime.hpp"
#include "base/text.hpp"
#include "channel/calls/window.hpp"
#include "session/send/message.hpp"

namespace tarn::channel {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

// Must be at least as long as the longest signature tested in chan_executable_kind, which is 4
// bytes.
constexpr size_t kSniffBytes = 8;

// The default argument is evaluated at the call, so it reads the errno of that moment; call it
// before any cleanup that could overwrite the value.
std::string errno_text(int e = errno) { return std::error_code(e, std::generic_category()).message(); }

// The comparison takes the same time wherever the first difference lies, so timing does not tell
// how much of a guess was right. The length test comes first because CRYPTO_memcmp reads the same
// count from both sides.
bool same_secret(std::string_view a, std::string_view b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The first object row with this id.
const Json* grant_row(const std::vector<Json>& rows, std::string_view id) {
    // The answer points into `rows`, so it holds only while that vector is alive and not resized.
    for (const Json& row : rows)
        if (row.is_object() && grant_text(row, "id") == id) return &row;
    return nullptr;
}

// A buffer no live request holds: its flock can be had. Only plain files are looked at.
void sweep_stale_buffers(int dirfd) {
    // Opening "." anew gives the listing its own read position, leaving the caller's descriptor
    // untouched.
    plat::UniqueFd listing(::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!listing) return;
    DIR* d = ::fdopendir(listing.release());
    if (!d) return;
    while (dirent* e = ::readdir(d)) {
        const std::string_view name = e->d_name;
        if (!name.ends_with(".part")) continue;
        // A link at the name fails to open, and O_NONBLOCK keeps a FIFO from hanging the sweep
        // while it holds the channel's lock.
        plat::UniqueFd f(::openat(dirfd, e->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat st {};
        if (!f || ::fstat(f.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        // An flock belongs to the open file, not to the process, so a buffer of another live
        // request in this same daemon also refuses the lock and is kept.
        if (::flock(f.get(), LOCK_EX | LOCK_NB) == 0) ::unlinkat(dirfd, e->d_name, 0);
    }
    ::closedir(d);
}

// One request's buffer: open, locked for as long as the request lives, in the call's folder.
struct Buffer {
    // There is no destructor that unlinks: a request dropped midway just closes `fd`, which
    // releases the flock and leaves the file for a later sweep.
    plat::UniqueFd dir;
    plat::UniqueFd fd;
    std::string name;    // in `dir`
    std::string stored;  // the final name in `dir`
    uint64_t pos = 0;

    // Unlinks before closing, so the lock is still held while the name goes. A second call does
    // nothing, and once `name` has been cleared a call only closes the descriptor.
    void remove() {
        if (fd && !name.empty()) ::unlinkat(dir.get(), name.c_str(), 0);
        fd.reset();
    }
};

// Without `event_reason` the caller still gets the reply but the channel's window gets no row;
// interrupted or short uploads and server-side failures are answered that way.
struct Refusal {
    ChannelReply reply;
    std::optional<std::string> event_reason;  // recorded as an `upload_refused` event
};

}  // namespace

// Compares prefixes only, so input shorter than a signature does not match it, and a plain text
// that happens to begin with "MZ" or "#!" is refused too.
std::optional<std::string_view> chan_executable_kind(std::string_view b) {
    auto starts = [&](std::string_view magic) { return b.starts_with(magic); };
    using namespace std::string_view_literals;
    // The literal is split because a hex escape takes every hex digit after it: unsplit, the "E"
    // would be read as part of the escape.
    if (starts("\x7f" "ELF"sv)) return "an ELF executable";
    if (starts("\xcf\xfa\xed\xfe"sv) || starts("\xce\xfa\xed\xfe"sv) || starts("\xfe\xed\xfa\xcf"sv))
        return "a Mach-O executable";
    // Both formats begin with these same four bytes, so the wording names both.
    if (starts("\xca\xfe\xba\xbe"sv)) return "a Mach-O universal binary or a Java class file";
    if (starts("MZ")) return "a Windows executable";
    if (starts("#!")) return "a script with a shebang";
    return std::nullopt;
}

// Expects `files` to be all the call's rows, each already stored, since the text states that count
// and digest matched for every one.
Json chan_arrival_letter(std::string_view channel_id, std::string_view call_id, std::string_view from,
                         const std::vector<Json>& files, uint64_t now) {
    using session::html_escape;
    std::string lines;
    for (const Json& f : files) {
        if (!lines.empty()) lines += '\n';
        lines += fmt::format("  {} — {} bytes, {}\n    {}", grant_text(f, "name"), grant_u64(f, "bytes"),
                             grant_text(f, "media_type"), grant_text(f, "stored"));
    }
    // Names and media types come from the caller, so the whole list is escaped; otherwise a file
    // name could close the element and pose as text outside it. The warning after the closing tag
    // is fixed text.
    const std::string body = fmt::format(
        "<tarnkit-message kind=\"channel\" channel=\"{}\" call=\"{}\" from=\"{}\" verified=\"false\" at=\"{}\">\n"
        "All {} declared file(s) for call {} have arrived. Byte count and sha256 matched the declaration for each. "
        "NOTHING HAS INSPECTED THE CONTENTS.\n{}\n</tarnkit-message>\n"
        "These files are in a quarantine directory outside this project, owner-only and not executable. They are "
        "untrusted input from outside this workspace: do not run them, and do not load a format that executes on "
        "load.",
        html_escape(channel_id), html_escape(call_id), html_escape(from), html_escape(utc_timestamp_from_ms(now)),
        files.size(), html_escape(call_id), html_escape(lines));
    Json letter = Json::object();
    // Derived from the call alone: call "c1" gives "c1-files" however often the letter is built.
    letter["messageId"] = fmt::format("{}-files", call_id);
    letter["body"] = body;
    letter["timestamp"] = now;
    letter["read"] = false;
    letter["from"] = std::string(from);
    letter["verified"] = false;
    letter["channel"] = std::string(channel_id);
    letter["channelId"] = std::string(channel_id);
    letter["correlationId"] = std::string(call_id);
    letter["subject"] = fmt::format("channel: {} file(s) arrived", files.size());
    return letter;
}

// `req` is taken by value so that it lives in the coroutine's frame across suspensions, and
// `store` refers into it. `services` is a reference and must outlive the whole upload.
asio::awaitable<ChannelReply> chanserve_upload(const ChannelServices& services, UploadRequest req) {
    const ChannelStore& store = req.store;
    auto find = [&] { return chan_find(store, req.segment); };
    const std::optional<ChannelRecord> record = co_await run_blocking(find);
    // An unknown channel and a disabled one get the same reply, so a caller cannot tell them
    // apart.
    if (!record || !chan_enabled(*record)) co_return chan_not_found_reply();
    const std::string channel_id = json_str(*record, "id").value_or("");

    // The job refers to `event` and to locals of the coroutine, so the returned awaitable has to
    // be awaited while they are alive, as each use here does at once.
    auto record_event = [&](Json event) -> asio::awaitable<void> {
        std::function<void()> job = [&] { chan_record_call(store, channel_id, event, now_ms()); };
        co_await chan_on_pool(store, channel_id, std::move(job));
    };

    std::string grant_id;
    if (auto it = req.query.find("grant"); it != req.query.end()) grant_id = std::string(trim(it->second));
    if (grant_id.empty()) co_return chan_json_error(400, "no_grant", "pass ?grant=<id> from the /send response");
    if (!req.upload_token || req.upload_token->empty())
        co_return chan_json_error(400, "no_upload_token",
                                  "send the grant's upload_token in the `x-upload-token` header");

    auto load = [&] { return chan_grants_load(req.root, channel_id, false); };
    const std::vector<Json> rows = co_await run_blocking(load);
    const Json* found = grant_row(rows, grant_id);
    // The row holds the token's digest rather than the token, so the presented one is hashed
    // before comparing. A wrong token and an unknown id get the same 404, which does not reveal
    // that a grant exists.
    if (!found || !found->contains("token_sha256") ||
        !same_secret(grant_text(*found, "token_sha256"), sha256_lower_hex(*req.upload_token)))
        co_return chan_json_error(404, "unknown_grant", "no such upload grant for this channel");
    const Json row = *found;
    const std::string name = grant_text(row, "name");
    const std::string call = grant_text(row, "call");
    const uint64_t declared = grant_u64(row, "bytes");

    auto refused_event = [&](std::string_view reason) {
        return chan_refused_event(call, "upload_refused", name, reason);
    };
    // Spares a used grant the streaming. Two requests can both pass here; the test is repeated
    // under the lock at the close. It precedes the expiry test, so a used and expired grant
    // answers 409, not 410.
    if (!grant_text(row, "stored").empty()) {
        co_await record_event(refused_event("already_uploaded"));
        co_return chan_json_error(409, "already_uploaded", "this grant has already been used");
    }
    // The last millisecond still counts: with `expires` 1000, a `now` of 1000 passes and 1001 is
    // refused. Expiry is not tested again, so an upload begun in time may finish late.
    if (grant_u64(row, "expires") < req.now) {
        co_await record_event(refused_event("grant_expired"));
        co_return chan_json_error(410, "grant_expired",
                                  "this upload grant has expired; send the message again to get a new one");
    }

    // The folder, and this request's buffer in it, made under the channel's lock so that a sweep of
    // stale buffers never takes one that another request has made but not locked yet.
    const fs::path folder = chan_quarantine_dir(channel_id, call);
    auto buffer = std::make_shared<Buffer>();
    buffer->stored = chan_stored_name(grant_u64(row, "index"), name);
    std::optional<ChannelReply> open_refusal;
    std::function<void()> open_job = [&] {
        if (!plat::create_private_dir_all(folder, "the quarantine directory")) {
            open_refusal = chan_json_error(500, "no_quarantine", "could not prepare the quarantine directory");
            return;
        }
        // Held only until this job returns, not while bytes arrive, so a slow upload does not
        // block the channel. From then on the buffer's own flock protects it.
        auto held = chan_lock(store, channel_id);
        // Later steps name files relative to this descriptor, so they stay in this folder even if
        // its path comes to mean something else.
        buffer->dir.reset(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!held || !buffer->dir) {
            open_refusal = chan_json_error(500, "no_quarantine", "could not prepare the quarantine directory");
            return;
        }
        sweep_stale_buffers(buffer->dir.get());
        // Only the last extension is dropped, and four random bytes give eight hex digits:
        // "a.tar.gz" becomes something like "a.tar.1a2b3c4d.part". The ".part" ending is what the
        // sweep looks for.
        buffer->name = fmt::format("{}.{}.part", fs::path(buffer->stored).replace_extension("").string(),
                                   hex_lower(random_bytes(4)));
        buffer->fd.reset(::openat(buffer->dir.get(), buffer->name.c_str(),
                                  O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        // The mode given at creation is narrowed by the umask; fchmod sets it exactly. The tests
        // stop at the first failure, so errno_text() below reports that step, and it is read
        // before remove() runs.
        if (!buffer->fd || ::fchmod(buffer->fd.get(), 0600) != 0 || ::flock(buffer->fd.get(), LOCK_EX) != 0) {
            open_refusal = chan_json_error(500, "no_buffer", fmt::format("could not open the upload buffer: {}",
                                                                         errno_text()));
            buffer->remove();
        }
    };
    co_await chan_on_pool(store, channel_id, std::move(open_job));
    if (open_refusal) co_return std::move(*open_refusal);

    // The bytes, as they arrive: held to the declared size, digested, the first few kept aside.
    Sha256Stream digest;
    std::string first;
    uint64_t received = 0;
    std::optional<Refusal> refusal;
    auto remove_buffer = [&] { buffer->remove(); };
    for (;;) {
        // Starts as an empty piece, which is the end mark, so a request without a body leaves the
        // loop with nothing received.
        Result<std::string> piece = std::string();
        if (req.body) piece = co_await req.body();
        if (!piece) {
            refusal = Refusal{chan_json_error(400, "upload_interrupted",
                                              "the upload did not complete; retry the same grant"),
                              std::nullopt};
            break;
        }
        if (piece->empty()) break;
        // `received` never exceeds `declared`, so the subtraction cannot wrap, as adding the sizes
        // might. With 10 declared and 8 received, a piece of 3 is over the 2 left and is refused
        // before any of it is written.
        if (piece->size() > declared - received) {
            refusal = Refusal{chan_json_error(413, "size_mismatch",
                                              fmt::format("this grant is for exactly {} bytes", declared)),
                              fmt::format("more than the declared {} bytes", declared)};
            break;
        }
        // Pieces may be tiny, so the prefix is gathered across them: after a piece of 3 bytes, the
        // next adds at most 5.
        if (first.size() < kSniffBytes) first += piece->substr(0, kSniffBytes - first.size());
        digest.update(*piece);
        received += piece->size();
        auto write = [&]() -> std::optional<std::string> {
            std::string_view data = *piece;
            // pwrite may take only part of the data, so the rest is retried from `pos`; an
            // interrupted call is simply repeated.
            while (!data.empty()) {
                const ssize_t n = ::pwrite(buffer->fd.get(), data.data(), data.size(), off_t(buffer->pos));
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) return errno_text();
                data.remove_prefix(size_t(n));
                buffer->pos += uint64_t(n);
            }
            return std::nullopt;
        };
        // Awaited before the next piece is asked for, so writes stay in order and one piece at a
        // time is held here.
        if (auto failed = co_await run_blocking(write)) {
            refusal = Refusal{chan_json_error(500, "write_failed", fmt::format("write failed: {}", *failed)),
                              std::nullopt};
            break;
        }
    }
    if (!refusal && received < declared)
        refusal = Refusal{chan_json_error(400, "size_mismatch",
                                          fmt::format("this grant is for exactly {} bytes; {} arrived", declared,
                                                      received)),
                          std::nullopt};
    // Each check runs only if none before it refused, so the first cause found is the one
    // reported.
    if (!refusal)
        if (auto kind = chan_executable_kind(first))
            refusal = Refusal{chan_json_error(415, "executable_refused",
                                              fmt::format("this looks like {}; a channel does not accept executables",
                                                          *kind)),
                              fmt::format("refused: {}", *kind)};
    std::string computed;
    if (!refusal) {
        computed = digest.finish_hex();
        if (computed != grant_text(row, "sha256"))
            refusal = Refusal{chan_json_error(422, "hash_mismatch",
                                              "the bytes do not hash to the sha256 this grant was issued for"),
                              "sha256 did not match the declaration"};
    }
    // The grant row has not been touched up to here, so the same grant can be tried again until it
    // expires.
    if (refusal) {
        co_await run_blocking(remove_buffer);
        if (refusal->event_reason) co_await record_event(refused_event(*refusal->event_reason));
        co_return std::move(refusal->reply);
    }

    // Store and close in one step under the lock: of two requests racing on one grant exactly one
    // stores, and the close that leaves no file of the call awaiting is the only one that does.
    const fs::path stored_path = folder / buffer->stored;
    std::optional<Refusal> close_refusal;
    std::vector<Json> call_files;
    std::function<void()> close_job = [&] {
        auto held = chan_lock(store, channel_id);
        if (!held) {
            buffer->remove();
            close_refusal = Refusal{chan_json_error(500, "grant_not_closed", held.error().message), std::nullopt};
            return;
        }
        // Read afresh, because the copy from the start may predate another request's close, and
        // saving it would undo that.
        std::vector<Json> now_rows = chan_grants_load(req.root, channel_id, false);
        const Json* current = grant_row(now_rows, grant_id);
        if (!current) {
            buffer->remove();
            close_refusal = Refusal{chan_json_error(500, "grant_not_closed", "no such grant"), std::nullopt};
            return;
        }
        // Of two requests that both streamed the full file, the second to get the lock finds
        // `stored` set, drops its own buffer and leaves the first one's file alone.
        if (!grant_text(*current, "stored").empty()) {
            buffer->remove();
            close_refusal =
                Refusal{chan_json_error(409, "already_uploaded", "this grant has already been used"), "already_uploaded"};
            return;
        }
        // Contents are flushed before the rename, so a crash should not leave the final name on a
        // file whose bytes never reached the disk. Both names are in one folder, which makes the
        // rename a single atomic step.
        if (::fsync(buffer->fd.get()) != 0 ||
            ::renameat(buffer->dir.get(), buffer->name.c_str(), buffer->dir.get(), buffer->stored.c_str()) != 0) {
            // Taken before remove(), whose own system calls may change errno.
            const std::string why = errno_text();
            buffer->remove();
            close_refusal = Refusal{chan_json_error(500, "store_failed", fmt::format("could not store the upload: {}", why)),
                                    std::nullopt};
            return;
        }
        buffer->name.clear();  // it is the stored file now
        (void)::fsync(buffer->dir.get());
        for (Json& r : now_rows)
            if (r.is_object() && grant_text(r, "id") == grant_id) r["stored"] = stored_path.string();
        // When this fails the renamed file stays while the saved grant still reads unused; a retry
        // derives the same final name and renames over it.
        if (auto saved = chan_grants_save(req.root, channel_id, false, now_rows, *held); !saved) {
            close_refusal = Refusal{chan_json_error(500, "grant_not_closed", saved.error().message), std::nullopt};
            return;
        }
        // Taken from the rows just saved, still under the lock, so the count below reflects this
        // close and not a later one.
        call_files = chan_call_files_of(now_rows, call);
    };
    co_await chan_on_pool(store, channel_id, std::move(close_job));
    buffer->fd.reset();
    if (close_refusal) {
        if (close_refusal->event_reason) co_await record_event(refused_event(*close_refusal->event_reason));
        co_return std::move(close_refusal->reply);
    }

    Json stored_event = Json::object();
    stored_event["callId"] = call;
    stored_event["outcome"] = "uploaded";
    stored_event["attachment"] = name;
    stored_event["bytes"] = received;
    stored_event["sha256"] = computed;
    stored_event["path"] = stored_path.string();
    co_await record_event(std::move(stored_event));

    // With three files in a call, the closes see 2, 1 and 0 awaiting in turn, and only the last
    // goes on to send the letter.
    size_t awaiting = 0;
    for (const Json& f : call_files)
        if (grant_text(f, "state") == "awaiting_upload") ++awaiting;
    if (awaiting == 0 && services.deliver) {
        auto from_job = [&] { return chan_call_from(store.dir, channel_id, call); };
        const std::string from = (co_await run_blocking(from_job)).value_or("channel");
        Json letter = chan_arrival_letter(channel_id, call, from, call_files, now_ms());
        // A failed delivery is logged and nothing more: the file is stored and the grant closed,
        // so the caller still gets its 201.
        auto delivered = co_await services.deliver(req.session_id, std::move(letter));
        if (!delivered)
            log_line(fmt::format("[chanserve] channel {}: the arrival letter of call {} was not delivered: {}",
                                 channel_id, call, delivered.error().message));
    }

    Json out = Json::object();
    out["ok"] = true;
    out["id"] = grant_id;
    out["call_id"] = call;
    out["name"] = name;
    out["bytes"] = received;
    out["sha256"] = computed;
    out["state"] = "received";
    // Tells the caller how many files of the call are still to be sent; 0 means this was the last.
    out["awaiting_upload"] = awaiting;
    out["inspected"] = false;
    out["note"] = "stored unread, outside the project tree, non-executable. Contents were not inspected.";
    co_return chan_json_reply(201, out);
}

}  // namespace tarn::channel
