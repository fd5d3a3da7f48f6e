/*
 * Builds what a channel shows over HTTP: its own page, the conversation view, the Markdown guide
 * and the JSON description. Each builder takes the channel record and derives its texts from it on
 * each call, so a changed record shows in the next answer. The channel page is filled first and
 * its security headers are computed from the finished text, because the policy admits inline
 * scripts and styles by their hash. The view instead has a fixed policy, since its HTML may be a
 * file from the store. Text from the record must be escaped for the place it lands in, HTML or a
 * script string, before it enters the channel page.
 */
#include "channel/web/pages.hpp"

#include <fmt/format.h>

#include "base/digest.hpp"
#include "base/encoding.hpp"
#include "base/text.hpp"
#include "channel/record.hpp"
#include "channel/roster.hpp"
#include "channel/web/html.hpp"
#include "platform/files.hpp"
#include "session/send/message.hpp"

namespace tarn::channel {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDefaultDescription = "A guarded channel into a live Tarnkit session.";
// Used for the view, whose page can be replaced by the channel's owner: inline code is allowed as
// such, where chan_page_headers lists hashes. It also lets other pages frame the view, while the
// channel page forbids framing.
constexpr std::string_view kViewPolicy =
    "default-src 'none'; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
    "font-src 'self' data:; connect-src 'self'; form-action 'none'; base-uri 'none'; frame-ancestors *";

// The bodies of the page's inline elements `<tag …>…</tag>`, in order. The page's own texts are
// escaped into it, so only the template's elements open with `<tag`.
std::vector<std::string_view> inline_bodies(std::string_view html, std::string_view tag) {
    // The returned views point into `html`, which must outlive them.
    std::vector<std::string_view> out;
    const std::string open = "<" + std::string(tag), close = "</" + std::string(tag) + ">";
    // An element without its closing `>` or end tag stops the search and is left out. After a
    // match the search goes on from the end tag, so text inside a body is not taken for another
    // element.
    for (size_t at = html.find(open); at != std::string_view::npos; at = html.find(open, at + 1)) {
        const size_t start = html.find('>', at);
        if (start == std::string_view::npos) break;
        const size_t end = html.find(close, start + 1);
        if (end == std::string_view::npos) break;
        out.push_back(html.substr(start + 1, end - start - 1));
        at = end;
    }
    return out;
}

// Returns the sources with a leading space, ready to stand right after `script-src` or
// `style-src`. The browser hashes the exact bytes between the tags, so `html` must be the page as
// sent; one changed space in a body would block it. A page without such elements gets 'none', as
// the directive needs a value.
std::string hash_sources(std::string_view html, std::string_view tag) {
    std::string out;
    for (std::string_view body : inline_bodies(html, tag)) {
        const auto digest = sha256(body);
        out += fmt::format(" 'sha256-{}'", base64_encode(digest));
    }
    return out.empty() ? std::string(" 'none'") : out;
}

// Each origin carries its own leading space, so the result can follow 'self' directly, and an
// empty list adds nothing. Empty strings are skipped; chan_url_origin returns one for a URL it
// does not accept.
std::string origin_list(const std::vector<std::string>& origins) {
    std::string out;
    for (const std::string& o : origins)
        if (!o.empty() && out.find(" " + o) == std::string::npos) out += " " + o;
    return out;
}

// The search resumes behind the inserted value, so a value that contains the marker is not
// expanded again and the loop ends. The marker must not be empty, because an empty one matches
// everywhere.
std::string replace_all(std::string text, std::string_view marker, std::string_view value) {
    for (size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + value.size()))
        text.replace(at, marker.size(), value);
    return text;
}

std::string text_of(const Json& r, const char* key) { return json_str(r, key).value_or(""); }

std::string label_or_channel(const Json& r) {
    std::string label = text_of(r, "label");
    return label.empty() ? std::string("channel") : label;
}

std::string description_or_default(const Json& r) {
    std::string d = text_of(r, "description");
    return d.empty() ? std::string(kDefaultDescription) : d;
}

// Takes the summary from the public view of the record, so the pages show the same text that
// chan_info gives out.
std::string contract_summary(const Json& r) {
    return json_str(chan_public_view(r), "contract_summary").value_or("");
}

