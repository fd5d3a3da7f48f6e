#include "skills/bundles/bundleioparts.hpp"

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
#include "foundation/config.hpp"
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

// Messages prepared on the blocking pool per hand-over: enough to keep the log busy, small enough
// that no runtime thread waits long and memory stays flat however long the transcript.
constexpr size_t kImportBatch = 256;

// "[import] …" lines: what a session id or error from a bundle says reaches the terminal escaped,
// on the note's one line.
void import_note(std::string_view text) { plat::print_err(terminal_safe_note(text)); }

// A transcript message made ready for the log on the blocking pool.
struct ImportPending {
    std::string id;
    SealedValue payload;
};

// What the blocking reader of one run holds between hand-overs.
struct ImportReadState {
    JsonlReader reader;
    std::string file;
    std::string session_id;
    std::vector<UrlMove> moves;
    std::set<std::string> present;
    LogKey key;
    std::string context;
    std::set<std::string> observed;
};

struct ImportBatch {
    std::vector<ImportPending> items;
    uint64_t present = 0;  // messages skipped because the log already holds their id
    bool end = false;
};

// The next batch: every counted line is searched for moved URLs; lines whose id the log holds are
// only counted; the others are written as their log value and sealed when the session is.
Result<ImportBatch> import_batch_read(ImportReadState& st) {
    ImportBatch batch;
    while (batch.items.size() < kImportBatch) {
        auto line = st.reader.next();
        if (!line) return failf("{}:{}: {}", st.file, st.reader.lines_read() + 1, line.error().message);
        if (!*line) {
            batch.end = true;
            break;
        }
        auto parsed = transcript_line_parse((*line)->text, st.file, (*line)->number + 1);
        if (!parsed) return fail(parsed.error());
        if (!*parsed) continue;
        auto message = chat_entry_message(**parsed, 0);
        if (!message) continue;
        if (!st.moves.empty()) {
            auto text = json_compact_strict(message->content);
            if (text) url_moves_observe(st.moves, *text, st.observed);
        }
        if (st.present.contains(message->id)) {
            ++batch.present;
            continue;
        }
        auto sealed = log_payload_seal(st.key, st.context, log_message_value(*message));
        if (!sealed)
            return failf("{}: refusing to import {} in the clear into an encrypted session: {}", st.session_id,
                         message->id, sealed.error().message);
        batch.items.push_back({std::move(message->id), std::move(*sealed)});
    }
    return batch;
}

// The ids of the transcript that the log already holds, counted once each.
Result<uint64_t> import_present_count(const fs::path& transcript, const std::set<std::string>& present) {
    JsonlReader reader;
    auto opened = reader.open(transcript);
    if (!opened) return fail(opened.error());
    uint64_t found = 0;
    if (!*opened || present.empty()) return found;
    const std::string file = transcript.string();
    std::set<std::string> counted;
    for (;;) {
        auto line = reader.next();
        if (!line) return failf("{}:{}: {}", file, reader.lines_read() + 1, line.error().message);
        if (!*line) return found;
        auto parsed = transcript_line_parse((*line)->text, file, (*line)->number + 1);
        if (!parsed) return fail(parsed.error());
        if (!*parsed) continue;
        const std::string& id = (*parsed)->find("id")->get_ref<const std::string&>();
        if (present.contains(id) && counted.insert(id).second) ++found;
    }
}

struct ImportRunCounters {
    uint64_t appended = 0;
    uint64_t deduped = 0;
    uint64_t drops = 0;
    std::set<std::string> observed;
};

