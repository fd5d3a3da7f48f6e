/*
 * Turns a request's credential into an identified caller, a refusal, or no identity. Control runs
 * in two halves. Admission trims the credential and checks its shape, reads the record and the
 * mesh server on the blocking pool, and asks the mesh about the token. The note then writes the
 * admitted caller to the roster and becomes the answer. `AdmittedCaller` carries the result from
 * one half to the other, so code that already holds the record under the lock can call the note
 * and the answer functions directly.
 */
#include "channel/admission/identify.hpp"

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/runtime.hpp"
#include "base/text.hpp"
#include "mesh/meshscope.hpp"
#include "session/livetable.hpp"

namespace tarn::channel {

namespace {

// '=' is accepted anywhere in a part, not just as padding at its end; the mesh decides whether the
// token is genuine.
bool token_part_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '=';
}

// The switch has no default, so a scope kind added to the mesh module leaves `check.kind` at its
// initial value until a case is added here.
TokenCheck token_check_of(const mesh::TokenScope& scope) {
    using K = mesh::TokenScope::Kind;
    TokenCheck check;
    switch (scope.kind) {
    case K::Confined:
        check.kind = TokenCheck::Kind::confined;
        break;
    case K::Unconfined:
        check.kind = TokenCheck::Kind::workspace_wide;
        // Filled in for an unconfined token alone; for the other kinds the workspace travels in
        // `identity`.
        check.workspace = scope.workspace;
        break;
    case K::NotScoped:
        check.kind = TokenCheck::Kind::scoped_elsewhere;
        break;
    case K::Refused:
        check.kind = TokenCheck::Kind::rejected;
        break;
    }
    // Set whatever the kind, so the verdict has the subject and home workspace at hand even for a
    // token it turns down.
    check.identity = {scope.user_id, scope.workspace};
    return check;
}

// The answer to send, not yet sent: `kind` tells the request handler to read `refusal` and ignore
// the caller fields.
Identification refused(unsigned status, std::string code, std::string message) {
    Identification out;
    out.kind = Identification::Kind::refused;
    out.refusal = {status, std::move(code), std::move(message)};
    return out;
}

// Status, code and message carry no reason, so the caller cannot tell a block from a missing
// roster row; the reason goes to the log instead.
Identification unauthorized() { return refused(401, "unauthorized", "unauthorized"); }

}  // namespace

// `parts` counts the dots that closed a non-empty part, and `len` the characters since the last
// dot. "ab.c.d" ends with parts 2 and len 1 and passes; "a.b" ends with parts 1 and fails.
bool chan_mesh_token_shape(std::string_view token) {
    int parts = 0;
    size_t len = 0;
    for (char c : token) {
        if (c == '.') {
            // Catches a leading dot and two dots in a row, as in "a..b".
            if (len == 0) return false;
            ++parts;
            len = 0;
        } else if (token_part_char(c)) {
            ++len;
        } else {
            return false;
        }
    }
    // The last part has no dot after it, so its length is tested here: "a.b." has two dots but
    // ends with len 0.
    return len > 0 && parts == 2;
}

// Both 503 answers mean that no verdict was reached, which keeps a mesh outage apart from a token
// the mesh turned down. The parameters other than `services` are taken by value because the
// coroutine outlives the caller's expression; `services` must stay alive until it finishes.
boost::asio::awaitable<std::variant<ChannelIdentity, TokenRefusal>> chanserve_attest(
    std::optional<std::string> server, std::string channel_id, std::string token, std::string session_id,
    const ChannelServices& services) {
    if (!server)
        co_return TokenRefusal{503, "admission_unavailable",
                               "this channel's machine is not logged in to a mesh, so it cannot establish who you are. "
                               "The channel owner needs to run `tarn login`."};
    auto scope = co_await mesh::mesh_token_scope(*server, channel_id, token);
    if (!scope)
        co_return TokenRefusal{503, "admission_unavailable",
                               fmt::format("could not establish who you are: {}. This is not a verdict on your token.",
                                           scope.error().message)};
    // Stays empty without a live table, and the verdict is then reached without knowing which
    // workspace the channel's own session belongs to.
    std::optional<std::string> own;
    if (services.live) {
        const std::vector<std::string> served =
            services.served_workspaces ? services.served_workspaces() : std::vector<std::string>{};
        own = chan_own_workspace(*services.live, session_id, served);
    }
    // The decision itself is left to `chan_token_verdict`; this function just gathers its three
    // inputs.
    co_return chan_token_verdict(token_check_of(*scope), channel_id, own);
}

// No credential and one of the wrong shape give the same empty result, so the caller of this
// function treats both as no identity.
std::optional<std::string> chan_mesh_token(const std::optional<std::string>& credential) {
    if (!credential) return std::nullopt;
    std::string token(trim(*credential));
    if (!chan_mesh_token_shape(token)) return std::nullopt;
    return token;
}