std::string join_types(const std::vector<std::string>& types, std::string_view sep) {
    std::string out;
    for (const std::string& t : types) {
        if (!out.empty()) out += sep;
        out += t;
    }
    return out;
}

// The guide's sections; `@BASE@` is the public base or `<channel-url>`.
constexpr std::string_view kSkillMain = R"(# @LABEL@

@DESC@

This is a channel into a live Tarnkit session: what you send reaches a working agent, and what it
releases comes back to you.

- Channel: `@ID@`
- Base URL: `@BASE@`
- Credential: your own Tarnkit token, confined to this channel. The channel issues no key of its own.

@KEY@
@GUARDIAN@
## Send a message

```
POST @BASE@/send
Authorization: Bearer <your token>
Content-Type: application/json

{"message": "…", "from": "…"}
```

Answer (202):

```
{ "ok": true, "call_id": "call_…", "replies_url": "@BASE@/replies?call=call_…", "status": "accepted" }
```

## Attach files (if this channel accepts them)

Declare each file in the same `POST @BASE@/send`: `"attachments": [{"name", "bytes", "sha256", "media_type"}]`.
The answer carries one grant per file; send the bytes with `PUT @BASE@/upload?grant=…` and the
header `x-upload-token` from the grant. The size and the SHA-256 must match the declaration exactly.
A grant is single-use and expires in 30 minutes; after a failed upload it can be used again.
Executables are refused. Nothing inspects the contents of an uploaded file.

## Download a file the session attached

`GET @BASE@/download?grant=dl_…` with your token; check the `x-attachment-sha256` header against the
bytes you received.

## Read the replies

`GET @BASE@/replies?call=<call_id>&cursor=<n>` reads a cursor over a queue: pass back the `cursor`
of each answer. A simple loop: 60 rounds, 3 seconds apart.

```
for i in $(seq 60); do curl -s "@BASE@/replies?call=$CALL&cursor=$CURSOR" -H "Authorization: Bearer $TOKEN"; sleep 3; done
```

@EMBED@
## What this channel is

`GET @BASE@/info` describes it; no key is needed.

## Errors

| status | code |
| --- | --- |
| 401 | `unauthorized` |
| 404 | `no_request` |
| 404 | `channel_not_found` |
| 413 | `message_too_large` |
| 429 | `rate_limited` |
| 403 | `attachments_not_accepted` |
| 413 | `attachment_too_large` / `size_mismatch` |
| 415 | `media_type_not_allowed` / `executable_refused` |
| 422 | `hash_mismatch` |
| 410 | `grant_expired` / `attachment_gone` |
| 409 | `already_uploaded` / `attachment_changed` |

A person can use the page at @BASE@ instead.
)";

// Put in front of the joining steps by chan_skill_md when the channel admits only invited people.
// Its `@BASE@` is filled later together with the others.
constexpr std::string_view kSkillKeyAdmitted = R"(> **This channel admits only people its owner added.** You need an invite link
> (`@BASE@/join?invite=…`) from the owner before your token is accepted.

)";

// The first line must stay a heading followed by one blank line: for an admitted-only channel
// chan_skill_md cuts exactly these two and puts its own heading and notice in their place.
constexpr std::string_view kSkillKey = R"(## First: get a key of your own

Members of the workspace that owns this channel send directly with the credential they already have.

Everyone else mints a token confined to this channel — a person's step; an agent or machine
credential is refused:

```
tarn token create --service @SERVICE@
```

and binds it once:

```
POST @BASE@/join
Authorization: Bearer <that token>
```

Answer: `{ "ok": true, "caller_id": "cal_…", "returning": false }`. No key is issued: keep sending the
same token. A `from` in a body is ignored; the channel knows who you are from the token.
)";

constexpr std::string_view kSkillEmbed = R"(## Ask for a row in your own workspace

`POST @BASE@/embed-request` with your token records a request for the owner:

```
{ "ok": true, "state": "pending", "request_id": "emb_…", "workspace": "ws_…" }
```

