// Server-sent event streams: the request, and events cut from the body however it is chunked.
#include <gtest/gtest.h>

#include "base/encoding.hpp"
#include "foundation/http/client.hpp"
#include "support/testing.hpp"

namespace tarn {
namespace {

struct Got {
    uint16_t status = 0;
    std::vector<std::pair<std::optional<std::string>, std::string>> events;
};

// Posts a stream layout to the stand-in; each chunk is written on its own.
Result<Got> stream(test::Standin& s, const Json& chunks, int status = 200, const char* content_type = "text/event-stream",
                   std::optional<std::string> token = std::nullopt) {
    Json layout = {{"status", status}, {"content_type", content_type}, {"delay", 0.03}, {"chunks", chunks}};
    Got got;
    // The handler holds a reference to the local got, which is sound because test::run returns the
    // finished result before this function goes on.
    auto handler = [&got](SseEvent ev) -> asio::awaitable<void> {
        got.events.emplace_back(std::move(ev.event), std::move(ev.data));
        co_return;
    };
    auto r = test::run(http_event_stream(s.url() + "/_http/events", token, layout.dump(), handler));
    // On failure the events gathered so far are dropped, and the caller sees only the error.
    if (!r) return fail(r.error());
    got.status = *r;
    return got;
}

// Broken UTF-8 cannot be dumped as a JSON string, so raw bytes travel in the layout as base64.
Json bytes(std::string_view raw) { return Json{{"b64", base64_encode(Bytes(raw.begin(), raw.end()))}}; }

TEST(EventStream, CutsEventsWhereverTheChunksFall) {
    test::Standin s;
    using E = std::vector<std::pair<std::optional<std::string>, std::string>>;
    // An event ends at two adjacent line feeds. "\r\n\r\n" has a carriage return between them and
    // ends nothing, while "data:x\r\n\n" does. One space after the colon is removed, so "data:  b"
    // keeps one. Bytes of a split character must be held until the rest arrives: C3 ends one chunk
    // and A9 starts the next, giving é.
    struct Case { const char* what; Json chunks; E want; } cases[] = {
        {"named event", {"event: progress\n", "data: 5\n\n"}, {{"progress", "5"}}},
        {"joined data, one blank kept", {"data: a\ndata:  b\n\n"}, {{std::nullopt, "a\n b"}}},
        {"event line alone is nothing", {"event: only\n\n", "data: x\n\n"}, {{std::nullopt, "x"}}},
        {"last name wins, trimmed; others ignored",
         {": comment\nid: 7\nretry: 10\nevent: a\nevent:   b  \r\ndata:x\r\n\n"}, {{"b", "x"}}},
        {"block split across chunks", {"data: hel", "lo\n", "\ndata: x\n", "\n"}, {{std::nullopt, "hello"}, {std::nullopt, "x"}}},
        {"CRLF-only separators give nothing", {"event: e\r\ndata: 1\r\n\r\n", "data: 2\r\n\r\n"}, {}},
        {"unterminated tail is discarded", {"data: 1\n\n", "data: 2\n"}, {{std::nullopt, "1"}}},
        {"character split across chunks", Json::array({bytes("data: caf\xC3"), bytes("\xA9 \xF0\x9F"), bytes("\x98"),
                                                       bytes("\x80\n\n")}),
         {{std::nullopt, "café 😀"}}},
        {"invalid bytes become U+FFFD", Json::array({bytes("data: a\xFF" "b\xC3(\n\n")}), {{std::nullopt, "a\uFFFDb\uFFFD("}}},
        {"cut-off character at the end of a stream", Json::array({bytes("data: ok\n\n\xE2\x82")}), {{std::nullopt, "ok"}}},
    };
    for (auto& c : cases) {
        auto r = stream(s, c.chunks);
        ASSERT_TRUE(r) << c.what << ": " << r.error().message;
        EXPECT_EQ(r->status, 200) << c.what;
        EXPECT_EQ(r->events, c.want) << c.what;
    }
}

TEST(EventStream, AnEventThatNeverEndsIsRefused) {
    // 20 MiB without a blank line after one whole event: the stream stops with an error instead of
    // buffering (and searching) without end.
    test::Standin s;
    // 20 << 20 is 20,971,520 bytes, past the limit of 16,777,216. The layout names only the filler
    // and its length, so the request itself stays small.
    Json fill = {{"fill", "x"}, {"bytes", 20 << 20}};
    auto r = stream(s, Json::array({"data: first\n\n", "data: ", fill}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "the event stream sent more than 16 MiB without ending an event (no blank line)");
}

TEST(EventStream, StatusIsReturnedNotJudged) {
    test::Standin s;
    // "boom" has no blank line and so yields no event; neither the status nor the plain content
    // type makes the call fail.
    auto r = stream(s, {"boom"}, 500, "text/plain");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->status, 500);
    EXPECT_TRUE(r->events.empty());
    // Events of an error answer are still delivered, so a caller must look at the status itself.
    auto e = stream(s, {"data: still read\n\n"}, 503);
    ASSERT_TRUE(e) << e.error().message;
    EXPECT_EQ(e->status, 503);
    EXPECT_EQ(e->events.size(), 1u);
}

TEST(EventStream, RequestHeadersWithAndWithoutToken) {
    test::Standin s;
    ASSERT_TRUE(stream(s, {"data: 1\n\n"}));
    ASSERT_TRUE(stream(s, {"data: 1\n\n"}, 200, "text/event-stream", "tok"));
    Json j = s.journal();
    ASSERT_EQ(j.size(), 2u);
    using P = std::vector<std::pair<std::string, std::string>>;
    for (int i = 0; i < 2; ++i) {
        P h;
        for (auto& kv : j[i]["headers"]) h.emplace_back(kv[0], kv[1]);
        // Stops here on a wrong count, before the fixed indexes below could run past the end.
        ASSERT_EQ(h.size(), 5u);
        EXPECT_EQ(h[0], P::value_type("host", fmt::format("127.0.0.1:{}", s.port())));
        EXPECT_EQ(h[1], P::value_type("content-type", "application/json"));
        EXPECT_EQ(h[2], P::value_type("accept", "text/event-stream"));
        // Without a token the header is still sent, with an empty value, so both requests carry
        // five headers.
        EXPECT_EQ(h[3], P::value_type("authorization", i == 0 ? "" : "Bearer tok"));
        EXPECT_EQ(j[i]["method"], "POST");
        EXPECT_TRUE(Json::parse(j[i]["text"].get<std::string>()).contains("chunks"));
    }
    // A token that cannot be a header value: nothing is sent.
    s.reset();
    // A line break inside the value would end the header line early, so the token is refused
    // before any request goes out. The reset above makes the empty journal prove it.
    auto bad = stream(s, {"data: 1\n\n"}, 200, "text/event-stream", "a\r\nb");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message, "failed to parse header value");
    EXPECT_TRUE(s.journal().empty());
}

}  // namespace
}  // namespace tarn