// One message to the chat log, its id the idempotency key; a lost connection is reopened once and
// the append tried again.
asio::awaitable<Result<void>> import_append(const ImportConnection& conn, const std::string& log_id,
                                            const std::string& session_id, mesh::LogHandle& log, ImportPending item,
                                            ImportRunCounters& counters, uint64_t total) {
    std::optional<std::string> idem = item.id;
    std::optional<std::string> no_subject;
    auto reply = co_await mesh::log_append(log, idem, no_subject, item.payload.enc, item.payload.bytes);
    if (!reply) {
        auto reopened = co_await mesh::log_connect(kImportDial, conn.ws_url, conn.workspace, log_id, nullptr,
                                                   conn.token);
        if (!reopened)
            co_return failf("{}; reopen failed: {}", reply.error().message, reopened.error().message);
        co_await mesh::log_close(log);
        log = std::move(*reopened);
        ++counters.drops;
        import_note(fmt::format("[import] {}: log connection dropped after {} append(s) — reopened and retrying\n",
                                session_id, counters.appended));
        reply = co_await mesh::log_append(log, idem, no_subject, item.payload.enc, item.payload.bytes);
        if (!reply) co_return fail(reply.error());
    }
    if (reply->deduped) ++counters.deduped;
    else ++counters.appended;
    if (counters.appended % 500 == 0)
        import_note(fmt::format("[import] {}: {} appended / {} total\n", session_id, counters.appended, total));
    co_return Result<void>{};
}

// The transcript read again and appended in file order. Lines are read and prepared on the
// blocking pool a batch at a time; each append is awaited before the next, so the log receives
// the transcript's order and no runtime thread waits on the disk.
asio::awaitable<Result<void>> import_run(fs::path transcript, std::vector<UrlMove> moves, std::set<std::string> present,
                                         LogKey key, std::string context, std::string session_id, uint64_t total,
                                         const ImportConnection& conn, const std::string& log_id, mesh::LogHandle& log,
                                         ImportRunCounters& counters) {
    auto st = std::make_shared<ImportReadState>();
    st->file = transcript.string();
    st->session_id = session_id;
    st->moves = std::move(moves);
    st->present = std::move(present);
    st->key = key;
    st->context = std::move(context);
    auto open = [st, transcript]() { return st->reader.open(transcript); };
    auto opened = co_await run_blocking(open);
    if (!opened) co_return fail(opened.error());
    if (!*opened) co_return Result<void>{};
    auto next = [st]() { return import_batch_read(*st); };
    for (;;) {
        auto batch = co_await run_blocking(next);
        if (!batch) co_return fail(batch.error());
        counters.deduped += batch->present;
        for (ImportPending& item : batch->items) {
            auto sent = co_await import_append(conn, log_id, session_id, log, std::move(item), counters, total);
            if (!sent) co_return sent;
        }
        if (batch->end) break;
    }
    counters.observed = std::move(st->observed);
    co_return Result<void>{};
}

// The inbox log's letters: their `messageId`s, and how many entries are not a migration note.
struct InboxHeld {
    std::set<std::string> ids;
    uint64_t others = 0;
};

// A log that cannot be read counts as holding nothing.
asio::awaitable<InboxHeld> import_inbox_ids(mesh::LogHandle log, std::string log_id) {
    InboxHeld held;
    const std::string none;
    const LogKey no_key;
    auto read = co_await log_pages(log, [&](const std::vector<mesh::LogEntry>& page) -> Result<void> {
        for (const mesh::LogEntry& entry : page) {
            auto value = log_entry_open(entry, no_key, none, log_id);
            if (!value) {
                if (value.error().kind == LogOpenErrorKind::MalformedPlaintext) continue;
                return fail(value.error().error());
            }
            std::optional<std::string> id;
            if (const Json* message = json_obj(*value, "message")) id = json_str(*message, "messageId");
            if (!id || !is_migration_report_id(*id)) ++held.others;
            if (id) held.ids.insert(std::move(*id));
        }
        return {};
    });
    if (!read) held = {};
    co_return held;
}

// Whether the inbox log holds every event of the session: each one with a `messageId` by that
// id, the others by count.
bool inbox_holds_all(const InboxHeld& held, const std::vector<Json>& events) {
    if (held.others < events.size()) return false;
    for (const Json& event : events) {
        const Json* message = json_obj(event, "message");
        auto id = message ? json_str(*message, "messageId") : std::nullopt;
        if (id && !held.ids.contains(*id)) return false;
    }
    return true;
}