(status 202). `GET` on the same path reads `{ "state": … }` and, once approved, `join_url`.
`404 no_request` means you have not asked. Nothing times out into a decision: the owner decides.
)";

// The result goes into the guide in place of `@GUARDIAN@`.
std::string skill_guardian(const Json& r) {
    if (!chan_guardian_armed(r))
        return "## No guardian\n\nNothing screens what is sent to this channel or what it returns.\n";
    std::string summary = contract_summary(r);
    // The summary is quoted with a single `> `, so a line break in it would end the quote and let
    // the rest read as Markdown of the guide itself.
    for (char& c : summary)
        if (c == '\n' || c == '\r') c = ' ';
    if (summary.empty()) summary = "(the owner has not summarised it)";
    return "## A guardian reads this channel\n\nEverything you send is read against its contract before the session "
           "sees it, and every reply before you do:\n\n> " +
           summary + "\n";
}

}  // namespace

// Status 200 with no extra headers; callers that need a policy assign `headers` afterwards.
ChannelReply chanhttp_html_reply(std::string body) {
    return ChannelReply{"text/html; charset=utf-8", std::move(body), 200, {}};
}

std::string chan_script_string(std::string_view s) {
    std::string out;
    for (unsigned char c : s) {
        switch (c) {
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '&': out += "\\u0026"; break;
        case '<': out += "\\u003c"; break;
        case '>': out += "\\u003e"; break;
        default:
            if (c < 32) out += fmt::format("\\u{:04x}", c);
            else out += static_cast<char>(c);
        }
    }
    return out;
}

// Returns the HTML alone; chanhttp_channel_page adds the headers. An empty contract summary on an
// armed channel gives the badge a general title and leaves out the contract box.
std::string chan_channel_page(const Json& r, std::string_view base) {
    using session::html_escape;
    const bool armed = chan_guardian_armed(r);
    const std::string summary = contract_summary(r);
    const AttachmentLimits files = chan_attachment_limits(r);
    const std::string badge =
        armed ? fmt::format(R"(<span class="badge badge-on" title="{}">guardian on</span>)",
                            html_escape(summary.empty() ? "A contract governs this channel." : summary))
              : std::string(R"(<span class="badge">guardian off</span>)");
    // Both stay empty when the channel takes no files, so their markers vanish and the page has no
    // file input.
    std::string files_badge, files_field;
    if (files.enabled) {
        files_badge = fmt::format(
            R"(<span class="badge" title="{}">files: up to {} &times; {} MB</span>)",
            html_escape(fmt::format("Allowed types: {}. Nothing inspects the contents of an uploaded file.",
                                    join_types(files.allowed_media_types, ", "))),
            files.max_count, files.max_bytes / 1'048'576);
        files_field = fmt::format(
            R"(<input type="file" id="files" multiple accept="{}"><p class="note">{}</p>)",
            html_escape(join_types(files.allowed_media_types, ",")),
            html_escape(fmt::format("Up to {} file(s), {} MB each. Your browser hashes each file before sending; "
                                    "nothing inspects its contents.",
                                    files.max_count, files.max_bytes / 1'048'576)));
    }
    const std::string contract =
        armed && !summary.empty()
            ? fmt::format(R"(<div class="contract"><div class="contract-h">Contract</div><p>{}</p></div>)",
                          html_escape(summary))
            : std::string();
    // The position in this array is the number in the marker: the first entry fills `{{0}}`, the
    // last `{{11}}`. Adding or moving an entry means changing the template and the limit of 12
    // below. Entries are either plain text escaped here or markup whose variable parts were
    // escaped above. The base appears twice because `{{9}}` is escaped for HTML and `{{11}}` for a
    // script string. The message limit is shown in units of 1024 bytes, so 65536 appears as 64.
    const std::string values[] = {
        html_escape(label_or_channel(r)),
        html_escape(description_or_default(r)),
        badge,
        std::to_string(chan_calls_per_hour(r)),
        std::to_string(chan_max_message_bytes(r) / 1024),
        files_badge,
        html_escape(chan_pinned_session(r).value_or("")),
        html_escape(text_of(r, "id")),
        contract,
        html_escape(base),
        files_field,
        chan_script_string(base),
    };
    std::string page(channel_page_html());
    // Markers are filled from the last to the first so `{{1}}` never matches inside `{{10}}`'s
    // value, and every value is placed once: a value cannot introduce a marker of its own.
    std::string out;
    out.reserve(page.size() + 1024);
    // One pass over the template: `i` moves only through `page`, and values go to `out`, so braces
    // inside a value are never looked at.
    for (size_t i = 0; i < page.size();) {
        if (page.compare(i, 2, "{{") == 0) {
            size_t end = page.find("}}", i + 2);
            // `end - i` counts the two opening braces plus the digits, so 4 allows two digits:
            // `{{7}}` gives 3 and `{{11}}` gives 4. Text that is not a number below 12, such as
            // `{{12}}`, is copied as it stands.
            if (end != std::string::npos && end - i <= 4) {
                if (auto n = parse_u64_decimal(std::string_view(page).substr(i + 2, end - i - 2)); n && *n < 12) {
                    out += values[*n];
                    i = end + 2;
                    continue;
                }
            }
        }
        out += page[i++];
    }
    return out;
}

