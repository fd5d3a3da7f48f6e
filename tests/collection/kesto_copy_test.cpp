// The outward copy to kesto against the stand-in: the seven requests in order with their bodies,
// the provenance file, the result record, and every contained failure with its texts; and the
// pure readings it rests on (submit body, state text, JSON-serialised pages).
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/digest.hpp"
#include "base/text.hpp"
#include "collection/kesto/client.hpp"
#include "collection/kesto/copy.hpp"
#include "support/testing.hpp"

namespace tarn::collection {
namespace {

namespace fs = std::filesystem;
using test::J;

// A stand-in serving kesto, the environment the copy reads, and a two-file bundle.
struct KestoFixture {
    // Declared first because the KESTO_SERVER value below is built from its url(); members are
    // initialised in declaration order.
    test::Standin standin{{"--routes", "kesto"}};
    test::ScopedEnv server{"KESTO_SERVER", standin.url()};
    test::ScopedEnv token{"KESTO_TOKEN", "t"};
    test::ScopedEnv owner{"KESTO_OWNER", "me"};
    // Left unset so that the default agent name applies; the invite body then names
    // "me/assistant".
    test::ScopedEnv agent{"KESTO_AGENT", std::nullopt};
    test::TempDir dir;
    std::string out, err;

    // Two files here plus the provenance record make the "files" count of 3 in a successful
    // result.
    KestoFixture() {
        test::write_file(dir / "index.html", "<!doctype html><p>hi</p>");
        test::write_file(dir / "data.json", "{\"a\":1}");
    }
    // Sets no cover, tags or cites, so the submit body shows what is sent when a creation has
    // none. Tests change the returned copy to reach other cases.
    KestoCopyRequest request() const {
        return {.creation_id = "art-7", .title = "T", .summary = "S", .kind = "app", .collection = "main",
                .workspace_id = "ws-1", .bundle_dir = dir.path()};
    }
    // Runs one copy from a clean slate: captured texts and the journal are emptied first, so
    // request counts belong to this run alone. Tests set their switches before calling this, so
    // they rely on switches surviving reset(); a switch stays in force for later copies until it
    // is set again.
    Json copy(KestoCopyRequest r, bool json_output = false) {
        out.clear();
        err.clear();
        standin.reset();
        // Two channels are kept apart: the final arrow line goes to out, while warnings, scores
        // and failures go to err. The lambdas capture this, so the fixture must live until the run
        // ends.
        KestoCopyLines lines{[this](std::string_view t) { out += t; }, [this](std::string_view t) { err += t; }};
        return test::run(kesto_copy_outward(std::move(r), json_output, lines));
    }
    Json copy() { return copy(request()); }
    // "METHOD path" of every request, in order.
    std::vector<std::string> requests() {
        std::vector<std::string> got;
        for (const Json& e : standin.journal()) got.push_back(fmt::format("{} {}", e["method"].get<std::string>(), e["path"].get<std::string>()));
        return got;
    }
    // Returns the parsed body of the first matching request. With no match it records a failure
    // without stopping the test and returns a null value, so the caller's comparison fails as
    // well.
    Json body_of(const std::string& method, const std::string& path) {
        for (const Json& e : standin.journal())
            if (e["method"] == method && e["path"] == path) return J(e["text"].get<std::string>().c_str());
        ADD_FAILURE() << "no " << method << " " << path;
        return Json();
    }
};

// Only the recorded header name is lowered, so the name passed in must already be lower case. A
// missing header gives an empty string, which fails the comparisons below.
std::string header(const Json& entry, std::string_view name) {
    for (const Json& h : entry["headers"])
        if (to_lower_ascii(h[0].get<std::string>()) == name) return h[1];
    return "";
}

TEST(KestoCopy, SendsTheSevenRequestsInOrderAndReturnsTheRecord) {
    KestoFixture f;
    const Json got = f.copy();
    const std::string url = f.standin.url() + "/creations/kc_1";
    // The room is the owner, then "tarnkit-" and the collection: "me" and "main" give
    // "me/tarnkit-main". The id comes from the submit reply and is what the creation's url ends
    // with.
    EXPECT_EQ(json_compact(got), json_compact(Json{{"id", "kc_1"}, {"state", "Published"}, {"room", "me/tarnkit-main"},
                                                   {"files", 3}, {"url", url}}));
    EXPECT_EQ(f.out, fmt::format("→ kesto: {} (Published)\n", url));
    EXPECT_EQ(f.err, "   kesto quality_score (pre-check): 80\n");

    const auto reqs = f.requests();
    // Seven steps make eight requests, because the upload step sends one request per bundle file:
    // room, invite, two files, provenance, check, submit, publish. The failure cases below count
    // along this sequence.
    ASSERT_EQ(reqs.size(), 8u) << fmt::format("{}", fmt::join(reqs, "\n"));
    EXPECT_EQ(reqs[0], "POST /rooms");
    EXPECT_EQ(reqs[1], "POST /rooms/me/tarnkit-main/invite");
    // The bundle's files go in the directory's listing order, the provenance record after them.
    std::vector<std::string> bundle{reqs[2], reqs[3]};
    // Sorted because a directory listing has no guaranteed order; asserting reqs[2] and reqs[3]
    // directly could fail on another file system.
    std::ranges::sort(bundle);
    EXPECT_EQ(bundle, (std::vector<std::string>{"PUT /rooms/me/tarnkit-main/files/creations/art-7/data.json",
                                                "PUT /rooms/me/tarnkit-main/files/creations/art-7/index.html"}));
    EXPECT_EQ(reqs[4], "PUT /rooms/me/tarnkit-main/files/creations/art-7/provenance.json");
    EXPECT_EQ(reqs[5], "POST /creations/check");
    EXPECT_EQ(reqs[6], "POST /rooms/me/tarnkit-main/creations");
    EXPECT_EQ(reqs[7], "POST /creations/kc_1/publish");

    EXPECT_EQ(json_compact(f.body_of("POST", "/rooms")),
              R"({"room_id":"me/tarnkit-main","name":"tarnkit main","visibility":"private","ensure":true})");
    EXPECT_EQ(json_compact(f.body_of("POST", "/rooms/me/tarnkit-main/invite")), R"({"agents":["me/assistant"]})");
    // The kind "app" is translated to the type "application", while the original word is kept in
    // config as tarnkit_kind. The cover reads "cover.svg" although the request names none. The
    // comparison is on compact text, so member order matters as well as values.
    const std::string submit =
        R"({"topic":"T","type":"application","source_dir":"creations/art-7","description":"S","cover":"cover.svg","config":{"tarnkit_kind":"app"}})";
    EXPECT_EQ(json_compact(f.body_of("POST", "/rooms/me/tarnkit-main/creations")), submit);
    // The check sends the submit body plus room_id. The submit names its room in the path, while
    // /creations/check has none there, so the body has to carry it.
    Json check = J(submit.c_str());
    check["room_id"] = "me/tarnkit-main";
    EXPECT_EQ(json_compact(f.body_of("POST", "/creations/check")), json_compact(check));

    for (const Json& e : f.standin.journal()) {
        EXPECT_EQ(header(e, "authorization"), "Bearer t");
        // Bundle files go out as plain bytes whatever their extension; even data.json is not
        // labelled as JSON.
        if (e["method"] == "PUT") {
            EXPECT_EQ(header(e, "content-type"), "application/octet-stream");
        }
        if (e["path"] == "/creations/kc_1/publish") {
            EXPECT_EQ(e["text"], "");
        }
    }

    const std::string prompt = "tarn collection publish --to-kesto: T";
    // The creation id serves as both external_id and idempotency_key, and emitted_by is the
    // workspace. The two empty prompt members are placeholders, filled in below so that the hash
    // is computed from the same string that is stored as content.
    Json want = J(R"({"manifest_version":1,"emitted_by":"ws-1","creation":{"external_id":"art-7","idempotency_key":"art-7"},
        "human_seed":"publish 'T' to collection main","agents":[],
        "prompt_chain":[{"seq":0,"role":"user","content_sha256":"","content":""}],"sources":[],"tool_calls":[]})");
    want["prompt_chain"][0]["content_sha256"] = sha256_lower_hex(prompt);
    want["prompt_chain"][0]["content"] = prompt;
    const Json* put = nullptr;
    // Kept in a local because put points into it and is read after the loop has finished.
    const Json journal = f.standin.journal();
    for (const Json& e : journal)
        if (e["path"].get<std::string>().ends_with("/provenance.json")) put = &e;
    // Fatal on purpose: the next check dereferences put.
    ASSERT_NE(put, nullptr);
    // Written pretty: the cap is measured on the compact form, the file is for people too.
    EXPECT_EQ((*put)["text"], json_pretty(want));

