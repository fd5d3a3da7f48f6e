// The channel's read-only pages, the join page, the released-row views mesh callers read, and the
// owner's `view` command.
#include <gtest/gtest.h>

#include <fstream>

#include "base/args.hpp"
#include "base/digest.hpp"
#include "base/encoding.hpp"
#include "channel/admission/join.hpp"
#include "channel/web/pages.hpp"
#include "channel/record.hpp"
#include "channel/calls/routes.hpp"
#include "channel/web/rowview.hpp"
#include "channel/store.hpp"
#include "channel/verbs/viewcmd.hpp"
#include "channel/web/html.hpp"
#include "support/testing.hpp"

namespace tarn::channel {
namespace pages_test {

using test::J;
using test::TempDir;

// The fixed id replaces the one the new record came with, so tests can spell out file names and
// service names that contain it. The parameter lets one store hold two channels.
Json channel(std::string id = "c_0123456789") {
    Json r = chan_new_record("door", "", "S1", 1);
    r["id"] = id;
    return r;
}

// Saving takes the held lock as an argument, so the lock has to come first and live until the save
// returns. The ASSERT macros return only from this helper, which is why it is void; the calling
// test carries on after a failure.
void store(const ChannelStore& s, const Json& r) {
    auto held = chan_lock(s, json_str(r, "id").value());
    ASSERT_TRUE(held);
    ASSERT_TRUE(chan_save(s, r, *held));
}

// Serves a record straight from memory, so a test need not save it first. The two time arguments
// agree: 1000 ms is one second past the epoch. `std::get` throws if the server answers with
// something other than a plain reply, which fails the test.
ChannelReply serve(const std::filesystem::path& root, const Json& r, std::string method, std::string path,
                   std::string base = "", std::map<std::string, std::string> query = {}) {
    ChannelRequest req;
    req.method = std::move(method);
    req.path = std::move(path);
    req.public_base = std::move(base);
    req.query = std::move(query);
    return std::get<ChannelReply>(chanhttp_serve(root, r, req, 1000, "1970-01-01T00:00:01Z"));
}

// The marker keeps a header that was not sent apart from one sent empty. Names are compared
// exactly, in lower case as the tests write them.
std::string header(const ChannelReply& r, std::string_view name) {
    for (const auto& [k, v] : r.headers)
        if (k == name) return v;
    return "<absent>";
}

bool has(const std::string& hay, std::string_view needle) { return hay.find(needle) != std::string::npos; }

TEST(ChannelPages, RoutesAndClosedChannels) {
    TempDir d;
    Json r = channel();
    // A slash at either end of the path is optional: this one has both and `index.html` below has
    // neither.
    EXPECT_EQ(serve(d.path(), r, "GET", "/skill.md/").content_type, "text/markdown; charset=utf-8");
    EXPECT_EQ(serve(d.path(), r, "GET", "index.html").content_type, "text/html; charset=utf-8");
    EXPECT_EQ(serve(d.path(), r, "GET", "nope").status, 404);
    // A known page asked for with POST is reported as no such path, while an unsupported method
    // such as PUT gets 405.
    EXPECT_TRUE(has(serve(d.path(), r, "POST", "view").body, "no_such_path"));
    EXPECT_EQ(serve(d.path(), r, "PUT", "send").status, 405);
    r["enabled"] = false;
    // OPTIONS is answered before the channel is looked at; a closed channel is absent everywhere else.
    EXPECT_EQ(serve(d.path(), r, "OPTIONS", "view").status, 204);
    for (const char* path : {"", "view", "info", "skill.md"})
        EXPECT_TRUE(has(serve(d.path(), r, "GET", path).body, "channel_not_found")) << path;
}

TEST(ChannelPages, ViewServesTheOwnersPageOrTheShippedOneWithFixedHeaders) {
    TempDir d;
    const ChannelStore s = chan_store_at(d.path());
    // The tests write artifact files straight into the store directory, so it has to exist before
    // the first stream opens.
    std::filesystem::create_directories(s.dir);
    Json r = channel();
    const ChannelReply shipped = serve(d.path(), r, "GET", "view");
    EXPECT_EQ(shipped.body, view_page_html());
    EXPECT_TRUE(has(shipped.body, "Channel view"));
    EXPECT_TRUE(header(shipped, "content-security-policy")
                    .starts_with("default-src 'none'; script-src 'self' 'unsafe-inline'; "));
    // This page may be framed anywhere, unlike the channel page and the join page, whose policies
    // end in `frame-ancestors 'none'`.
    EXPECT_TRUE(header(shipped, "content-security-policy").ends_with("base-uri 'none'; frame-ancestors *"));
    EXPECT_EQ(header(shipped, "referrer-policy"), "no-referrer");
    EXPECT_EQ(header(shipped, "x-content-type-options"), "nosniff");
    EXPECT_EQ(header(shipped, "cache-control"), "no-store");

    // The record holds only a file name, which is looked up inside the store directory.
    r["view"] = {{"artifact", "c_0123456789.view.html"}};
    { std::ofstream(s.dir / "c_0123456789.view.html") << "<p>mine</p>"; }
    EXPECT_EQ(serve(d.path(), r, "GET", "view").body, "<p>mine</p>");
    // The renderer value is trimmed and compared without regard to case, so the padded capitals
    // still select the shipped page although the owner's file exists.
    EXPECT_EQ(serve(d.path(), r, "GET", "view", "", {{"renderer", " DEFAULT "}}).body, view_page_html());
    EXPECT_EQ(chan_view_state(s.dir, r).source, ViewState::Source::own);
    std::filesystem::remove(s.dir / "c_0123456789.view.html");
    // A lost file does not break the page: the shipped one is served instead. Only the `missing`
    // source lets the owner see that the named artifact is gone.
    EXPECT_EQ(serve(d.path(), r, "GET", "view").body, view_page_html());
    EXPECT_EQ(chan_view_state(s.dir, r).source, ViewState::Source::missing);

    // A name that climbs out of the store is never read, even when the file it names exists.
    { std::ofstream(d.path() / ".tarnkit" / "x.html") << "outside"; }
    r["view"] = {{"artifact", "../x.html"}};
    EXPECT_EQ(serve(d.path(), r, "GET", "view").body, view_page_html());
    // The source is `shipped`, not `missing`: a name that leaves the store is treated as if no
    // artifact had been named.
    EXPECT_EQ(chan_view_state(s.dir, r).source, ViewState::Source::shipped);
}

TEST(ChannelPages, InfoHasEndpointsOnlyWithABase) {
    TempDir d;
    Json r = channel();
    // With no public base there is nothing to build absolute addresses from, so the whole
    // `endpoints` object is left out instead of holding partial ones.
    const Json bare = json_parse(serve(d.path(), r, "GET", "info").body).value();
    EXPECT_EQ(bare["admission"], "identified");
    EXPECT_FALSE(bare.contains("key"));
    EXPECT_FALSE(bare.contains("endpoints"));
    EXPECT_EQ(bare["limits"]["max_message_bytes"], 32768);
    // Collected in iteration order, so the check covers the position of `limits` as well as its
    // presence.
    std::vector<std::string> keys;
    for (auto it = bare.begin(); it != bare.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys.back(), "limits");

    // The base ends in a slash here. It is dropped before paths are joined, so `ui` has no
    // trailing slash and `upload` no doubled one.
    const Json e = json_parse(serve(d.path(), r, "GET", "info", "https://h.example/c/x/").body).value()["endpoints"];
    EXPECT_EQ(e["ui"], "https://h.example/c/x");
    EXPECT_EQ(e["view_default"], "https://h.example/c/x/view?renderer=default");
    EXPECT_EQ(e["upload"], "https://h.example/c/x/upload");
}

TEST(ChannelPages, ChannelPageEscapesAndFillsItsBadges) {
    Json r = channel();
    // With the label gone, the title falls back to the word `channel`.
    r.erase("label");
    r["description"] = "  ";
    // 32768 / 1024 = 32, the figure the size badge shows.
    r["limits"]["max_message_bytes"] = 32768;
    std::string page = chan_channel_page(r, "https://h/c/x");
    EXPECT_TRUE(has(page, "<title>channel · Tarnkit channel</title>"));
    EXPECT_TRUE(has(page, "<p class=\"desc\">  </p>"));  // blanks are not "empty"
    EXPECT_TRUE(has(page, "32 KB max"));
    EXPECT_TRUE(has(page, "guardian off"));
    EXPECT_TRUE(has(page, "href=\"https://h/c/x/join\""));
    // A leftover double brace would mean a template slot that was never filled.
    EXPECT_FALSE(has(page, "{{"));

    r["label"] = "a&b";
    r["description"] = "";
    // 134217728 is 128 × 1048576, so the badge reads 128 MB. An empty description, unlike the
    // blank one above, is replaced by the stock sentence.
    r["limits"]["attachments"] = {{"enabled", true}, {"max_count", 2}, {"max_bytes", 134217728},
                                  {"allowed_media_types", {"image/png", "text/plain"}}};
    page = chan_channel_page(r, "https://h/c/x\"</script>");
    EXPECT_TRUE(has(page, "<h1>a&amp;b</h1>"));
    EXPECT_TRUE(has(page, "A guarded channel into a live Tarnkit session."));
    EXPECT_TRUE(has(page, "files: up to 2 &times; 128 MB"));
    EXPECT_TRUE(has(page, "Allowed types: image/png, text/plain."));
    EXPECT_TRUE(has(page, R"(var BASE = "https://h/c/x\"\u003c/script\u003e";)"));
    // 1'500'000 / 1048576 is about 1.43, and the badge rounds down to 1.
    r["limits"]["attachments"]["max_bytes"] = 1'500'000;
    EXPECT_TRUE(has(chan_channel_page(r, ""), "&times; 1 MB"));

    EXPECT_EQ(chan_script_string("a\nb\r\x01\\&>"), "a\\nb\\r\\u0001\\\\\\u0026\\u003e");
}

// The source of each of the page's inline elements, as a policy names it.
std::string hashed(const std::string& html, std::string_view tag) {
    std::string out;
    // The opening tag is searched without its closing bracket, so elements with attributes are
    // found too, among them the join page's JSON data block.
    const std::string open = "<" + std::string(tag), close = "</" + std::string(tag) + ">";
    for (size_t at = html.find(open); at != std::string::npos; at = html.find(open, at + 1)) {
        const size_t start = html.find('>', at) + 1, end = html.find(close, start);
        // A policy hash covers the exact bytes between the tags, whitespace included, as base64 of
        // the raw SHA-256 digest. The leading space lets the result follow a directive name
        // directly.
        out += " 'sha256-" + base64_encode(sha256(std::string_view(html).substr(start, end - start))) + "'";
        // The search resumes at the closing tag, so a tag name inside the element's own text is
        // not counted as another element.
        at = end;
    }
    return out;
}

TEST(ChannelPages, OwnPagesRunOnlyTheirOwnScriptsAndAreNeverFramed) {
    TempDir d;
    // Both bases feed `connect-src`, which lists origins only: the path of the public base is cut
    // off, and the file tunnel's origin comes after it.
    ChannelRequest req;
    req.public_base = "https://h.example/c/x";
    req.file_tunnel_base = "https://tl-0123456789abcdef012345.tunnel.example";
    const ChannelReply page = std::get<ChannelReply>(chanhttp_serve(d.path(), channel(), req, 1000, ""));
    const std::string policy = header(page, "content-security-policy");
    // Hashed from the page as served: its script carries the base, so it differs per base.
    EXPECT_EQ(policy, "default-src 'none'; script-src" + hashed(page.body, "script") + "; style-src" +
                          hashed(page.body, "style") +
                          "; img-src 'self' data:; font-src 'self' data:; connect-src 'self' https://h.example "
                          "https://tl-0123456789abcdef012345.tunnel.example; frame-src 'none'; form-action 'none'; "
                          "base-uri 'none'; frame-ancestors 'none'");
    EXPECT_EQ(header(page, "referrer-policy"), "no-referrer");
    EXPECT_EQ(header(page, "x-content-type-options"), "nosniff");
    // Only the path changes, so the origins in the policy stay the same. The difference has to
    // come from the hash of the script that carries the base.
    req.public_base = "https://h.example/c/y";
    EXPECT_NE(header(std::get<ChannelReply>(chanhttp_serve(d.path(), channel(), req, 1000, "")),
                     "content-security-policy"),
              policy);

    // The join page signs in against the mesh and frames only the channel's view.
    req.public_base = "https://h.example/c/x/";
    const ChannelReply join = chanjoin_page(channel(), req, std::string("https://mesh.example"), std::nullopt);
    const std::string jp = header(join, "content-security-policy");
    // The semicolon straight after the hashes shows that the list has nothing else in it, such as
    // 'self' or 'unsafe-inline'.
    EXPECT_TRUE(has(jp, "script-src" + hashed(join.body, "script") + ";")) << jp;
    EXPECT_TRUE(has(jp, "; connect-src 'self' https://h.example https://mesh.example; frame-src 'self' "
                        "https://h.example; ")) << jp;
    EXPECT_TRUE(jp.ends_with("frame-ancestors 'none'")) << jp;
    EXPECT_EQ(header(join, "x-content-type-options"), "nosniff");
    // A host that would add to the policy is left out of it.
    req.public_base = "https://h.example;script-src *";
    // A semicolon ends a policy directive, so a base copied in as it stands would start a second
    // `script-src`.
    EXPECT_FALSE(has(header(chanjoin_page(channel(), req, std::nullopt, std::nullopt), "content-security-policy"),
                     "script-src *"));
    // Scheme and host are lowered and the port is kept, while the path and query are cut. Any
    // scheme but http and https, such as ftp, gives an empty origin.
    EXPECT_EQ(chan_url_origin("HTTP://Host:8080/a?b"), "http://host:8080");
    EXPECT_EQ(chan_url_origin("ftp://h/"), "");
}

TEST(ChannelPages, SkillGuideWarnsOnlyOnAnAdmittedChannel) {
    Json r = channel();
    // With an empty base the guide prints a placeholder in place of the channel address.
    std::string md = chan_skill_md(r, "");
    EXPECT_TRUE(has(md, "POST <channel-url>/send"));
    // The service name is a fixed prefix plus the channel id; the join page's data block has to
    // use the same one.
    EXPECT_TRUE(has(md, "tarn token create --service tarnkit-channel-c_0123456789"));
    EXPECT_TRUE(has(md, "## No guardian"));
    EXPECT_FALSE(has(md, "admits only people"));
    r["join_policy"] = "admitted";
    r["guardian"] = {{"enabled", true}, {"contract", "be kind"}};
    md = chan_skill_md(r, "https://h/c/x");
    const size_t key = md.find("## First: get a key of your own");
    ASSERT_NE(key, std::string::npos);
    // From the heading, the first newline ends its line and the second is the blank line, so
    // adding 2 lands on the next paragraph. This pins the warning as the first thing under the key
    // section, before any steps.
    EXPECT_EQ(md.find("> **This channel admits only people its owner added.**"), md.find('\n', key) + 2);
    EXPECT_TRUE(has(md, "https://h/c/x/join?invite="));
    EXPECT_TRUE(has(md, "## A guardian reads this channel"));
}

TEST(ChannelJoin, PageKeepsItsDataBlockClosedAndAnswersHead) {
    Json r = channel();
    // The label would close a script element and the description would open one, so the two values
    // test both the visible HTML and the embedded JSON.
    r["label"] = "</script><b>";
    r["description"] = "<script>x</script>";
    ChannelRequest req;
    req.public_base = "https://h.example/c/x/";
    const ChannelReply page = chanjoin_page(r, req, std::string("https://mesh.example"), "ws-own");
    EXPECT_EQ(page.status, 200);
    EXPECT_FALSE(has(page.body, "</script><b>"));
    EXPECT_TRUE(has(page.body, "&lt;/script&gt;&lt;b&gt;"));
    EXPECT_FALSE(has(page.body, "<script>x"));
    EXPECT_TRUE(has(page.body, "Sign in and choose a workspace"));
    EXPECT_TRUE(has(page.body, "<span class=\"v\">ws-own</span>"));
    // Cuts out the data block up to the first closing tag after it, which is where a browser would
    // end it too.
    const size_t open = page.body.find("<script type=\"application/json\" id=\"data\">");
    const size_t close = page.body.find("</script>", open);
    const std::string data = page.body.substr(open, close - open);
    EXPECT_TRUE(has(data, R"("service":"tarnkit-channel-c_0123456789")"));
    EXPECT_TRUE(has(data, R"("app":"https://h.example","join":"https://h.example/c/x/join")"));
    // Searching from index 1 skips the bracket of the block's own opening tag. No other may
    // appear, or a value from the record could end the block early.
    EXPECT_EQ(data.find('<', 1), std::string::npos) << data;
    // A double percent sign left in the page would be an unfilled template slot.
    EXPECT_FALSE(has(page.body, "%%"));

    req.method = "HEAD";
    const ChannelReply head = chanjoin_page(r, req, std::string("https://mesh.example"), "ws-own");
    EXPECT_TRUE(head.body.empty());
    // HEAD sends no body but reports the length that GET would have sent for the same request.
    EXPECT_EQ(header(head, "content-length"), std::to_string(page.body.size()));
}

TEST(ChannelJoin, ActionBlockFollowsPolicyInviteAndMesh) {
    Json r = channel();
    ChannelRequest req;
    // An unknown code on an open channel is ignored: the page shows neither the invited text nor
    // the closed-list text.
    req.query["invite"] = "whatever";
    const std::string open = chanjoin_page(r, req, std::string("https://m"), std::nullopt).body;
    EXPECT_FALSE(has(open, "You were invited."));
    EXPECT_FALSE(has(open, "admits only people"));
    EXPECT_TRUE(has(chanjoin_page(r, req, std::nullopt, std::nullopt).body, "Joining is unavailable."));
    // Without a mesh to sign in against, the button is gone as well, so the page offers no action
    // that could not work.
    EXPECT_FALSE(has(chanjoin_page(r, req, std::nullopt, std::nullopt).body, "id=\"go\""));

    r["join_policy"] = "admitted";
    // Inviting writes into the record and returns the code. The next check still sends the old
    // unknown code, so the page must treat the visitor as uninvited.
    const Invite invite = chan_invite_caller(r, "pat", 5);
    EXPECT_TRUE(has(chanjoin_page(r, req, std::string("https://m"), std::nullopt).body, "admits only people"));
    // The spaces around the code are trimmed before matching, so a sloppily pasted code works.
    req.query["invite"] = " " + invite.code + " ";
    EXPECT_TRUE(has(chanjoin_page(r, req, std::string("https://m"), std::nullopt).body, "You were invited."));
    r["enabled"] = false;
    // The join page checks for a closed channel itself: this call does not go through the `serve`
    // helper.
    EXPECT_EQ(chanjoin_page(r, req, std::nullopt, std::nullopt).status, 404);
}

TEST(ReleasedRows, RowViewsByKind) {
    struct Case {
        const char* row;
        const char* view;
    };
    // Kinds and call ids are trimmed, but `from` keeps its spaces. `at` falls back to `ts` and
    // then to 0. An unrecognized origin gives way to the kind's own, so `robot` on a message
    // becomes `agent`. A `coalesced` count of 1 is dropped and 3 is kept. A refused row with
    // `held` becomes kind `held`, with its verdict if it has a guardian and a waiting text
    // otherwise. `callsPerHour` marks a budget refusal. Unmapped or blank kinds keep the entire
    // row under `original`.
    const Case cases[] = {
        {R"({"seq":1,"kind":"progress","text":"   ","at":5})",
         R"({"seq":1,"kind":"progress","at":5,"origin":"daemon","payload":{"text":"Working…","level":"info"}})"},
        {R"({"seq":2,"kind":" message ","body":"hi","origin":"robot","callId":" call_1 ","final":true,"coalesced":1})",
         R"({"seq":2,"kind":"message","at":0,"origin":"agent","callId":"call_1","final":true,"payload":{"text":"hi"}})"},
        {R"({"seq":3,"kind":"inbound","body":"q","from_name":" pat ","coalesced":3,"ts":9,"origin":"counterparty"})",
         R"({"seq":3,"kind":"inbound","at":9,"origin":"counterparty","coalesced":3,"payload":{"text":"q","from":" pat "}})"},
        {R"({"seq":4,"kind":"refused","held":true})",
         R"({"seq":4,"kind":"held","at":0,"origin":"host","payload":{"waitingFor":"Waiting for this channel's owner to review it."}})"},
        {R"({"seq":5,"kind":"refused","held":true,"guardian":{"band":"amber"}})",
         R"({"seq":5,"kind":"held","at":0,"origin":"host","payload":{"verdict":{"band":"amber","firing":[],"vouched_firing":[],"unavailable":false}}})"},
        {R"({"seq":6,"kind":"refused","callsPerHour":60,"guardian":null})",
         R"({"seq":6,"kind":"refused","at":0,"origin":"host","payload":{"callsPerHour":60,"phase":"budget"}})"},
        {R"({"seq":7,"kind":"trimmed","note":" "})",
         R"({"seq":7,"kind":"trimmed","at":0,"origin":"host","payload":{"dropped":0}})"},
        {R"({"seq":8,"kind":"ended","body":""})", R"({"seq":8,"kind":"ended","at":0,"origin":"host","payload":{}})"},
        {R"({"seq":9,"kind":"custom"})",
         R"({"seq":9,"kind":"unknown","at":0,"origin":"host","payload":{"note":"released-stream kind 'custom' is not mapped by this daemon version","original":{"seq":9,"kind":"custom"}}})"},
        {R"({"seq":10,"kind":"  "})",
         R"({"seq":10,"kind":"unknown","at":0,"origin":"host","payload":{"note":"this released-stream entry carries no `kind`","original":{"seq":10,"kind":"  "}}})"},
    };
    // Comparing dumped text instead of values makes the key order part of the check.
    for (const Case& c : cases) EXPECT_EQ(row_envelope(J(c.row)).dump(), J(c.view).dump()) << c.row;
}

// Puts the verb in front, parses the words as a command line and runs the command against the
// given folder, so tests go through flag parsing as well. Refusals come back as an error result to
// inspect.
Result<void> view(const std::filesystem::path& folder, std::vector<std::string> words) {
    words.insert(words.begin(), "view");
    const std::string_view extra[] = {"show"};
    return test::run(chancli_view(ChannelContext{folder}, parse_cli_words(words, extra)));
}

TEST(ChannelViewCommand, ArtifactDefaultRestoreAndMissingFile) {
    TempDir d;
    const ChannelStore s = chan_store_at(d.path());
    std::filesystem::create_directories(s.dir);
    Json a = channel("c_aaaaaaaaaa"), b = channel("c_bbbbbbbbbb");
    b["label"] = "other";
    // This channel starts as the default so that the later `--default` on the other one has
    // something to take over.
    b["view"] = {{"default", true}};
    store(s, a);
    store(s, b);
    const auto page = d.path() / "page.html";
    { std::ofstream(page) << "<p>own</p>"; }
    { std::ofstream(d.path() / "blank.html") << " \n\t"; }

    auto refused = view(d.path(), {"c_aaaaaaaaaa", "--artifact", page.string(), "--restore-default"});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message,
              "--artifact and --restore-default both say which HTML this channel serves, and they disagree. Pick one.");
    refused = view(d.path(), {"c_aaaaaaaaaa", "--artifact", (d.path() / "blank.html").string()});
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().message.ends_with("is empty — that is not a view"));
    // Both refusals happened before anything was copied, so a rejected command leaves no file in
    // the store.
    EXPECT_FALSE(std::filesystem::exists(s.dir / "c_aaaaaaaaaa.view.html"));
    EXPECT_FALSE(view(d.path(), {"c_aaaaaaaaaa", "--chrome", "sideways"}));
    // Contradictory switches are refused here, whereas `--immersive` with `--banded` below is
    // accepted.
    EXPECT_FALSE(view(d.path(), {"c_aaaaaaaaaa", "--default", "--no-default"}));

    ASSERT_TRUE(view(d.path(), {"c_aaaaaaaaaa", "--artifact", page.string(), "--default", "--immersive", "--banded"}));
    const Json stored = *chan_load_by_id(s, "c_aaaaaaaaaa");
    // The page is copied into the store under a name built from the channel id, so the record does
    // not depend on the path the owner typed. `--immersive` wins over `--banded`.
    EXPECT_EQ(stored["view"], J(R"({"chrome":"immersive","default":true,"artifact":"c_aaaaaaaaaa.view.html"})"));
    // One command changed two records: making a channel the default sets the former default to
    // false, so at most one of these two holds it.
    EXPECT_EQ((*chan_load_by_id(s, "c_bbbbbbbbbb"))["view"]["default"], false);
    EXPECT_EQ(chan_view_state(s.dir, stored).body, "<p>own</p>");
    // The last argument is the viewer's request for the shipped page. It changes only this
    // rendering: the artifact stays in the record, and the source text names it as not rendered.
    const ViewState asked = chan_view_state(s.dir, stored, true);
    EXPECT_EQ(asked.body, view_page_html());
    EXPECT_EQ(chancli_view_source_text(asked), "the shipped default, because this viewer asked for it — this "
                                               "channel's own view (c_aaaaaaaaaa.view.html) was not rendered");

    std::filesystem::remove(s.dir / "c_aaaaaaaaaa.view.html");
    const ViewState missing = chan_view_state(s.dir, stored);
    EXPECT_EQ(missing.source, ViewState::Source::missing);
    // The text names the lost file, since the fallback page alone would look like an ordinary
    // shipped view.
    EXPECT_TRUE(chancli_view_source_text(missing).starts_with("⚠ c_aaaaaaaaaa.view.html is NAMED but MISSING — "));
    EXPECT_EQ(missing.body.size(), view_page_html().size());

    // Restoring works although the file is already gone. Only the `artifact` key has to disappear
    // for the shipped page to be the chosen one.
    ASSERT_TRUE(view(d.path(), {"c_aaaaaaaaaa", "--restore-default"}));
    EXPECT_FALSE((*chan_load_by_id(s, "c_aaaaaaaaaa"))["view"].contains("artifact"));
}

}  // namespace pages_test
}  // namespace tarn::channel