ChannelReply chanhttp_channel_page(const Json& record, std::string_view base, std::string_view file_tunnel_base) {
    ChannelReply reply = chanhttp_html_reply(chan_channel_page(record, base));
    // The headers need the filled page, since a value placed inside a script changes that script's
    // hash. The two origins are those the page's scripts may connect to besides its own, the
    // second being the file tunnel.
    reply.headers = chan_page_headers(reply.body, {chan_url_origin(base), chan_url_origin(file_tunnel_base)}, {});
    return reply;
}

// Reduces a URL to scheme, host and port in lower case, or to an empty string if it is not http or
// https. The result is written into a policy header, where a space or semicolon would start a new
// source or directive; hence the short list of characters allowed in a host. A host part of
// `Host:8443` followed by a path gives `host:8443` behind its scheme, while user information with
// an `@` makes the whole result empty.
std::string chan_url_origin(std::string_view url) {
    const std::string head = to_lower_ascii(url.substr(0, 8));
    std::string_view scheme;
    if (head.starts_with("https://")) scheme = "https://";
    else if (head.starts_with("http://")) scheme = "http://";
    else return {};
    const std::string_view rest = url.substr(scheme.size());
    // Without a path, query or fragment the search finds nothing and substr takes the whole rest.
    const std::string_view host = rest.substr(0, rest.find_first_of("/?#"));
    if (host.empty()) return {};
    for (char c : host)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == ':' || c == '[' || c == ']'))
            return {};
    return std::string(scheme) + to_lower_ascii(host);
}

// `html` must be the final body, as its inline elements are hashed here. `connect` and `frames`
// hold origins: 'self' is always allowed for connections, but for frames only when the list is not
// empty, otherwise framing is off.
std::vector<std::pair<std::string, std::string>> chan_page_headers(std::string_view html,
                                                                   const std::vector<std::string>& connect,
                                                                   const std::vector<std::string>& frames) {
    std::string policy = fmt::format(
        "default-src 'none'; script-src{}; style-src{}; img-src 'self' data:; font-src 'self' data:; "
        "connect-src 'self'{}; frame-src {}; form-action 'none'; base-uri 'none'; frame-ancestors 'none'",
        hash_sources(html, "script"), hash_sources(html, "style"), origin_list(connect),
        frames.empty() ? std::string("'none'") : "'self'" + origin_list(frames));
    return {{"content-security-policy", std::move(policy)},
            {"referrer-policy", "no-referrer"},
            {"x-content-type-options", "nosniff"}};
}