    // With --json the record carries the facts and no arrow line is printed.
    EXPECT_EQ(f.copy(f.request(), true)["state"], "Published");
    EXPECT_EQ(f.out, "");
}

TEST(KestoCopy, FailuresAreContainedWithTheirTextsAndStopWhereTheyHappen) {
    // arrange may change the fixture (switches, files, environment) or the request itself. The
    // request count pins down where the copy stopped, which the error text alone would not show.
    struct Case {
        const char* what;
        std::function<void(KestoFixture&, KestoCopyRequest&)> arrange;
        std::string error;
        size_t requests;  // how many reached the server
    } cases[] = {
        {"room 409", [](KestoFixture& f, KestoCopyRequest&) {
             // A 409 on the room gets its own explanation with the service's error text appended;
             // other statuses get the general "failed (status)" form, as the next case shows.
             f.standin.set_switch("kesto_fail", J(R"({"room": {"status": 409, "body": {"error": "archived"}}})")); },
         "room 'me/tarnkit-main' exists but could not be ensured into — if it is ARCHIVED there is no unarchive, and "
         "publishing for this collection needs a human. kesto said: archived", 1},
        {"room 500 without detail", [](KestoFixture& f, KestoCopyRequest&) {
             f.standin.set_switch("kesto_fail", J(R"({"room": {"status": 500, "body": {}}})")); },
         "ensure room failed (500): (no detail)", 1},
        {"invite 403", [](KestoFixture& f, KestoCopyRequest&) {
             f.standin.set_switch("kesto_fail", J(R"({"invite": {"status": 403, "body": {"error": "no"}}})")); },
         "invite failed (403): no", 2},
        {"upload 413", [](KestoFixture& f, KestoCopyRequest&) {
             // Cuts the bundle to one file, so the name in the error is certain whatever the
             // listing order. The count is then 3: room, invite and the upload that failed.
             test::write_file(f.dir / "index.html", "x");
             fs::remove(f.dir / "data.json");
             f.standin.set_switch("kesto_fail", J(R"({"upload": {"status": 413, "body": {"error": "too big"}}})")); },
         "upload of 'index.html' failed (413): too big", 3},
        {"submit 503", [](KestoFixture& f, KestoCopyRequest&) {
             // 503 and 429 share one retry text that differs only in the status. Seven requests
             // means that the submit was sent and the publish was not.
             f.standin.set_switch("kesto_fail", J(R"({"submit": {"status": 503}})")); },
         "kesto is rate-limiting or briefly unavailable (503). The creation IS published locally; re-run with "
         "--to-kesto to push it outward.", 7},
        {"submit 429", [](KestoFixture& f, KestoCopyRequest&) {
             f.standin.set_switch("kesto_fail", J(R"({"submit": {"status": 429}})")); },
         "kesto is rate-limiting or briefly unavailable (429). The creation IS published locally; re-run with "
         "--to-kesto to push it outward.", 7},
        {"submit 400", [](KestoFixture& f, KestoCopyRequest&) {
             // An empty reply body falls back to a different phrase here than the "(no detail)" of
             // the room step.
             f.standin.set_switch("kesto_fail", J(R"({"submit": {"status": 400, "body": {}}})")); },
         "kesto submit failed (400): kesto gave no error text", 7},
        {"submit rejected", [](KestoFixture& f, KestoCopyRequest&) {
             // A submit that succeeds at the HTTP level can still be a refusal. The reply carries
             // an id, yet the count stays at 7 because a rejected creation is not published.
             f.standin.set_switch("kesto_submit_reply", J(R"({"id": "kc_1", "status": "rejected", "hold_reason": {"message": "spam"}})")); },
         "kesto refused it: spam", 7},
        {"submit without id", [](KestoFixture& f, KestoCopyRequest&) {
             // An empty id is treated as no id, since the publish path cannot be formed without
             // one. The error shows 200 because the request itself went through.
             f.standin.set_switch("kesto_submit_reply", J(R"({"id": "", "status": "draft"})")); },
         "kesto submit failed (200): kesto accepted the submit but returned no creation id", 7},
        {"publish 500", [](KestoFixture& f, KestoCopyRequest&) {
             f.standin.set_switch("kesto_fail", J(R"({"publish": {"status": 500, "body": {"error": "down"}}})")); },
         "publish failed (500): down", 8},
        {"url target", [](KestoFixture&, KestoCopyRequest& r) { r.bundle_dir.reset(); },
         "--to-kesto needs the published FILES: kesto serves a creation from a bundle, so a link-only or url-only "
         "publish has nothing to send outward.", 0},
        {"no owner", [](KestoFixture&, KestoCopyRequest&) { setenv("KESTO_OWNER", "", 1); },
         std::string(kKestoOwnerMissing), 0},
        {"no token", [](KestoFixture&, KestoCopyRequest&) { unsetenv("KESTO_TOKEN"); },
         std::string(kKestoTokenMissing), 0},
        {"only dot-files", [](KestoFixture& f, KestoCopyRequest& r) {
             // Dot-files are not part of the bundle, so a directory holding only .env counts as
             // empty. This comes to light after the room and invite requests, hence 2, whereas the
             // three cases above stop before sending anything.
             fs::create_directories(f.dir / "hidden");
             test::write_file(f.dir / "hidden" / ".env", "x");
             r.bundle_dir = f.dir / "hidden"; },
         "the bundle is empty — nothing to publish outward", 2},
    };
    for (const Case& c : cases) {
        // A new fixture per case, because switches, deleted files and the environment changed by
        // setenv or unsetenv would otherwise carry over to the next one; the constructor sets the
        // owner and token again.
        KestoFixture f;
        KestoCopyRequest r = f.request();
        c.arrange(f, r);
        const Json got = f.copy(r);
        // A failure comes back as a record whose one member is "error", with no id, state or url
        // beside it.
        EXPECT_EQ(json_compact(got), json_compact(Json{{"error", c.error}})) << c.what;
        EXPECT_EQ(f.out, "") << c.what;
        // Only the ending is compared, because cases that get past the check print its quality
        // score first. The terminal text passes through terminal_safe, while the record above
        // keeps the error as it is.
        EXPECT_TRUE(f.err.ends_with(fmt::format("⚠ --to-kesto FAILED: {}\n  the creation IS published locally as art-7; "
                                                "only the outward copy did not happen.\n", terminal_safe(c.error))))
            << c.what << ": " << f.err;
        EXPECT_EQ(f.requests().size(), c.requests) << c.what;
    }
}

TEST(KestoCopy, ThePreCheckNeverStopsTheCopyAndRepliesAreReported) {
    KestoFixture f;
    const std::string skipped = "⚠ kesto pre-check did not run (";
    // A pre-check that fails or is cut: warned about, and the submit and publish still happen.
    f.standin.set_switch("kesto_fail", J(R"({"check": {"status": 500, "body": {"error": "boom"}}})"));
    EXPECT_EQ(f.copy()["id"], "kc_1");
    EXPECT_EQ(f.err, "⚠ kesto pre-check did not run (check failed (500): boom) — submitting without it\n");
    // Only the opening of this warning is compared, so the wording for a broken reply is left
    // open. The last request being the publish shows that the copy ran to its end.
    f.standin.set_switch("kesto_fail", J(R"({"check": {"body": "cut"}})"));
    EXPECT_EQ(f.copy()["id"], "kc_1");
    EXPECT_TRUE(f.err.starts_with(skipped)) << f.err;
    EXPECT_EQ(f.requests().back(), "POST /creations/kc_1/publish");

    // A workspace-only kind: the same refusal inside the warning, then as the copy's failure.
    f.standin.set_switch("kesto_fail", Json::object());
    KestoCopyRequest task = f.request();
    task.kind = "task";
    // The refusal comes from translating the kind, before a request is made. The check hits it
    // first and only warns; the submit then hits it again, and there it ends the copy.
    const std::string refusal = "kind 'task' is workspace-only — kesto publishes finished formats, and 'task' is not "
                                "one. Publish a report, dashboard, dataset, app, slides or note.";
    EXPECT_EQ(f.copy(task)["error"], refusal);
    EXPECT_TRUE(f.err.starts_with(skipped + refusal + ") — submitting without it\n")) << f.err;
    EXPECT_EQ(f.requests().size(), 5u);  // room, invite, three files; nothing checked or submitted

    // Findings, advisories, a publish reply without a status; hostile control bytes are escaped.
    f.standin.set_switch("kesto_check_reply", J(R"({"reasons": ["bad\u001b[2Jlink", {"code": 3}], "quality_score": 12})"));
    // Reasons that are text are printed as they are, others as compact JSON, so {"code": 3} is
    // still visible. Being flagged does not stop the run: the submit and publish below still take
    // place.
    f.standin.set_switch("kesto_submit_reply", J(R"({"id": "kc_1", "_unknown_top_level": ["x", 5, "y"],
                                                     "_content_type_alias_from": "app"})"));
    // Without a status in the publish reply the state becomes Unknown with an empty status; it is
    // not assumed to be Published.
    f.standin.set_switch("kesto_publish_reply", J(R"({"id": "kc_1"})"));
    const Json got = f.copy();
    EXPECT_EQ(got["state"], "Unknown { status: \"\" }");
    // The escape byte from the reply appears as the four characters \x1b, so it cannot drive the
    // terminal. In the unknown-member list ["x", 5, "y"] the number is skipped, leaving "x, y".
    EXPECT_EQ(f.err,
              "⚠ kesto pre-check flagged, and these WILL refuse the submit:\n"
              "    bad\\x1b[2Jlink\n"
              "    {\"code\":3}\n"
              "   kesto quality_score (pre-check): 12\n"
              "kesto submit advisory: kesto did not recognise x, y: the value was DROPPED, not stored. Check it "
              "against docs/PRODUCT-SPLIT-TARNKIT-KESTO.md section 3.1.\n"
              "kesto submit advisory: kesto rewrote our type from 'app'. We send canonical values, so something "
              "changed what we sent — the creation may be filed as a format nobody chose.\n");
    // The doubled braces are fmt's way of writing literal ones.
    EXPECT_EQ(f.out, fmt::format("→ kesto: {}/creations/kc_1 (Unknown {{ status: \"\" }})\n", f.standin.url()));
}

TEST(KestoCopy, AJsonSerialisedPageIsRefusedButTheSameBytesAsDataGoOut) {
    KestoFixture f;
    // The bytes are two spaces, a quote, and a backslash followed by the letter n rather than a
    // real line break. The leading spaces check that blanks before the opening quote do not hide
    // it.
    const std::string serialised = "  \"<p>a\\nb</p>\"";
    test::write_file(f.dir / "page.html", serialised);
    const Json got = f.copy();
    EXPECT_EQ(got["error"], "'page.html' looks JSON-SERIALISED rather than raw: it opens with a quote and carries "
                            "literal \\n or \\\" escapes. kesto's scan hard-refuses this. Upload the document's own "
                            "bytes, not a JSON string containing them.");
    // Other files may or may not have gone out before the refusal, depending on the listing order,
    // so the only claim is that the page itself was never sent.
    for (const std::string& r : f.requests()) EXPECT_FALSE(r.ends_with("page.html")) << r;

    // The page has to go, or it would stop this second copy too. In data.json the same bytes are
    // an ordinary JSON string, and the upload lets them through.
    fs::remove(f.dir / "page.html");
    test::write_file(f.dir / "data.json", serialised);
    EXPECT_EQ(f.copy()["id"], "kc_1");
    EXPECT_EQ(f.body_of("PUT", "/rooms/me/tarnkit-main/files/creations/art-7/data.json"), J(serialised.c_str()));

    // Two signs are needed together: an opening quote and a literal \n or \" near the start. In
    // the third page the quote and 600 letters put the backslash at offset 601.
    const std::pair<std::string, bool> pages[] = {
        {"\"<p>\\\"q\\\"</p>\"", true},
        {"<p>a\\nb</p>", false},                              // no leading quote: a raw page that shows a "\n"
        {"\"" + std::string(600, 'x') + "\\n\"", false},       // the escape lies past the bytes looked at
        {"\"plain\"", false},
    };
    for (const auto& [bytes, want] : pages) EXPECT_EQ(looks_json_serialised(bytes), want) << bytes;
}

TEST(KestoClient, SubmitBodyOwnerAndStateText) {
    // Covers the clean-up in one go: title and kind are trimmed, the blank summary is dropped
    // instead of sent empty, twelve tags are cut to the first ten, and cites move to config as
    // sources. The creation's own cover is kept.
    Json m = J(R"({"title": "  T ", "summary": " ", "kind": " note ", "cover": "c.png",
                   "tags": ["1","2","3","4","5","6","7","8","9","10","11","12"], "cites": ["a"]})");
    auto body = kesto_submit(m, "creations/x");
    ASSERT_TRUE(body) << body.error().message;
    EXPECT_EQ(json_compact(*body),
              R"({"topic":"T","type":"article","source_dir":"creations/x","cover":"c.png","tags":["1","2","3","4","5","6","7","8","9","10"],"config":{"sources":["a"],"tarnkit_kind":"note"}})");
    // A title of blanks counts as missing, because trimming happens before the test for emptiness.
    auto untitled = kesto_submit(J(R"({"title": " ", "kind": "app"})"), "s");
    ASSERT_FALSE(untitled);
    EXPECT_EQ(untitled.error().message, "a title is required — kesto stores it as the creation's topic");
    EXPECT_FALSE(kesto_submit(J(R"({"title": "T", "kind": ""})"), "s"));

    {
        test::ScopedEnv owner{"KESTO_OWNER", "env"}, agent{"KESTO_AGENT", std::nullopt};
        // Empty arguments fall back to the environment for the owner and, with KESTO_AGENT unset,
        // to "assistant" for the agent. Arguments that are given win over the environment, as the
        // "flag" calls show.
        auto who = kesto_owner("", "");
        ASSERT_TRUE(who);
        EXPECT_EQ(who->owner, "env");
        EXPECT_EQ(who->agent, "assistant");
        EXPECT_EQ(kesto_owner("flag", "bot")->owner, "flag");
        EXPECT_EQ(kesto_owner("flag", "bot")->agent, "bot");
    }
    {
        // A variable that is set but empty counts as unset, so the built-in address is used and
        // not an empty one.
        test::ScopedEnv server{"KESTO_SERVER", ""};
        EXPECT_EQ(kesto_server_url(), kKestoBuiltInServer);
    }

    // Both draft and pending_review read as Pending. For a rejection the named fields have a fixed
    // precedence, not the reply's order: rejection_reason wins although reason comes first in the
    // reply, and the message inside hold_reason wins over code. A status that is not text reads as
    // empty.
    const std::pair<const char*, std::string> states[] = {
        {R"({"status": "draft"})", "Pending"},
        {R"({"status": "pending_review"})", "Pending"},
        {R"({"status": 5})", "Unknown { status: \"\" }"},
        {R"({"status": "odd\"one\n"})", "Unknown { status: \"odd\\\"one\\n\" }"},
        {R"({"status": "rejected", "reason": "r", "rejection_reason": "first"})", "Rejected { reason: \"first\" }"},
        {R"({"status": "rejected", "hold_reason": {"message": "spam"}, "code": "c"})", "Rejected { reason: \"spam\" }"},
        // The first named field is present but not text: the whole reply stands in for it.
        {R"({"status": "rejected", "moderation_reason": 7, "code": "c"})",
         "Rejected { reason: \"no named reason field; full response: {\\\"status\\\":\\\"rejected\\\",\\\"moderation_reason\\\":7,\\\"code\\\":\\\"c\\\"}\" }"},
    };
    // Reasons and unknown statuses are printed as quoted, escaped text, so the quotes of an
    // embedded reply gain a backslash and a line break shows as \n.
    for (const auto& [reply, want] : states) EXPECT_EQ(kesto_state_text(kesto_state(J(reply))), want) << reply;
}

}  // namespace
}  // namespace tarn::collection
