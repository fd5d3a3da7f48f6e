/*
 * Writes one session into a bundle folder in an order that keeps a manifest from standing beside
 * files it does not describe, and renders the results of an import run as text or JSON. An export
 * takes the folder's lock, writes transcript, session record and manifest to temporaries, removes
 * the old manifest, then renames the new files into place with the manifest last. Directory
 * flushes between these steps keep their order across a crash. The import summary shares no state
 * with that path and just formats finished results.
 */
#include "skills/bundles/bundleio.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <span>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/digest.hpp"
#include "base/runtime.hpp"
#include "base/text.hpp"
#include "mesh/federation/guardian.hpp"
#include "mesh/sockets/docwire.hpp"
#include "platform/files.hpp"
#include "remote/delivery.hpp"
#include "remote/sealedkey.hpp"
#include "session/life/links.hpp"

namespace tarn::skills {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// One mebibyte: bytes are buffered until they reach this size, so short transcript lines do not
// cost a system call apiece.
constexpr size_t kWriteChunk = size_t(1) << 20;

// A temporary beside a final name. Only exporters holding the folder's lock write these, so one
// found under the lock was left by an export that died and may be overwritten.
fs::path temporary_of(const fs::path& final_path) {
    // The temporary lies in its target's own folder because rename cannot cross file systems;
    // `messages.jsonl` gets `.messages.jsonl.tmp`.
    return final_path.parent_path() / fmt::format(".{}.tmp", final_path.filename().string());
}

Result<void> write_fd(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(Error::from_errno());
        }
        // write may take fewer bytes than offered: if it takes 6 of 10, the loop goes round again
        // with the last 4.
        bytes.remove_prefix(size_t(n));
    }
    return {};
}

// Renames and unlinks change the directory and not the file, so flushing a file does not make them
// last; the directory needs an fsync of its own.
Result<void> sync_dir(const fs::path& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return fail(Error::from_errno().context(dir.string()));
    const int rc = ::fsync(fd);
    // Saved before close, which may overwrite errno.
    const int err = errno;
    ::close(fd);
    if (rc != 0) return fail(Error::from_errno(err).context(dir.string()));
    return {};
}

// A file written through `produce` (which hands its bytes to `emit`) to its temporary, flushed to
// disk before it is closed.
Result<void> write_temporary(const fs::path& tmp,
                             const std::function<Result<void>(const std::function<Result<void>(std::string_view)>&)>& produce) {
    // Once the file is open, failures are held in `done` rather than returned at once, so that the
    // single close below is reached.
    auto fd = plat::create_private_file(tmp);
    if (!fd) return fail(fd.error().context(tmp.string()));
    std::string pending;
    auto flush = [&]() -> Result<void> {
        auto w = write_fd(*fd, pending);
        pending.clear();
        return w;
    };
    auto emit = [&](std::string_view bytes) -> Result<void> {
        pending += bytes;
        if (pending.size() >= kWriteChunk) return flush();
        return {};
    };
    Result<void> done = produce(emit);
    // Sends what is left below kWriteChunk; without this a small file would stay empty.
    if (done) done = flush();
    if (done && ::fsync(*fd) != 0) done = fail(Error::from_errno());
    ::close(*fd);
    // The temporary stays behind on failure; bundle_export_write removes it.
    if (!done) return fail(done.error().context(tmp.string()));
    return {};
}

Result<void> rename_into(const fs::path& from, const fs::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return fail(Error::from_errno().context(to.string()));
    return {};
}

}  // namespace

