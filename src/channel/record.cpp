/*
 * Builds new channel records, checks them before they are stored, and answers questions about
 * stored ones. chan_validate gathers problems from its own checks and from the tunnel, guardian
 * and view helpers into one list. Two derived answers carry much of the rest: chan_pinned_session
 * and chan_guardian_armed decide scope, owner and whether a sandbox is required, for validation
 * and reading alike, so a change to either shifts several results at once. The readers do not
 * assume that chan_validate has run; they fall back to a default or to no value.
 */
#include "channel/record.hpp"

#include <fmt/format.h>

#include "base/encoding.hpp"
#include "base/text.hpp"
#include "channel/roster.hpp"
#include "foundation/http/url.hpp"

namespace tarn::channel {

namespace {

// generated_label indexes this list with `% 26` and the next with `% 24`, so size and modulus must
// change together. Fewer words under the same declared size would leave null pointers at the end.
constexpr const char* kAdjectives[26] = {"amber",  "brisk", "calm",  "dusky",  "eager", "fleet", "gentle",
                                         "humble", "ivory", "jolly", "keen",   "lucid", "mellow", "nimble",
                                         "opal",   "plucky", "quiet", "rapid", "silver", "tidy", "upbeat",
                                         "vivid",  "warm",  "xenial", "young", "zesty"};
constexpr const char* kAnimals[24] = {"otter", "heron",  "lynx",   "marten", "osprey",   "puffin",
                                      "raven", "shrike", "tern",   "vole",   "wren",     "badger",
                                      "cygnet", "dormouse", "egret", "falcon", "gannet", "hare",
                                      "ibis",  "jay",    "kite",   "linnet", "moth",     "newt"};

// Used when a record lists no types of its own. It covers every type chan_media_type_for can
// return, so a channel on this default refuses no file for its type; a new extension type there
// needs an entry here to keep that true.
constexpr const char* kMediaTypes[] = {"application/octet-stream", "application/json", "text/plain",
                                       "text/csv", "text/markdown", "application/pdf", "image/png",
                                       "image/jpeg"};

std::string str_or_empty(const Json& j, std::string_view key) { return json_str(j, key).value_or(""); }

// Tells an absent member (null pointer) from one that is present with the wrong type, which the
// typed readers fold together. The validators need that difference to report a mistyped member
// instead of passing over it. The pointer refers into `j`, so it must not outlive or survive a
// change to that record.
const Json* member(const Json& j, std::string_view key) {
    if (!j.is_object()) return nullptr;
    auto it = j.find(key);
    return it == j.end() ? nullptr : &*it;
}

// An empty text passes, so a caller that needs digits has to check the length as well.
bool is_hex_lower(std::string_view s) { return s.find_first_not_of("0123456789abcdef") == std::string_view::npos; }

// The first two bytes pick the words and the last two become the hex tail: bytes 27, 25, 0x10,
// 0x42 give 27 % 26 = 1 and 25 % 24 = 1, so "brisk-heron-1042".
std::string generated_label() {
    const Bytes b = random_bytes(4);
    return fmt::format("{}-{}-{}{}", kAdjectives[b[0] % 26], kAnimals[b[1] % 24], fmt_hex_byte(b[2]),
                       fmt_hex_byte(b[3]));
}

// `zero_is_absent` separates two kinds of limit. For the session limits a stored 0 means the
// fallback, while for the call and message limits 0 is kept as a real limit of nothing.
uint64_t limit_or(const Json& r, std::string_view key, uint64_t fallback, bool zero_is_absent) {
    const Json* limits = json_obj(r, "limits");
    auto v = limits ? json_u64(*limits, key) : std::nullopt;
    if (!v || (zero_is_absent && *v == 0)) return fallback;
    return *v;
}

double threshold(const Json* guardian, std::string_view key, double fallback) {
    const Json* t = guardian ? json_obj(*guardian, "thresholds") : nullptr;
    return (t ? json_f64(*t, key) : std::nullopt).value_or(fallback);
}

// https anywhere; plain http only to this computer's own loopback names, so the guardian
// credential never crosses a network in clear. The URL is parsed: a prefix test would let
// "http://localhost.evil.example/" through.
bool guardian_url_ok(std::string_view url) {
    auto u = parse_url(url);
    if (!u) return false;
    if (u->scheme == "https") return true;
    if (u->scheme != "http") return false;
    return loopback_url_host(u->host);
}

void check_tunnel(const Json& t, std::vector<std::string>& problems) {
    const bool whole = t.is_object() && json_str(t, "tunnelId") && json_str(t, "connectUrl") &&
                       json_str(t, "publicUrl") && json_str(t, "token");
    // Stopping here is what makes the plain dereference of `tunnelId` below valid.
    if (!whole) {
        problems.push_back(
            "`tunnel` must carry tunnelId, connectUrl, publicUrl and token — a half-recorded tunnel cannot be "
            "re-dialed, and a channel that reports a view URL nothing serves is worse than one that reports none "
            "(#1095)");
        return;
    }
    const std::string id = *json_str(t, "tunnelId");
    // The length is 3 for "tl-" plus 22 digits. It is tested first, so `substr(3)` is only reached
    // on a text long enough for it.
    if (!(id.size() == 25 && id.starts_with("tl-") && is_hex_lower(std::string_view(id).substr(3))))
        problems.push_back(fmt::format(
            "`tunnel.tunnelId` must be an unlisted label (tl- followed by 22 hex), not \"{}\" — the host label IS the "
            "capability gating this channel's view, so a named label would publish an agent-generated page at a "
            "guessable URL (the refusal `mounttunnel::parse_provisioned` makes at provision time, asked again here "
            "because every save passes through `validate` and provisioning does not)",
            id));
}

// The contract and thresholds are checked only while the guardian is enabled, but a `service`
// object is checked even when it is off. A stored service is therefore well formed before anyone
// turns the guardian on.
void check_guardian(const Json& r, std::vector<std::string>& problems) {
    const Json* g = json_obj(r, "guardian");
    if (g && json_bool(*g, "enabled") == true) {
        if (trim(str_or_empty(*g, "contract")).empty())
            problems.push_back("guardian.contract required when the guardian is enabled");
        // Each missing threshold gets its own default before the two are compared. A record that
        // stores only `allow` 0.5 is refused, because the default `escalate` of 0.55 lies above
        // it.
        const double allow = threshold(g, "allow", 0.8), escalate = threshold(g, "escalate", 0.55);
        // Written as a negated range so that NaN, which fails every comparison, also counts as
        // outside.
        auto outside = [](double v) { return !(v >= 0.0 && v <= 1.0); };
        if (outside(allow) || outside(escalate)) problems.push_back("guardian thresholds must be within 0..1");
        if (allow < escalate) problems.push_back("guardian.thresholds.escalate must not exceed .allow");
    }
    const Json* s = g ? json_obj(*g, "service") : nullptr;
    if (!s) return;
    const std::string url = str_or_empty(*s, "url");
    if (url.empty()) problems.push_back("guardian.service.url required");
    else if (!guardian_url_ok(url))
        problems.push_back("guardian.service.url must be https:// (http only for localhost)");
    // A missing `auth` passes. Only the prefix is tested, which keeps a literal token out of the
    // record; whether the reference resolves is not asked here.
    if (auto auth = json_str(*s, "auth"); auth && !auth->starts_with("secret://") && !auth->starts_with("env://"))
        problems.push_back(
            "guardian.service.auth must be a reference (secret://name or env://VAR), never a literal token");
    if (auto t = json_u64(*s, "timeout_ms"); t && (*t < 1 || *t > 30000))
        problems.push_back("guardian.service.timeout_ms must be 1..=30000");
}

// A null view counts as no view, and so do null `default` and `artifact` members. A `chrome` that
// is present must be one of its two words, so null is reported there.
void check_view(const Json& v, std::vector<std::string>& problems) {
    if (v.is_null()) return;
    if (!v.is_object()) {
        problems.push_back("view must be an object");
        return;
    }
    if (const Json* c = member(v, "chrome"); c && !(c->is_string() && (*c == "banded" || *c == "immersive")))
        problems.push_back(fmt::format("view.chrome must be \"banded\" or \"immersive\" (got {}) — one axis, "
                                       "deliberately, so there is no combination of switches to get half right",
                                       json_compact(*c)));
    if (const Json* d = member(v, "default"); d && !d->is_boolean() && !d->is_null())
        problems.push_back("view.default must be true or false");
    if (const Json* a = member(v, "artifact");
        a && !a->is_null() && !(a->is_string() && chan_artifact_name_ok(a->get<std::string>())))
        problems.push_back(fmt::format(
            "view.artifact must be a plain file name in the channel's own store, ending .html and containing no path "
            "separator (got {}). It is served to strangers, so it may not address anything outside the store — use "
            "`tarn channel view <id> --artifact <file>`, which copies the file in",
            json_compact(*a)));
}

}  // namespace

bool chan_id_valid(std::string_view id) {
    if (id.empty()) return false;
    // Taken as unsigned char because isalnum is undefined for negative values; the 0x80 bound
    // keeps letters of a wider locale out.
    for (unsigned char c : id)
        if (!(std::isalnum(c) && c < 0x80) && c != '_' && c != '-') return false;
    return true;
}

ChannelRecord chan_new_record(std::string_view label, std::string_view description, std::string_view session,
                              uint64_t created) {
    // The label and description are only trimmed here. Text that chan_validate refuses, such as a
    // label with a quote or an inner line break, still has to be caught by calling it before the
    // record is stored.
    const std::string_view given = trim(label);
    ChannelRecord r = Json::object();
    r["v"] = 2;
    // Five random bytes make ten hex digits, so the id uses only characters that chan_id_valid
    // accepts.
    r["id"] = "c_" + hex_lower(random_bytes(5));
    r["admission"] = "identified";
    r["join_policy"] = "anyone";
    r["label"] = given.empty() ? generated_label() : std::string(given);
    r["description"] = std::string(trim(description));
    r["session"] = std::string(session);
    r["enabled"] = true;
    r["discoverable"] = true;
    r["created"] = created;
    r["guardian"] = Json{{"enabled", false}};
    r["limits"] = Json{{"calls_per_hour", 60}, {"max_message_bytes", 32768}};
    r["last_calls"] = Json::array();
    return r;
}

// Problems are collected instead of stopping at the first, so one pass shows the user everything
// to mend. Only a value that is not an object returns at once, since the later checks all read
// members.
std::vector<std::string> chan_validate(const Json& r) {
    if (!r.is_object()) return {"channel must be an object"};
    std::vector<std::string> problems;
    // An empty optional equals no value, so a missing or mistyped `v` is reported here too. The
    // `admission` check below works the same way.
    if (json_u64(r, "v") != 2) problems.push_back("v must be 2");
    const auto id = json_str(r, "id");
    if (!id || id->empty()) problems.push_back("id required");
    else if (!chan_id_valid(*id)) problems.push_back("id must be letters, digits, '_' or '-'");
    // `key` and `delivery` are refused for being present at all: setting them to null is not
    // enough, they must be removed.
    if (member(r, "key"))
        problems.push_back(
            "a channel must not carry a shared `key` — every caller binds an account and holds a key of their own "
            "(identified). A channel-wide key admits callers the access log cannot name (see "
            "docs/design/collaboration-model.md §11.3.0)");
    if (member(r, "delivery"))
        problems.push_back(
            "`delivery` is not a channel field any more (#0372). Every channel is answered by a CONTAINED session of "
            "the caller's own — never by the session that created it — so there is nothing to choose: a channel "
            "that names no `session` shares the PROJECT FOLDER and its receivers start sessions of their own, and "
            "one that names a session is a door into that session's context. Remove the key.");
    // Only "singleton" may be stored, with surrounding blanks tolerated. A null `scope` is a
    // present member and is reported. A singleton with a pinned session gets its own message,
    // because the word is right and the combination is not.
    if (const Json* scope = member(r, "scope")) {
        const bool singleton = scope->is_string() && trim(scope->get_ref<const std::string&>()) == "singleton";
        if (singleton && chan_pinned_session(r)) {
            problems.push_back(
                "a `singleton` channel must not name a `session`: its one session is created on demand and recorded "
                "under `sandbox.sessions`, so a sid here would make the file claim a scope its own `session` field "
                "contradicts. Remove `session`, or drop `scope` to make this a door into that session's context");
        } else if (!singleton) {
            const std::string got = scope->is_string()
                                        ? fmt::format("\"{}\"", trim(scope->get_ref<const std::string&>()))
                                        : json_compact(*scope);
            problems.push_back(fmt::format(
                "`scope` may only be \"singleton\" or absent — got {}. The other two scopes are DERIVED from "
                "`session` and storing them would be a second copy of the same fact, free to contradict it (the "
                "#0372 argument, one field up): a sid means \"session\" and null means \"per_caller\". `tarn "
                "channel create --scope session|project|singleton` accepts all three words and resolves them here",
                got));
        }
    }
    if (const Json* p = member(r, "producer"); p && !(p->is_string() && (*p == "share" || *p == "own")))
        problems.push_back(
            "producer must be share|own (which presentation a reader of this channel is handed; an unrecognised "
            "value is refused rather than read as \"share\", and absence means \"share\")");
    if (const Json* w = member(r, "workspace_after"); w && !(w->is_string() && (*w == "deleted" || *w == "kept")))
        problems.push_back(
            "workspace_after must be deleted|kept (what happens to the shared session's writable workspace when it "
            "ends; absent ⇒ deleted)");
    if (const Json* t = member(r, "tunnel")) check_tunnel(*t, problems);
    const auto label = json_str(r, "label");
    if (!label || label->empty()) problems.push_back("label required");
    else if (label->find_first_of("\r\n<>\"'&") != std::string::npos)
        problems.push_back("label must be single-line and not contain < > \" ' &");
    if (auto d = json_str(r, "description"); d && d->find_first_of("\r\n") != std::string::npos)
        problems.push_back("description must be single-line");
    if (json_str(r, "admission") != "identified")
        problems.push_back(
            "admission must be \"identified\" — it is the only model there is: every caller binds an account before "
            "they can call (#0366)");
    if (const Json* jp = member(r, "join_policy"); jp && !(jp->is_string() && (*jp == "anyone" || *jp == "admitted")))
        problems.push_back(
            fmt::format("join_policy must be \"anyone\" or \"admitted\" when present, not {}", json_compact(*jp)));
    chan_validate_roster(r, problems);
    // Only an explicit `false` is a problem; an absent member leaves the choice to the machine.
    // The condition is the one channel_sandbox_field uses to require a sandbox, and the two must
    // stay in step. A pinned session with an unarmed guardian may store `false`.
    if ((chan_guardian_armed(r) || !chan_pinned_session(r)) && json_bool(r, "sandbox") == false)
        problems.push_back(
            "this channel cannot set `sandbox: false` — its sessions are started by someone outside this workspace, "
            "so the agent that answers is driven from outside it and must be contained whatever else is "
            "configured. The guardian decides what may be SAID and the sandbox decides what may be TOUCHED, and "
            "neither protection composes alone (docs/design/collaboration-model.md §6.1, issue #0369). Remove the "
            "field to use this machine's default sandbox.");
    check_guardian(r, problems);
    if (const Json* v = member(r, "view")) check_view(*v, problems);
    return problems;
}

std::string chan_problems_text(const std::vector<std::string>& problems) {
    std::string out;
    for (const auto& p : problems) {
        if (!out.empty()) out += "; ";
        out += p;
    }
    return out;
}

std::string chan_id(const Json& r) { return json_str(r, "id").value_or(""); }

bool chan_enabled(const Json& r) { return json_bool(r, "enabled").value_or(true); }

// A blank session such as "  " counts as none, so a record created with an empty session id is
// treated as unpinned by the scope, owner and sandbox rules.
std::optional<std::string> chan_pinned_session(const Json& r) {
    auto s = json_str(r, "session");
    if (!s || trim(*s).empty()) return std::nullopt;
    return std::string(trim(*s));
}

// A pinned session wins over a stored "singleton", the combination chan_validate refuses, so a
// record that holds both still reads as "session". Any other stored scope word is ignored.
std::string chan_scope(const Json& r) {
    const bool singleton = json_str(r, "scope").transform([](const std::string& s) {
        return trim(s) == "singleton";
    }).value_or(false);
    if (singleton && !chan_pinned_session(r)) return "singleton";
    return chan_pinned_session(r) ? "session" : "per_caller";
}

// An enabled guardian with a blank contract is not armed, since there is nothing to judge messages
// by.
bool chan_guardian_armed(const Json& r) {
    const Json* g = json_obj(r, "guardian");
    return g && json_bool(*g, "enabled") == true && !trim(str_or_empty(*g, "contract")).empty();
}

// When a sandbox is required, a stored `false` cannot switch it off: an unpinned record with
// `sandbox: false` yields required with {}. With a pinned session and no armed guardian the same
// record yields not required, with `false` passed on.
ChannelSandboxField channel_sandbox_field(const Json& r) {
    const Json* stored = member(r, "sandbox");
    if (stored && stored->is_null()) stored = nullptr;
    if (chan_guardian_armed(r) || !chan_pinned_session(r))
        return {true, stored && stored->is_object() ? *stored : Json::object()};
    return {false, stored ? std::optional<Json>(*stored) : std::nullopt};
}

const Json* chan_guardian_service(const Json& r) {
    const Json* g = json_obj(r, "guardian");
    return g ? json_obj(*g, "service") : nullptr;
}

uint64_t chan_calls_per_hour(const Json& r) { return limit_or(r, "calls_per_hour", 60, false); }
uint64_t chan_max_message_bytes(const Json& r) { return limit_or(r, "max_message_bytes", 32768, false); }
uint64_t contract_max_sessions(const Json& r) { return limit_or(r, "max_sessions", 2, true); }
uint64_t contract_max_sessions_total(const Json& r) { return limit_or(r, "max_sessions_total", 8, true); }
uint64_t contract_idle_reap_minutes(const Json& r) { return limit_or(r, "idle_reap_minutes", 60, true); }

// Every value except "kept", including a mistyped one, reads as "deleted".
std::string workspace_after_mode(const Json& r) {
    return json_str(r, "workspace_after") == "kept" ? "kept" : "deleted";
}

bool chan_artifact_name_ok(std::string_view name) {
    // Six bytes is one character plus ".html". So "a.html" passes, while ".a.html" fails on its
    // first character and "a..html" on the double dot. The character check below rules out path
    // separators.
    if (name.size() < 6 || name.size() > 128 || !name.ends_with(".html") || name.front() == '.') return false;
    if (name.find("..") != std::string_view::npos) return false;
    for (unsigned char c : name)
        if (!(c < 0x80 && std::isalnum(c)) && c != '_' && c != '-' && c != '.') return false;
    return true;
}

std::optional<std::string> chan_view_artifact(const Json& r) {
    const Json* v = json_obj(r, "view");
    auto a = v ? json_str(*v, "artifact") : std::nullopt;
    // The name rule is asked again on reading, so a record that never went through chan_validate
    // gives no page rather than a path out of the store.
    if (!a || !chan_artifact_name_ok(*a)) return std::nullopt;
    return a;
}

std::optional<std::string> chan_view_url(const Json& r) {
    const Json* t = json_obj(r, "tunnel");
    // An address is reported only when the record also holds what is needed to dial the tunnel
    // again; otherwise the link could lead nowhere.
    if (!t || !json_str(*t, "tunnelId") || !json_str(*t, "connectUrl") || !json_str(*t, "token")) return std::nullopt;
    // A parked tunnel keeps its stored details but is not advertised.
    if (json_bool(*t, "parked") == true) return std::nullopt;
    std::string url = str_or_empty(*t, "publicUrl");
    while (url.ends_with('/')) url.pop_back();
    if (url.empty()) return std::nullopt;
    return url;
}

// Attachments are opt-in: without an `attachments` object, or with one that lacks `enabled`, they
// stay off while the other limits still carry their defaults.
AttachmentLimits chan_attachment_limits(const Json& r) {
    AttachmentLimits out;
    const Json* limits = json_obj(r, "limits");
    const Json* a = limits ? json_obj(*limits, "attachments") : nullptr;
    if (a) {
        out.enabled = json_bool(*a, "enabled").value_or(false);
        out.max_count = json_u64(*a, "max_count").value_or(4);
        out.max_bytes = json_u64(*a, "max_bytes").value_or(134'217'728);
        // Types are trimmed and lower-cased because chan_declare_files compares them exactly: "
        // Image/PNG " is stored as "image/png". Entries that are blank or not strings are skipped.
        if (const Json* types = json_arr(*a, "allowed_media_types"))
            for (const Json& t : *types)
                if (t.is_string())
                    if (std::string v = to_lower_ascii(trim(t.get_ref<const std::string&>())); !v.empty())
                        out.allowed_media_types.push_back(std::move(v));
    }
    // An empty list, or one whose entries were all skipped, means the default types and not
    // "nothing allowed". To refuse every file, `enabled` must be false.
    if (out.allowed_media_types.empty())
        for (const char* t : kMediaTypes) out.allowed_media_types.emplace_back(t);
    return out;
}

Json chan_attachment_limits_json(const Json& r) {
    const AttachmentLimits a = chan_attachment_limits(r);
    return Json{{"enabled", a.enabled},
                {"max_count", a.max_count},
                {"max_bytes", a.max_bytes},
                {"allowed_media_types", a.allowed_media_types}};
}

// The project id is passed through unchecked; chan_urls is where an empty one leads to no link.
OwnerRef chan_owner_ref(const Json& r, std::string_view project_id) {
    if (auto s = chan_pinned_session(r)) return {"session", *s};
    return {"project", std::string(project_id)};
}

// Trailing slashes are cut from the base first, so a base of only slashes counts as empty. An
// unpinned channel "c_1a" in project "p7" gets `<base>/project/p7/channel/c_1a`; pinned to session
// "s3" it gets `<base>/session/s3/channel/c_1a`.
std::optional<ChannelUrls> chan_urls(const Json& r, std::string_view base, std::string_view project_id) {
    while (base.ends_with('/')) base.remove_suffix(1);
    const std::string id = str_or_empty(r, "id");
    const OwnerRef owner = chan_owner_ref(r, project_id);
    if (base.empty() || id.empty() || owner.value.empty()) return std::nullopt;
    ChannelUrls u;
    u.link = fmt::format("{}/{}/{}/channel/{}", base, owner.kind, owner.value, id);
    u.skill = u.link + "/skill.md";
    return u;
}

// Built member by member instead of by copying the record, so a member added to the record stays
// private until it is added here. The guardian's service shows only as the flag `guardian_pinned`;
// its URL and auth reference are left out.
Json chan_public_view(const Json& r) {
    // An absent member becomes null, so the keys are present whatever the record holds.
    auto copied = [&](std::string_view key) {
        const Json* m = member(r, key);
        return m ? *m : Json(nullptr);
    };
    // The first non-blank line of the contract, kept with its own spacing. It is filled in even
    // when the guardian is disabled, so `guarded` is the member that tells whether the contract
    // applies.
    std::string summary;
    if (const Json* g = json_obj(r, "guardian"))
        for (const std::string& line : split(str_or_empty(*g, "contract"), '\n'))
            if (!trim(line).empty()) {
                summary = line;
                break;
            }
    Json v = Json::object();
    v["v"] = 2;
    v["id"] = copied("id");
    v["label"] = copied("label");
    v["description"] = copied("description");
    v["session"] = copied("session");
    v["scope"] = chan_scope(r);
    v["enabled"] = chan_enabled(r);
    v["guarded"] = chan_guardian_armed(r);
    v["guardian_pinned"] = chan_guardian_service(r) != nullptr;
    v["contract_summary"] = summary;
    v["admission"] = "identified";
    v["join_policy"] = chan_join_policy(r);
    v["purpose"] = copied("purpose");
    return v;
}

// The match is exact, without trimming or case folding, and a record without a label never
// matches. If two records share a label, the earlier one in the list is returned.
std::optional<ChannelRecord> chan_find_by_label(const std::vector<ChannelRecord>& records, std::string_view label) {
    for (const auto& r : records)
        if (json_str(r, "label") == label) return r;
    return std::nullopt;
}

}  // namespace tarn::channel