asio::awaitable<Result<void>> import_inbox(const ImportConnection& conn, const SessionRecord& session) {
    const std::string log_id = "inbox-" + session.session_id;
    auto log = co_await mesh::log_connect(kImportDial, conn.ws_url, conn.workspace, log_id, nullptr, conn.token);
    if (!log) co_return fail(log.error());
    const std::set<std::string> present = (co_await import_inbox_ids(*log, log_id)).ids;
    Result<void> done;
    for (const Json& event : session.inbox_events) {
        std::optional<std::string> idem;
        if (const Json* message = json_obj(event, "message")) idem = json_str(*message, "messageId");
        if (idem && present.contains(*idem)) continue;
        auto text = json_compact_strict(event);
        if (!text) {
            done = fail(text.error());
            break;
        }
        std::optional<std::string> none;
        auto sent = co_await mesh::log_append(*log, idem, none, none, std::move(*text));
        if (!sent) {
            done = fail(sent.error());
            break;
        }
    }
    co_await mesh::log_close(*log);
    co_return done;
}

}  // namespace

// One document's value, read over a connection of its own.
asio::awaitable<Result<Json>> import_doc_read(const WorkspaceConn& conn, std::string doc_id) {
    auto doc = co_await mesh::doc_connect(kImportDial, conn.ws_url, conn.workspace, std::move(doc_id), nullptr,
                                          conn.token);
    if (!doc) co_return fail(doc.error());
    auto value = co_await mesh::doc_get(*doc);
    co_await mesh::doc_close(*doc);
    if (!value) co_return fail(value.error());
    co_return std::move(value->first);
}