// Exports one session and returns its manifest entry, with the count, size and digest gathered
// while the transcript was written. On an error before the old manifest is removed, the files
// under their final names are still the previous ones.
Result<BundleManifestEntry> bundle_export_write(const fs::path& out, const std::string& session_id,
                                                const std::vector<TranscriptMessage>& messages, const Json& record,
                                                uint64_t created_at) {
    // The id names a folder inside the bundle, and nothing else: never a path that leaves it.
    if (session_id.empty() || session_id == "." || session_id == ".." ||
        session_id.find_first_of(std::string_view("/\0", 2)) != std::string::npos)
        return failf("session id \"{}\" cannot name a folder of a bundle", session_id);
    const fs::path dir = out / "sessions" / session_id;
    if (auto made = plat::create_missing_dirs(dir); !made) return fail(made.error());
    const fs::path manifest = out / "bundle.json";
    // Taken before a temporary is touched and held until the function returns, so the cleanup on
    // failure runs under it too.
    auto lock = plat::shared_file_lock(manifest);
    if (!lock) return fail(lock.error());

    const fs::path transcript = dir / "messages.jsonl", session = dir / "session.json";
    const fs::path transcript_tmp = temporary_of(transcript), session_tmp = temporary_of(session),
                   manifest_tmp = temporary_of(manifest);
    // Works at whatever stage the export fails: a temporary not yet made or already renamed is
    // simply absent, and the ignored unlink does not touch files already in place.
    auto discard = [&] {
        for (const fs::path* p : {&transcript_tmp, &session_tmp, &manifest_tmp}) ::unlink(p->c_str());
    };

    BundleManifestEntry entry{.sid = session_id};
    TranscriptDigest digest;
    auto wrote = write_temporary(transcript_tmp, [&](const auto& emit) -> Result<void> {
        std::string line;
        for (const TranscriptMessage& m : messages) {
            line = json_compact(log_message_value(m));
            line += '\n';
            // The newline is counted too, so the sum is the size of the finished file.
            entry.bytes += line.size();
            digest.add(m.id, m.created_at, m.content);
            if (auto w = emit(line); !w) return w;
        }
        return {};
    });
    entry.messages = digest.count();
    entry.sha256 = digest.finish();
    auto whole = [](std::string text) {
        return [text = std::move(text)](const auto& emit) { return emit(text); };
    };
    if (wrote) wrote = write_temporary(session_tmp, whole(json_pretty(record) + "\n"));
    // Has to come after the transcript, whose writing fills in the entry's count, size and digest.
    if (wrote) wrote = write_temporary(manifest_tmp, whole(json_pretty(bundle_manifest_json(created_at, {entry})) + "\n"));
    if (!wrote) {
        discard();
        return fail(wrote.error());
    }
    // The old manifest goes first: from here until the new one is in place a reader finds none,
    // rather than an old digest beside a new transcript.
    if (::unlink(manifest.c_str()) != 0 && errno != ENOENT) {
        // Reads errno before discard, whose unlinks may change it.
        Error e = Error::from_errno().context(manifest.string());
        discard();
        return fail(e);
    }
    // Makes the removal last before a file is replaced; otherwise a crash could bring the old
    // manifest back beside the new transcript.
    Result<void> placed = sync_dir(out);
    if (placed) placed = rename_into(transcript_tmp, transcript);
    if (placed) placed = rename_into(session_tmp, session);
    // Both renames reach the disk before the manifest that describes them appears.
    if (placed) placed = sync_dir(dir);
    if (placed) placed = rename_into(manifest_tmp, manifest);
    if (placed) placed = sync_dir(out);
    if (!placed) {
        discard();
        return fail(placed.error());
    }
    return entry;
}

}  // namespace tarn::skills

namespace tarn::skills {

// Both forms keep the order of the results. The JSON form returns early and holds the per-session
// data without totals; the text form adds them in its closing line.
std::string session_import_summary(const std::vector<SessionImportResult>& results, bool dry_run, bool json) {
    if (json) {
        Json sessions = Json::array();
        for (const SessionImportResult& r : results) {
            Json o = Json::object();
            o["sid"] = r.sid;
            o["status"] = r.status;
            o["messagesTotal"] = r.messages_total;
            o["messagesAppended"] = r.messages_appended;
            o["messagesDeduped"] = r.messages_deduped;
            o["bytes"] = r.bytes;
            o["sha256"] = r.sha256;
            o["inboxTotal"] = r.inbox_total;
            Json dropped = Json::array();
            for (const NotCarriedField& f : r.dropped) {
                Json d = Json::object();
                d["key"] = f.key;
                d["reason"] = f.reason;
                dropped.push_back(std::move(d));
            }
            o["dropped"] = std::move(dropped);
            o["errors"] = r.errors;
            // The key is present just for a session stored under another id, so a reader can test
            // for it.
            if (r.imported_as) o["importedAs"] = *r.imported_as;
            sessions.push_back(std::move(o));
        }
        Json report = Json::object();
        report["dryRun"] = dry_run;
        report["sessions"] = std::move(sessions);
        return json_pretty(report) + "\n";
    }
    std::string text = dry_run ? "DRY RUN — nothing was written.\n\n" : "";
    uint64_t imported = 0, dropped = 0;
    for (const SessionImportResult& r : results) {
        // Ids, keys and errors come from the bundle: escaped before they reach a terminal.
        text += fmt::format("{:<24} {:<18} {} message(s)\n", terminal_safe_line(r.sid), r.status, r.messages_total);
        if (r.imported_as)
            text += fmt::format("    another session of this workspace has this id; imported as new session {}\n",
                                terminal_safe_line(*r.imported_as));
        // With both counts at 0, as after a refusal, the line is left out.
        if (r.messages_appended > 0 || r.messages_deduped > 0)
            text += fmt::format("    appended {}  already present {}\n", r.messages_appended, r.messages_deduped);
        if (r.inbox_total > 0) text += fmt::format("    inbox {} event(s) carried\n", r.inbox_total);
        for (const NotCarriedField& f : r.dropped)
            text += fmt::format("    not carried: {} — {}\n", terminal_safe_line(f.key), f.reason);
        for (const std::string& e : r.errors) text += fmt::format("    ! {}\n", terminal_safe_line(e));
        if (r.status == "imported") ++imported;
        // Summed whatever the status, unlike `imported`: three sessions with 2 dropped fields
        // each, one of them imported, end in `3 session(s) read · 1 imported · 6 field(s) not
        // carried`.
        dropped += r.dropped.size();
    }
    text += fmt::format("\n{} session(s) read · {} imported · {} field(s) not carried\n", results.size(), imported,
                        dropped);
    text += "The source bundle was not modified. Re-running this import is safe — it resumes rather than "
            "duplicating.\n";
    return text;
}

}  // namespace tarn::skills
