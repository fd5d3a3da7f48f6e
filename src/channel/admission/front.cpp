#include "channel/admission/front.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/runtime.hpp"
#include "base/text.hpp"
#include "channel/admission/grants.hpp"
#include "channel/calls/handler.hpp"
#include "channel/admission/identify.hpp"
#include "channel/store.hpp"
#include "channel/calls/uploads.hpp"
#include "channel/calls/window.hpp"
#include "foundation/ids/project.hpp"
#include "session/livetable.hpp"
#include "tunnel/mount.hpp"

namespace tarn::channel {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace http = boost::beast::http;
using localapi::Request;
using localapi::Response;

namespace {

constexpr std::string_view kJsonType = "application/json; charset=utf-8";

// A header's value when it is plain text: printable ASCII, spaces and tabs.
std::optional<std::string_view> plain_header(const Request& req, std::string_view name) {
    auto it = req.find(boost::beast::string_view(name.data(), name.size()));
    if (it == req.end()) return std::nullopt;
    const std::string_view v(it->value().data(), it->value().size());
    for (char c : v)
        if (!(c == '\t' || (c >= 0x20 && c < 0x7F))) return std::nullopt;
    return v;
}

std::string strip_slashes(std::string_view s) {
    while (!s.empty() && s.front() == '/') s.remove_prefix(1);
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    return std::string(s);
}

std::string query_of(const Request& req) {
    const std::string_view target(req.target().data(), req.target().size());
    const size_t q = target.find('?');
    return q == std::string_view::npos ? std::string() : std::string(target.substr(q + 1));
}

// A header value carries no control character, quote or backslash.
std::string header_safe(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F || c == '"' || c == '\\') c = '_';
    return out;
}

std::string media_type_safe(std::string_view s) {
    for (char c : s)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return "application/octet-stream";
    return s.empty() ? "application/octet-stream" : std::string(s);
}

bool loopback_host_name(std::string_view host) {
    std::string_view name = host;
    if (name.starts_with('[')) {
        if (const size_t close = name.find(']'); close != std::string_view::npos) name = name.substr(0, close + 1);
    } else if (name != "::1") {
        if (const size_t colon = name.rfind(':'); colon != std::string_view::npos) name = name.substr(0, colon);
    }
    return name == "127.0.0.1" || name == "localhost" || name == "[::1]" || name == "::1";
}

// A stored attachment, opened once: its digest is taken from the descriptor the bytes are then sent
// from, so a file swapped in after the check is never the one served. An unchanged file is hashed
// once and then known by its stamp.
struct DownloadFile {
    bool exists = false;
    std::shared_ptr<plat::UniqueFd> fd;
    std::optional<StampedDigest> digest;  // none when not yet known, or when it could not be read
    bool hashed = false;                  // the digest was read (or failed to be), not only looked up
};

// Opens the stored file and takes its digest only when it is already known.
DownloadFile download_open(const fs::path& stored) {
    DownloadFile o;
    struct stat st {};
    o.exists = !stored.empty() && ::stat(stored.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    if (!o.exists) return o;
    o.fd = std::make_shared<plat::UniqueFd>(::open(stored.c_str(), O_RDONLY | O_CLOEXEC));
    if (*o.fd) o.digest = fd_sha256_known(o.fd->get());
    return o;
}

// The grant a download asks for, the caller its call names, and its file.
struct DownloadGrant {
    std::optional<Json> row;
    std::string call_caller;  // the `callerId` the call's window rows name
    std::optional<DownloadFile> file;
};

DownloadGrant download_look(const fs::path& folder, const ChannelStore& store, const std::string& channel_id,
                            const std::string& grant_id) {
    DownloadGrant g;
    if (grant_id.empty()) return g;
    for (const Json& row : chan_grants_load(folder, channel_id, true))
        if (grant_text(row, "id") == grant_id) {
            g.row = row;
            break;
        }
    if (!g.row) return g;
    g.call_caller = chan_call_field(store.dir, channel_id, grant_text(*g.row, "call"), "callerId").value_or("");
    g.file = download_open(grant_text(*g.row, "stored"));
    return g;
}

// The answer to a caller identification turned away: none when the caller was identified.
std::optional<Response> download_unidentified(const Identification& who) {
    if (who.kind == Identification::Kind::none)
        return chan_reply_write(chan_json_error(
            401, "unauthorized",
            "this channel admits only callers bound to a Tarnkit account. Send your own token as `Authorization: "
            "Bearer <token>`; GET /skill.md says how to get one and bind it."));
    if (who.kind == Identification::Kind::refused)
        return chan_reply_write(chan_json_error(who.refusal.status, who.refusal.code, who.refusal.message));
    return std::nullopt;
}

// The download of a granted attachment by a caller the mesh admitted, its method already checked.
// The caller's roster note and the download's event are one change of the channel record under the
// channel's lock, saved once: the bytes wait for one durable write, not two. A file whose digest is
// not yet known is hashed outside the lock, and the decision then taken again.
asio::awaitable<Response> chan_download(const Request& req, const LocatedChannel& at, const AdmittedCaller& admitted,
                                        DownloadGrant g, const std::string& grant_id, uint64_t now,
                                        const std::shared_ptr<localapi::BodyStreams>& streams) {
    const ChannelStore store = chan_store_at(at.folder);
    const std::string& channel_id = admitted.channel_id;

    struct Decided {
        bool gone = false;       // the channel went away before the note
        bool to_hash = false;    // nothing decided yet: the file's digest has to be read first
        Noted noted;
        std::optional<std::string> save_error;
        std::optional<ChannelReply> reply;  // a refusal; none: send the file
    };
    auto decide = [&] {
        Decided d;
        auto held = chan_lock(store, channel_id);
        std::optional<ChannelRecord> record;
        if (held) {
            record = chan_load_by_id(store, channel_id);
            if (!record) {
                d.gone = true;
                return d;
            }
        } else {
            // Not even the lock could be had: the decision is still made, on the copy in hand.
            d.save_error = held.error().message;
            record = admitted.record;
        }
        d.noted = chan_note_admitted(admitted, *record, now_ms());
        if (d.noted.kind != Noted::Kind::known) return d;
        auto refuse = [&](ChannelReply r) { d.reply = std::move(r); };
        auto record_event = [&](const Json& event) {
            if (held) chan_record_call_into(store, channel_id, *record, event, now);
            else log_line(fmt::format("channel {}: a call was not recorded ({})", channel_id, *d.save_error));
        };
        const std::string call = g.row ? grant_text(*g.row, "call") : "";
        const std::string name = g.row ? grant_text(*g.row, "name") : "";
        if (!chan_enabled(*record)) {
            refuse(chan_not_found_reply());
        } else if (grant_id.empty()) {
            refuse(chan_json_error(400, "no_grant", "pass ?grant=<id> from the /replies response"));
        } else if (!g.row) {
            refuse(chan_json_error(404, "unknown_attachment", "no such attachment on this channel"));
        } else if (g.call_caller.empty() || g.call_caller != d.noted.caller_id) {
            // A download grant names no recipient: only the caller whose call the reply answered reads it.
            record_event(chan_refused_event(
                call, "download_refused", name, fmt::format("caller {} is not the caller of this call", d.noted.caller_id)));
            refuse(chan_json_error(404, "unknown_attachment", "no such attachment on this channel"));
        } else if (grant_u64(*g.row, "expires") < now) {
            refuse(chan_json_error(410, "attachment_expired", "this attachment is no longer available"));
        } else if (!g.file->exists) {
            refuse(chan_json_error(410, "attachment_gone", "the sender no longer has this file; ask them to send it again"));
        } else if (!*g.file->fd) {
            // A file that is there but cannot be opened cannot be sent, whatever its contents.
            refuse(chan_json_error(410, "attachment_gone", "the file could not be read"));
        } else if (!g.file->digest && !g.file->hashed) {
            d.to_hash = true;  // nothing written yet: the whole decision is taken again after the read
            return d;
        } else if (!g.file->digest || g.file->digest->hex != grant_text(*g.row, "sha256")) {
            record_event(
                chan_refused_event(call, "download_refused", name, "the file changed after it was approved for sending"));
            refuse(chan_json_error(409, "attachment_changed",
                                   "this file changed after it was approved for sending, so it was not released"));
        } else {
            Json served = Json::object();
            served["callId"] = call;
            served["outcome"] = "downloaded";
            served["attachment"] = name;
            served["bytes"] = grant_u64(*g.row, "bytes");
            record_event(served);
        }
        if (held)
            if (auto saved = chan_save(store, *record, *held); !saved) d.save_error = saved.error().message;
        return d;
    };
    std::optional<Decided> decided;
    for (;;) {
        std::function<void()> job = [&] { decided = decide(); };
        co_await chan_on_pool(store, channel_id, std::move(job));
        if (!decided->to_hash) break;
        DownloadFile& file = *g.file;
        auto hash = [&] {
            file.hashed = true;
            if (auto d = fd_sha256_remembered(file.fd->get())) file.digest = std::move(*d);
        };
        co_await run_blocking(hash);
    }
    if (decided->gone) co_return *download_unidentified(Identification{});
    if (auto turned = download_unidentified(chan_identified(admitted, decided->noted, decided->save_error)))
        co_return *turned;
    if (decided->reply) co_return chan_reply_write(*decided->reply);

    const Json& row = *g.row;
    const DownloadFile& file = *g.file;
    const uint64_t length = grant_u64(row, "bytes");
    Response res(http::status::ok, req.version());
    res.set(http::field::content_type, media_type_safe(grant_text(row, "media_type")));
    res.set(http::field::content_length, std::to_string(length));
    res.set(http::field::content_disposition, fmt::format("attachment; filename=\"{}\"", header_safe(grant_text(row, "name"))));
    res.set("x-content-type-options", "nosniff");
    res.set("x-attachment-sha256", header_safe(grant_text(row, "sha256")));
    res.set(http::field::cache_control, "no-store");
    const bool head = req.method() == http::verb::head;
    if (streams && !head) {
        // A write to the file while it is sent changes its stamp: the answer is cut before its last
        // bytes rather than completing other contents than the ones checked.
        const FileStamp checked = file.digest->stamp;
        const int fd = file.fd->get();
        streams->reply_file = localapi::FileBody{file.fd, 0, length, [fd, checked] { return fd_stamp(fd) == checked; }};
        co_return res;
    }
    ChannelBodyPieces pieces;
    if (head) pieces = []() -> asio::awaitable<Result<std::string>> { co_return std::string(); };
    else pieces = chan_download_stream(file.fd, length);
    if (streams) {
        streams->reply_body = std::move(pieces);
        co_return res;
    }
    // No connection to stream to (a caller holding the whole answer): the body is gathered.
    for (;;) {
        auto piece = co_await pieces();
        if (!piece || piece->empty()) break;
        res.body() += *piece;
    }
    co_return res;
}

// A GET or HEAD of an attachment: the channel located, found again for the caller's admission, and
// the grant and its file looked up, in one turn of the blocking pool; then the mesh's verdict (a
// cached one costs nothing) and the download's one locked turn.
asio::awaitable<Response> chan_fetch(const Request& req, const std::string& segment,
                                     const std::map<std::string, std::string>& query,
                                     const std::shared_ptr<localapi::BodyStreams>& streams,
                                     const ChannelServices& services) {
    const std::optional<std::string> token = chan_mesh_token(chan_request_credential(req, query));
    std::string grant_id;
    if (auto it = query.find("grant"); it != query.end()) grant_id = std::string(trim(it->second));
    struct Found {
        std::optional<LocatedChannel> at;
        std::optional<ChannelRecord> record;
        std::optional<std::string> server;
        DownloadGrant g;
    };
    auto find = [&] {
        Found f;
        f.at = chan_locate(*services.live, segment);
        if (!f.at || !token) return f;
        const ChannelStore store = chan_store_at(f.at->folder);
        f.record = chan_find(store, segment);
        if (!f.record) return f;
        f.server = chan_identity_server();
        f.g = download_look(f.at->folder, store, json_str(*f.record, "id").value_or(segment), grant_id);
        return f;
    };
    Found f = co_await run_blocking(find);
    if (!f.at) co_return chan_reply_write(chan_not_found_reply());
    const uint64_t now = now_ms();
    if (!token) co_return *download_unidentified(Identification{});
    const AdmittedCaller admitted = co_await chanserve_admit_found(std::move(f.record), std::move(f.server), segment,
                                                                   f.at->session_id, *token, services);
    if (!admitted.admitted) co_return *download_unidentified(admitted.early);
    co_return co_await chan_download(req, *f.at, admitted, std::move(f.g), grant_id, now, streams);
}

constexpr size_t kViewBodyMax = 262'144;

// A view route's request body, read whole up to its bound; the refusal when it is larger or its
// stream broke off.
asio::awaitable<std::expected<std::string, ChannelReply>> view_body(const Request& req,
                                                                     const std::shared_ptr<localapi::BodyStreams>& streams) {
    std::string bytes;
    if (streams && streams->read_body) {
        for (;;) {
            auto piece = co_await streams->read_body();
            if (!piece)
                co_return std::unexpected(chan_json_error(400, "bad_request", "the request body did not complete"));
            if (piece->empty()) break;
            if (bytes.size() + piece->size() > kViewBodyMax)
                co_return std::unexpected(chan_json_error(413, "payload_too_large", "request body too large"));
            bytes += *piece;
        }
    } else {
        bytes = req.body();
        if (bytes.size() > kViewBodyMax)
            co_return std::unexpected(chan_json_error(413, "payload_too_large", "request body too large"));
    }
    co_return utf8_lossy(bytes);
}

}  // namespace

ChannelReply chan_json_error(unsigned status, std::string_view code, std::string_view message) {
    Json body = Json::object();
    body["error"] = std::string(code);
    body["message"] = std::string(message);
    return chan_json_reply(status, body);
}

ChannelReply chan_not_found_reply() {
    return chan_json_error(404, "channel_not_found", "no such channel, or it is closed");
}

ChannelReply chan_json_reply(unsigned status, const Json& body) {
    ChannelReply r;
    r.content_type = std::string(kJsonType);
    r.body = json_compact(body);
    r.status = uint16_t(status);
    return r;
}

Response chan_reply_write(const ChannelReply& reply) {
    const unsigned status = reply.status >= 100 && reply.status <= 999 ? reply.status : 500;
    Response res(static_cast<http::status>(status), 11);
    res.set(http::field::content_type, reply.content_type);
    res.set(http::field::cache_control, "no-store");
    for (const auto& [name, value] : reply.headers) res.insert(name, value);
    res.body() = reply.body;
    return res;
}

bool chan_segment_ok(std::string_view segment) {
    if (segment.empty() || segment == "." || segment == "..") return false;
    return segment.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

std::optional<LocatedChannel> chan_locate(const session::LiveSessions& live, std::string_view segment) {
    if (!chan_segment_ok(segment)) return std::nullopt;
    for (const std::string& id : session::session_registry_ids(live)) {
        auto row = session::session_registry_get(live, id);
        if (!row || row->directory.empty()) continue;
        auto record = chan_find(chan_store_at(row->directory), segment);
        if (!record) continue;
        LocatedChannel at{id, id, row->directory};
        if (auto pinned = chan_pinned_session(*record)) at.session_id = *pinned;
        return at;
    }
    return std::nullopt;
}

OwnedChannel chan_resolve_owned(const session::LiveSessions& live, std::string_view segment,
                                const std::optional<OwnerRef>& owner, std::string_view machine_id) {
    OwnedChannel out;
    auto at = chan_locate(live, segment);
    if (!at) return out;
    if (owner) {
        auto record = chan_find(chan_store_at(at->folder), segment);
        if (!record) return out;
        const OwnerRef own = chan_owner_ref(*record, project_id(machine_id, at->folder.string()));
        if (own.kind != owner->kind || own.value != owner->value) {
            out.refusal = chan_not_found_reply();
            return out;
        }
    }
    out.located = std::move(at);
    return out;
}

std::optional<std::string> chan_request_credential(const Request& req, const std::map<std::string, std::string>& query) {
    if (auto auth = plain_header(req, "authorization"))
        if (auth->starts_with("Bearer ") || auth->starts_with("bearer "))
            if (std::string_view t = trim(auth->substr(7)); !t.empty()) return std::string(t);
    if (auto key = plain_header(req, "x-channel-key"))
        if (std::string_view t = trim(*key); !t.empty()) return std::string(t);
    if (auto it = query.find("key"); it != query.end() && !it->second.empty()) return it->second;
    return std::nullopt;
}

std::optional<std::string> chan_upload_token(const Request& req) {
    auto v = plain_header(req, "x-upload-token");
    if (!v) return std::nullopt;
    return std::string(trim(*v));
}

std::string chan_public_base(const Request& req, std::string_view segment) {
    const std::string host(trim(plain_header(req, "host").value_or("")));
    if (host.empty()) return {};
    if (tunnel::is_tunnel_id(std::string_view(host).substr(0, host.find('.'))))
        return "https://" + host;
    std::string scheme = loopback_host_name(host) ? "http" : "https";
    if (auto proto = plain_header(req, "x-forwarded-proto"); proto && (*proto == "http" || *proto == "https"))
        scheme = std::string(*proto);
    return fmt::format("{}://{}/c/{}", scheme, host, segment);
}

asio::awaitable<Response> chanserve_front(const Request& req, std::string segment, std::string rest,
                                          std::shared_ptr<localapi::BodyStreams> streams,
                                          const ChannelServices& services) {
    const auto query = localapi::query_params(query_of(req));
    const std::string sub = strip_slashes(rest);
    if (sub == "view" || sub == "replies" || sub == "stream") {
        // The view routes belong to the request handler, as when they arrive through the mesh.
        ChannelRequest view;
        view.method = std::string(req.method_string().data(), req.method_string().size());
        view.path = sub;
        view.public_base = chan_public_base(req, segment);
        view.query = query;
        auto body = co_await view_body(req, streams);
        if (!body) co_return chan_reply_write(body.error());
        view.body = std::move(*body);
        ChannelCallContext ctx;
        ctx.credential = chan_request_credential(req, query);
        const HandlerOutcome out = co_await chanserve_handle(std::move(view), services, nullptr, segment, ctx);
        if (out.kind == HandlerOutcome::Kind::not_found) co_return chan_reply_write(chan_not_found_reply());
        if (out.kind == HandlerOutcome::Kind::forward)
            co_return chan_reply_write(chan_json_error(
                500, "internal",
                fmt::format("this origin cannot forward bytes (asked for {} on {}); fetch attachments from the url the "
                            "reply gave you",
                            out.path, out.tunnel)));
        co_return chan_reply_write(out.reply);
    }
    if (sub != "upload" && sub != "download")
        co_return chan_reply_write(
            chan_json_error(404, "not_found", "this address carries a channel's view and its attachment bytes only"));

    if (!services.live || !chan_segment_ok(segment)) co_return chan_reply_write(chan_not_found_reply());
    // A download answers its caller once the roster note and the download's own event are written
    // together; every other request is identified first, the note saved on its own.
    if (sub == "download" && (req.method() == http::verb::get || req.method() == http::verb::head))
        co_return co_await chan_fetch(req, segment, query, streams, services);
    auto locate = [&] { return chan_locate(*services.live, segment); };
    const std::optional<LocatedChannel> at = co_await run_blocking(locate);
    if (!at) co_return chan_reply_write(chan_not_found_reply());
    const ChannelStore store = chan_store_at(at->folder);
    const uint64_t now = now_ms();

    const Identification who =
        co_await chanserve_identify(store, segment, at->session_id, chan_request_credential(req, query), services);
    if (auto turned = download_unidentified(who)) co_return *turned;

    if (sub == "upload") {
        if (req.method() != http::verb::put) {
            ChannelReply r = chan_json_error(405, "method_not_allowed", "upload with PUT, to the url returned by /send");
            r.headers.emplace_back("allow", "PUT");
            co_return chan_reply_write(r);
        }
        UploadRequest up;
        up.store = store;
        up.root = at->folder;
        up.session_id = at->live_session;
        up.segment = segment;
        up.query = query;
        up.upload_token = chan_upload_token(req);
        up.now = now;
        if (streams && streams->read_body) {
            up.body = streams->read_body;
        } else if (!req.body().empty()) {
            auto whole = std::make_shared<std::optional<std::string>>(req.body());
            up.body = [whole]() -> asio::awaitable<Result<std::string>> {
                std::string piece = whole->value_or("");
                whole->reset();
                co_return piece;
            };
        }
        co_return chan_reply_write(co_await chanserve_upload(services, std::move(up)));
    }
    // A GET or HEAD of the download was answered above.
    ChannelReply r = chan_json_error(405, "method_not_allowed", "fetch an attachment with GET");
    r.headers.emplace_back("allow", "GET");
    co_return chan_reply_write(r);
}

localapi::ChannelHandler chan_front_handler(ChannelServices services) {
    auto shared = std::make_shared<const ChannelServices>(std::move(services));
    // The handler lives in the local API's state for the daemon's lifetime, and the services with it.
    return [shared](const Request& req, std::string channel, std::string page,
                    std::shared_ptr<localapi::BodyStreams> streams) {
        return chanserve_front(req, std::move(channel), std::move(page), std::move(streams), *shared);
    };
}

}  // namespace tarn::channel