namespace {

// What the workspace holds of a session's parts written after its transcript: whether its inbox
// log has every event, and its entry in the session registry (written last), null when absent.
// Only reads: a finished session is told from an interrupted one without a write.
struct ImportRest {
    bool inbox_whole = false;
    Json entry;
};

asio::awaitable<Result<ImportRest>> import_rest_read(const WorkspaceConn& conn, const std::string& sid,
                                                     const std::vector<Json>& events) {
    ImportRest rest;
    rest.inbox_whole = events.empty();
    if (!events.empty()) {
        const std::string log_id = "inbox-" + sid;
        auto log = co_await mesh::log_connect(kImportDial, conn.ws_url, conn.workspace, log_id, nullptr, conn.token);
        if (log) {
            const InboxHeld held = co_await import_inbox_ids(*log, log_id);
            rest.inbox_whole = inbox_holds_all(held, events);
            co_await mesh::log_close(*log);
        }
    }
    auto registry = co_await import_doc_read(conn, std::string(kImportRegistryDoc));
    if (!registry) co_return fail(registry.error());
    if (const Json* entry = json_obj(*registry, sid)) rest.entry = *entry;
    co_return rest;
}
// link planted where the note's folders go.
void import_migration_file(const SessionRecord& session, const std::string& preface) {
    std::error_code ec;
    const fs::path dir = session.directory;
    if (session.directory.empty() || !fs::is_directory(dir, ec)) return;
    if (!session::session_config_id_ok(session.session_id)) return;
    const fs::path tarnkit = dir / ".tarnkit", folder = tarnkit / session.session_id;
    for (const fs::path& p : {tarnkit, folder}) {
        const fs::file_status status = fs::symlink_status(p, ec);
        if (fs::exists(status) && !fs::is_directory(status)) return;
    }
    if (!plat::create_missing_dirs(folder)) return;
    (void)plat::write_private_file_atomic(folder / "MIGRATION.md", preface);
}

// The note of an imported session in the chat log, the inbox and its project folder. Only a
// report line that cannot be made ends the import; failed deliveries are reported and passed over.
asio::awaitable<Result<void>> import_notes(const ImportConnection& conn, const SessionRecord& session,
                                           const SessionImportResult& r, const BundleExtras& extras,
                                           const std::set<std::string>& observed, const std::set<std::string>& present,
                                           mesh::LogHandle& chat, const LogKey& key, const std::string& context) {
    const std::string& sid = session.session_id;
    std::vector<const UrlMove*> moves;
    for (const UrlMove& m : extras.url_moves)
        if (observed.contains(m.old)) moves.push_back(&m);
    static const std::vector<std::string> kNoNotes;
    auto notes = extras.notes.find(sid);
    auto preface = migration_preface(sid, r.dropped, moves, notes == extras.notes.end() ? kNoNotes : notes->second);
    if (!preface) co_return Result<void>{};
    const uint64_t now = now_ms();
    const std::string report_id = fmt::format("{}{}", kMigrationReportPrefix, sid);

    if (!present.contains(report_id)) {
        auto text = json_compact_strict(migration_report_line(sid, *preface, now));
        if (!text) co_return fail(text.error());
        auto line = json_parse(*text);
        if (!line) co_return fail(line.error());
        auto sealed = log_payload_seal(key, context, *line);
        if (!sealed) co_return fail(sealed.error());
        std::optional<std::string> idem = report_id;
        std::optional<std::string> none;
        auto sent = co_await mesh::log_append(chat, idem, none, sealed->enc, sealed->bytes);
        if (!sent)
            import_note(fmt::format("[import] {}: migration report NOT recorded in the chat log: {}\n", sid,
                                    sent.error().message));
    }

    const std::string inbox_id = "inbox-" + sid;
    auto inbox = co_await mesh::log_connect(kImportDial, conn.ws_url, conn.workspace, inbox_id, nullptr, conn.token);
    if (inbox) {
        remote::LetterFields letter;
        letter.message_id = report_id;
        letter.from_session = "migration";
        letter.to = sid;
        letter.body = *preface;
        letter.subject = "This session was migrated to Tarnkit";
        letter.urgency = "normal";
        letter.timestamp = now;
        Json wrapped = Json::object();
        wrapped["kind"] = "add";
        wrapped["message"] = remote::inbox_message_json(letter);
        std::optional<std::string> idem = report_id;
        std::optional<std::string> none;
        auto text = json_compact_strict(wrapped);
        std::string failure;
        if (!text) {
            failure = text.error().message;
        } else {
            auto sent = co_await mesh::log_append(*inbox, idem, none, none, *text);
            if (!sent) failure = sent.error().message;
        }
        if (!failure.empty())
            import_note(fmt::format("[import] {}: migration note NOT delivered to the agent's inbox: {}\n", sid,
                                    failure));
        co_await mesh::log_close(*inbox);
    }

    auto write = [&session, &preface] { import_migration_file(session, *preface); };
    co_await run_blocking(write);
    co_return Result<void>{};
}

asio::awaitable<Result<void>> import_doc_patch(const ImportConnection& conn, std::string doc_id, mesh::DocHandle* open,
                                               Json patch, uint64_t* version) {
    mesh::DocHandle doc;
    if (open) {
        doc = *open;
    } else {
        auto made = co_await mesh::doc_connect(kImportDial, conn.ws_url, conn.workspace, doc_id, nullptr, conn.token);
        if (!made) co_return fail(made.error());
        doc = std::move(*made);
    }
    std::optional<uint64_t> any_version;
    auto patched = co_await mesh::doc_patch(doc, any_version, std::move(patch));
    if (!open) co_await mesh::doc_close(doc);
    if (!patched) co_return fail(patched.error());
    if (version) *version = patched->version;
    co_return Result<void>{};
}

// The remote phase: state document, transcript, inbox, notes, registry. Whatever was written before
// a failure stays: it is the prefix a re-run resumes from.
asio::awaitable<Result<void>> import_remote(const ImportConnection& conn, const SessionRecord& session,
                                            const TranscriptScan& scan, SessionImportResult& r,
                                            const ImportOptions& opts, const BundleExtras& extras,
                                            const ImportProof& proof) {
    const std::string& sid = session.session_id;
    auto doc = co_await mesh::doc_connect(kImportDial, conn.ws_url, conn.workspace, "session-" + sid, nullptr,
                                          conn.token);
    if (!doc) co_return fail(doc.error());
    auto current = co_await mesh::doc_get(*doc);
    if (!current) {
        co_await mesh::doc_close(*doc);
        co_return fail(current.error());
    }
    const bool exists = json_str(current->first, "path").has_value();
    const bool sealed_doc = remote::sealed_key_material_of(current->first).has_value();

    const std::string log_id = "chat-" + sid;
    auto log_made = co_await mesh::log_connect(kImportDial, conn.ws_url, conn.workspace, log_id, nullptr, conn.token);
    if (!log_made) {
        co_await mesh::doc_close(*doc);
        co_return fail(log_made.error());
    }
    mesh::LogHandle log = std::move(*log_made);
    const Result<void> ok;
    auto finish = [&](Result<void> outcome) -> asio::awaitable<Result<void>> {
        co_await mesh::log_close(log);
        co_await mesh::doc_close(*doc);
        co_return outcome;
    };

    auto key = co_await remote::session_sealed_key(conn.server, conn.ws_url, conn.token, conn.workspace, sid, true);
    if (!key) co_return co_await finish(fail(key.error()));
    // A sealed session this computer cannot open the key of would otherwise be written in the clear.
    if (!*key && sealed_doc)
        co_return co_await finish(failf("cannot read session {}: this computer holds no device identity to open its "
                                        "key with",
                                        sid));
    const LogKey log_key = *key;
    const std::string context = log_sealing_context(conn.workspace, log_id);

    auto present = co_await log_ids_present(log, log_key, context, log_id);
    if (!present) co_return co_await finish(fail(present.error()));

    // Complete only when every message of this transcript is there: other ids (an earlier
    // import's report) say nothing about a message the bundle has gained since.
    const fs::path transcript = session.messages_path;
    const std::set<std::string>* ids = &*present;
    auto count = [&transcript, ids] { return import_present_count(transcript, *ids); };
    auto found = co_await run_blocking(count);
    if (!found) co_return co_await finish(fail(found.error()));
    auto rest = co_await import_rest_read(conn, sid, session.inbox_events);
    if (!rest) co_return co_await finish(fail(rest.error()));
    // Finished only when the parts written after the transcript are there too: a run cut at the
    // inbox or before the registry row carries the rest now.
    const bool whole = *found >= r.messages_total && rest->inbox_whole && rest->entry.is_object();
    if (exists && whole && !opts.force) {
        r.status = "skipped-existing";
        co_return co_await finish(ok);
    }
    if (exists && !whole)
        import_note(fmt::format("[import] {}: resuming — {} of {} message(s) already present\n", sid, *found,
                                r.messages_total));

    // This machine's record goes before the first write and the mark with it, so a run cut anywhere
    // after finds its session again: the record on this machine, the mark for a later export.
    const std::string workspace = conn.workspace;
    auto started = [&workspace, &sid, &proof] { return import_started_record(home_dir(), workspace, sid, proof); };
    if (auto recorded = co_await run_blocking(started); !recorded) co_return co_await finish(recorded);
    Json state = session_state_doc_build(session, scan);
    state[std::string(kImportMark)] = import_mark_value(proof);
    uint64_t version = 0;
    if (auto patched = co_await import_doc_patch(conn, "session-" + sid, &*doc, state, &version); !patched)
        co_return co_await finish(patched);

    ImportRunCounters counters;
    auto ran = co_await import_run(transcript, extras.url_moves, *present, log_key, context, sid, r.messages_total,
                                   conn, log_id, log, counters);
    if (counters.drops > 0)
        import_note(fmt::format("[import] {}: recovered from {} dropped log connection(s)\n", sid, counters.drops));
    if (!ran) co_return co_await finish(ran);

    if (!session.inbox_events.empty())
        if (auto carried = co_await import_inbox(conn, session); !carried) co_return co_await finish(carried);

    if (auto noted = co_await import_notes(conn, session, r, extras, counters.observed, *present, log, log_key, context);
        !noted)
        co_return co_await finish(noted);

    Json registry = Json::object();
    const Json row = registry_summary_row(state, version);
    registry[sid] = registry_entry_build(sid, session.created_at, row);
    if (auto listed = co_await import_doc_patch(conn, std::string(kImportRegistryDoc), nullptr, registry, nullptr);
        !listed)
        co_return co_await finish(listed);

    r.status = "imported";
    r.messages_appended = counters.appended;
    r.messages_deduped = counters.deduped;
    co_return co_await finish(ok);
}

struct ImportPrepared {
    SessionRecord session;
    TranscriptScan scan;
    ImportProof proof;
};

// The local phase up to the size threshold: nothing is written, the folder is only read.
std::optional<ImportPrepared> import_prepare(const fs::path& folder, const ImportOptions& opts,
                                             const std::string& default_machine, SessionImportResult& r) {
    auto session = legacy_session_read(folder);
    if (!session) {
        r.errors.push_back(session.error().message);
        return std::nullopt;
    }
    auto scan = transcript_scan(session->messages_path);
    if (!scan) {
        r.errors.push_back(scan.error().message);
        return std::nullopt;
    }
    r.messages_total = scan->count;
    r.sha256 = scan->digest;
    std::error_code ec;
    const auto size = fs::file_size(session->messages_path, ec);
    r.bytes = ec ? 0 : uint64_t(size);
    r.inbox_total = session->inbox_events.size();
    auto proof = import_proof_of(*session, *scan);
    if (!proof) {
        r.errors.push_back(proof.error().message);
        return std::nullopt;
    }

    auto [carried, dropped] = metadata_partition(session->metadata, opts.keep_security_context, opts.foreign_source);
    session->metadata = std::move(carried);
    r.dropped = std::move(dropped);
    const std::string old_machine = session->machine_id;
    session_set_machine_id(*session, machine_id_target(old_machine, opts, default_machine));
    if (!opts.path_map.empty()) session_map_path(*session, opts.path_map);
    auto refusals = import_validate(*session, *scan, opts.allow_incomplete);
    if (!refusals.empty()) {
        r.errors.insert(r.errors.end(), refusals.begin(), refusals.end());
        return std::nullopt;
    }
    return ImportPrepared{std::move(*session), std::move(*scan), std::move(*proof)};
}

}  // namespace