// Has three outcomes. No record returns the default value, whose `early` is of kind none; a
// refused token fills `early`; otherwise `admitted` is set together with `who` and `record`.
// Nothing is written to the store here.
boost::asio::awaitable<AdmittedCaller> chanserve_admit_found(std::optional<ChannelRecord> record,
                                                           std::optional<std::string> server, std::string name,
                                                           std::string session_id, std::string token,
                                                           const ChannelServices& services) {
    AdmittedCaller out;
    if (!record) co_return out;
    // The request may have used a label, so the record's own id is what the mesh is asked about
    // and what later steps lock and log.
    out.channel_id = json_str(*record, "id").value_or(name);
    auto verdict = co_await chanserve_attest(server, out.channel_id, token, session_id, services);
    if (auto* no = std::get_if<TokenRefusal>(&verdict)) {
        out.early = refused(no->status, no->code, no->message);
        co_return out;
    }
    out.admitted = true;
    out.who = std::get<ChannelIdentity>(verdict);
    out.record = std::move(*record);
    co_return out;
}

boost::asio::awaitable<AdmittedCaller> chanserve_admit(ChannelStore store, std::string name, std::string session_id,
                                                 std::optional<std::string> credential, const ChannelServices& services) {
    // Checked before the store is touched, so a request without a usable token costs no file read
    // and no mesh call.
    std::optional<std::string> token = chan_mesh_token(credential);
    if (!token) co_return AdmittedCaller{};

    struct Found {
        std::optional<ChannelRecord> record;
        std::optional<std::string> server;
    };
    // Both lookups share one trip to the blocking pool. The lambda refers to `store` and `name` in
    // this frame, so `name` may be moved from only after the await below has finished.
    auto find = [&]() -> Found { return {chan_find(store, name), chan_identity_server()}; };
    Found found = co_await run_blocking(find);
    co_return co_await chanserve_admit_found(std::move(found.record), std::move(found.server), std::move(name),
                                             std::move(session_id), std::move(*token), services);
}

// No invite code is passed on this path; redeeming an invite is the join page's work. Unless the
// caller is from the channel's own workspace, the mode keeps its default.
Noted chan_note_admitted(const AdmittedCaller& a, ChannelRecord& r, uint64_t now) {
    AdmissionMode mode;
    if (a.who.own_workspace) mode.kind = AdmissionMode::Kind::own_workspace;
    return note_caller(r, a.who.identity.subject, a.who.identity.home_workspace, mode, now);
}

// Turns the roster's decision into the answer and does the logging, without touching the record,
// so it can run after the lock is released.
Identification chan_identified(const AdmittedCaller& a, const Noted& noted, const std::optional<std::string>& save_error) {
    const std::string& channel_id = a.channel_id;
    const CallerIdentity& who = a.who.identity;
    switch (noted.kind) {
    case Noted::Kind::blocked:
        log_line(fmt::format("[chanserve] channel {}: refused blocked caller {} ({})", channel_id, noted.caller_id,
                             who.subject));
        return unauthorized();
    case Noted::Kind::not_on_roster:
        log_line(fmt::format("[chanserve] channel {}: refused {} of {} — invite-only and not on the roster", channel_id,
                             who.subject, who.home_workspace));
        return unauthorized();
    case Noted::Kind::known:
        break;
    }
    if (noted.first)
        log_line(fmt::format("[chanserve] channel {}: {} of {} called with a mesh credential ({}), recorded as {}",
                             channel_id, who.subject, who.home_workspace,
                             a.who.own_workspace ? "this channel's own workspace" : "confined to this channel",
                             noted.caller_id));
    // A failed save is logged but does not turn the caller away: the decision was already made,
    // and what is lost is the roster update.
    if (save_error)
        log_line(fmt::format("[chanserve] channel {}: could not record caller {}: {}", channel_id, noted.caller_id,
                             *save_error));
    Identification out;
    out.kind = Identification::Kind::identified;
    out.caller_id = noted.caller_id;
    out.identity = who;
    return out;
}

boost::asio::awaitable<Identification> chanserve_identify(ChannelStore store, std::string name, std::string session_id,
                                                          std::optional<std::string> credential,
                                                          const ChannelServices& services) {
    // `early` is already the complete answer here, either no identity or the verdict's refusal,
    // and the roster is left alone.
    const AdmittedCaller admitted = co_await chanserve_admit(store, name, session_id, credential, services);
    if (!admitted.admitted) co_return admitted.early;
    const std::string& channel_id = admitted.channel_id;

    // The note and its save are one change of the record under the channel's lock, so two first
    // calls at once cannot lose a row and a caller's `last_seen_at` never undoes the owner's edit.
    std::optional<Noted> noted;
    std::optional<std::string> save_error;
    bool gone = false;
    // Runs on the pool and reports through the locals above, which it holds by reference; they
    // stay valid because this coroutine waits for the job before it reads them.
    auto note = [&] {
        const uint64_t now = now_ms();
        auto changed = chan_update(store, channel_id, [&](ChannelRecord& r) -> Result<bool> {
            // Decided on the record as read under the lock, not on `admitted.record`, so an edit
            // the owner made while the mesh was being asked is taken into account.
            noted = chan_note_admitted(admitted, r, now);
            return noted->kind == Noted::Kind::known;
        });
        if (!changed) save_error = changed.error().message;
        else if (!*changed) gone = true;
        // Not even the lock could be had: the decision is still made, on the copy in hand.
        if (!noted) {
            // The row this adds lives in the copy alone and is dropped with it, so the next call
            // decides again from the stored roster.
            ChannelRecord copy = admitted.record;
            noted = chan_note_admitted(admitted, copy, now);
        }
    };
    std::function<void()> job = note;
    co_await chan_on_pool(store, channel_id, std::move(job));
    if (gone) co_return Identification{};
    co_return chan_identified(admitted, *noted, save_error);
}

}  // namespace tarn::channel