// An empty base leaves a readable placeholder in the addresses, so the guide can be produced for a
// channel that has no public URL.
std::string chan_skill_md(const Json& r, std::string_view base_in) {
    const std::string base = base_in.empty() ? std::string("<channel-url>") : std::string(base_in);
    const std::string id = text_of(r, "id");
    std::string key(kSkillKey);
    // Skips the old heading: find gives the line break that ends it, and adding 2 steps over that
    // break and the blank line's.
    if (chan_admitted_only(r)) key = std::string("## First: get a key of your own\n\n") + std::string(kSkillKeyAdmitted) +
                                     key.substr(key.find('\n') + 2);
    std::string md(kSkillMain);
    // Record texts go in last, so a label or description never has its own markers filled.
    md = replace_all(std::move(md), "@KEY@", key);
    md = replace_all(std::move(md), "@GUARDIAN@", skill_guardian(r));
    md = replace_all(std::move(md), "@EMBED@", kSkillEmbed);
    md = replace_all(std::move(md), "@SERVICE@", chan_service_name(id));
    md = replace_all(std::move(md), "@BASE@", base);
    md = replace_all(std::move(md), "@ID@", id);
    // The template must keep both `@DESC@` and `@LABEL@`, as replace throws when find returns
    // npos. The numbers 6 and 7 are the lengths of the markers. The label stands in the heading
    // above the description, so its search meets the template's marker before anything the
    // description may contain.
    const size_t desc = md.find("@DESC@");
    md.replace(desc, 6, description_or_default(r));
    md.replace(md.find("@LABEL@"), 7, label_or_channel(r));
    return md;
}

Json chan_info(const Json& r, std::string_view base) {
    Json out = chan_public_view(r);
    Json limits = Json::object();
    limits["max_message_bytes"] = chan_max_message_bytes(r);
    limits["calls_per_hour"] = chan_calls_per_hour(r);
    limits["attachments"] = chan_attachment_limits_json(r);
    out["limits"] = std::move(limits);
    // Without a base there are no addresses to give, so `endpoints` is left out rather than filled
    // with relative paths.
    if (!base.empty()) {
        const std::string b(base);
        // The view may have an address of its own; the other endpoints stay on the base.
        const std::string view = chan_view_url(r).value_or(b);
        Json e = Json::object();
        e["ui"] = b;
        e["view"] = view + "/view";
        e["view_default"] = view + "/view?renderer=default";
        e["skill"] = b + "/skill.md";
        e["send"] = b + "/send";
        e["replies"] = b + "/replies";
        e["download"] = b + "/download";
        e["upload"] = b + "/upload";
        out["endpoints"] = std::move(e);
    }
    return out;
}

// Decides which page the view serves and says why, for both the HTTP answer and the command's
// report. A body is set on every path, so a reader gets a page even when the channel's own file
// cannot be read.
ViewState chan_view_state(const fs::path& store_dir, const Json& r, bool shipped_asked) {
    ViewState s;
    s.artifact = chan_view_artifact(r);
    if (shipped_asked) {
        // Marked as asked only if the channel has a page of its own that is being passed over;
        // without one, the source keeps its initial value.
        if (s.artifact) s.source = ViewState::Source::asked;
        s.body = std::string(view_page_html());
        return s;
    }
    if (s.artifact) {
        // The artifact is a name relative to the store directory. A read error and an absent file
        // are treated alike: the source becomes missing and the shipped page below is served.
        auto read = plat::read_private_file(store_dir / *s.artifact);
        if (read && *read) {
            s.source = ViewState::Source::own;
            s.body = std::move(**read);
            return s;
        }
        s.source = ViewState::Source::missing;
    }
    s.body = std::string(view_page_html());
    return s;
}

std::string chan_view_page(const fs::path& store_dir, const Json& r) { return chan_view_state(store_dir, r).body; }

ChannelReply chanhttp_view(const fs::path& store_dir, const Json& r, const std::map<std::string, std::string>& query) {
    auto renderer = query.find("renderer");
    // Case and surrounding blanks are ignored, so ` Default ` works too; another value has no
    // effect. This is the query that the `view_default` endpoint of chan_info carries.
    const bool shipped = renderer != query.end() && to_lower_ascii(trim(renderer->second)) == "default";
    ChannelReply reply = chanhttp_html_reply(chan_view_state(store_dir, r, shipped).body);
    // no-store keeps browsers from holding on to a copy, so a replaced or restored page shows on
    // the next load.
    reply.headers = {{"content-security-policy", std::string(kViewPolicy)},
                     {"referrer-policy", "no-referrer"},
                     {"x-content-type-options", "nosniff"},
                     {"cache-control", "no-store"}};
    return reply;
}

}  // namespace tarn::channel