asio::awaitable<SessionImportResult> session_import(fs::path folder, ImportOptions opts, std::string default_machine,
                                                    BundleExtras extras, std::optional<ImportConnection> conn) {
    SessionImportResult r;
    const std::string name = folder.filename().string();
    r.sid = is_valid_utf8(name) && !name.empty() ? name : "?";
    auto named = [&r](const std::vector<std::string>& list) { return std::ranges::find(list, r.sid) != list.end(); };
    if ((!opts.only.empty() && !named(opts.only)) || named(opts.exclude)) {
        r.status = "skipped-filtered";
        co_return r;
    }
    auto prepare = [&folder, &opts, &default_machine, &r] { return import_prepare(folder, opts, default_machine, r); };
    auto prepared = co_await run_blocking(prepare);
    if (!prepared) co_return r;

    const uint64_t threshold = opts.confirm_above.value_or(0) != 0 ? *opts.confirm_above : kImportConfirmDefault;
    if (r.bytes > threshold && !opts.yes && !opts.dry_run) {
        r.status = "skipped-large";
        r.errors.push_back(fmt::format("transcript is {} — above the {} confirmation threshold. Nothing is truncated; "
                                       "re-run with --yes to import it in full (or raise --confirm-above).",
                                       size_human(r.bytes), size_human(threshold)));
        co_return r;
    }
    if (opts.dry_run) {
        r.status = "dry-run";
        co_return r;
    }
    if (!conn) {
        r.errors.emplace_back("no mesh connection");
        co_return r;
    }
    auto target = co_await import_target_choose(*conn, prepared->session.session_id, prepared->proof,
                                                prepared->session.messages_path);
    Result<void> done = target ? Result<void>{} : fail(target.error());
    if (target && *target != prepared->session.session_id) {
        prepared->session.session_id = *target;
        r.imported_as = *target;
    }
    if (done) done = co_await import_remote(*conn, prepared->session, prepared->scan, r, opts, extras, prepared->proof);
    if (!done) {
        r.status = "refused";
        r.messages_appended = 0;
        r.messages_deduped = 0;
        r.errors.push_back(done.error().message);
    }
    co_return r;
}

asio::awaitable<Result<std::optional<std::string>>> session_rest_missing(WorkspaceConn conn, std::string session_id,
                                                                         std::vector<Json> inbox_events) {
    auto rest = co_await import_rest_read(conn, session_id, inbox_events);
    if (!rest) co_return fail(rest.error());
    if (!rest->inbox_whole)
        co_return fmt::format("the mesh copy lacks some of its {} inbox event(s)", inbox_events.size());
    if (!rest->entry.is_object()) co_return std::string("the workspace session registry has no entry for it");
    co_return std::nullopt;
}

}  // namespace tarn::skills
