// The tunnel frame codec and the varint primitives under it: byte layouts, every decoder error,
// the limits, and encode/decode round trips.
#include <gtest/gtest.h>

#include "encoding_util.hpp"
#include "tunnel/frame.hpp"
#include "value/binvalue.hpp"

namespace tarn::tunnel {
namespace {

using tunneltest::bytes;

// A varint holds seven bits per byte, lowest group first, with the top bit set on all but the last
// byte. 300 is 2 * 128 + 44, so it becomes 0x2C | 0x80 = 0xAC and then 0x02. The largest 64-bit
// value takes nine 0xFF bytes and a final 0x01.
TEST(BinValue, VarintsAndLengthPrefixedBytes) {
    std::string out;
    value::ir_write_varint(0, out);
    value::ir_write_varint(300, out);
    value::ir_write_varint(~uint64_t(0), out);
    value::ir_write_bytes("ab", out);
    EXPECT_EQ(out, bytes({0x00, 0xAC, 0x02, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x02, 'a', 'b'}));
    size_t pos = 0;
    EXPECT_EQ(value::ir_read_varint(out, pos), 0u);
    EXPECT_EQ(value::ir_read_varint(out, pos), 300u);
    EXPECT_EQ(value::ir_read_varint(out, pos), ~uint64_t(0));
    EXPECT_EQ(value::ir_read_bytes(out, pos), "ab");
    // Each read moves pos past what it took, so ending at the size shows that the four reads
    // consumed exactly what the four writes produced.
    EXPECT_EQ(pos, out.size());
    // Non-minimal forms are accepted.
    pos = 0;
    EXPECT_EQ(value::ir_read_varint(bytes({0x80, 0x00}), pos), 0u);
}

TEST(TunnelFrame, DecoderErrors) {
    std::string nine_ff(9, '\xFF');
    // Nine continuation bytes carry 63 bits, which leaves one bit for the tenth byte. A tenth byte
    // of 0x02 therefore overflows, although 0x01 is accepted.
    std::string nine_80(9, '\x80');
    // Ten continuation bytes and a terminator are refused for their length alone, since the value
    // they spell is zero.
    std::string eleven(10, '\x80');
    eleven += '\x00';
    // The cases also pin the order of the checks. A lone 0x07 fails on the missing rid before its
    // type is looked at. A chunk length of 33554433 is refused with no data present, whereas
    // 33554432 passes the limit and then fails for want of data. The bytes 0x80 0x80 0x04 spell 4
    // * 16384 = 65536, one more than a 16-bit status or close code can hold.
    struct Case {
        std::string msg;
        std::string error;
    } cases[] = {
        {"", "tunnel: unexpected end (tag)"},
        {bytes({0x07}), "tunnel: unexpected end (varint)"},
        {bytes({0x07, 0x00}), "tunnel: unknown frame type 0x7"},
        {bytes({0x02, 0x05}), "tunnel: control frame must use rid 0, got 5"},
        {bytes({0x14, 0x00, 0x01}), "tunnel: window frame requires a per-exchange rid"},
        {"\x12" + nine_80 + "\x02", "tunnel: varint overflow"},
        {"\x12" + eleven, "tunnel: varint overflow"},
        {bytes({0x12, 0x01, 0xFF}), "tunnel: 1 trailing byte(s)"},
        {bytes({0x10, 0x01, 0x03, 'G', 'E'}), "tunnel: unexpected end (bytes)"},
        {bytes({0x10, 0x01, 0x01, 0xFF, 0x00}), "tunnel: invalid utf8"},
        {bytes({0x10, 0x01, 0x01, 'G', 0x01, '/', 0xC0, 0x84, 0x3D}), "tunnel: unexpected end (varint)"},
        {bytes({0x10, 0x01, 0x01, 'G', 0x01, '/', 0x00}), "tunnel: unexpected end (flags)"},
        {bytes({0x11, 0x01, 0x81, 0x80, 0x80, 0x10}), "tunnel: data chunk len 33554433 exceeds MAX_CHUNK 33554432"},
        {bytes({0x11, 0x01, 0x02, 'a'}), "tunnel: unexpected end (chunk)"},
        {bytes({0x11, 0x01, 0x80, 0x80, 0x80, 0x10}), "tunnel: unexpected end (chunk)"},
        {bytes({0x01, 0x00, 0x80, 0x80, 0x80, 0x80, 0x10}), "tunnel: u32 out of range"},
        {bytes({0x20, 0x01, 0x80, 0x80, 0x04, 0x00, 0x00}), "tunnel: status out of range"},
        {bytes({0x33, 0x01, 0x80, 0x80, 0x04, 0x00}), "tunnel: ws close code out of range"},
        {bytes({0x32, 0x01}), "tunnel: unexpected end (ws flags)"},
    };
    for (const auto& c : cases) {
        auto f = decode_tunnel_frame(c.msg);
        ASSERT_FALSE(f) << c.error;
        EXPECT_EQ(f.error(), c.error);
    }
}

TEST(TunnelFrame, DecoderAcceptsTheLimits) {
    // rid 2^64-1
    auto f = decode_tunnel_frame("\x12" + std::string(9, '\xFF') + "\x01");
    ASSERT_TRUE(f);
    // The nine 0xFF bytes fill bits 0 to 62 and the last byte, 0x01, sets bit 63.
    EXPECT_EQ(f->rid, ~uint64_t(0));
    EXPECT_TRUE(std::holds_alternative<tf::RequestEnd>(f->payload));

    f = decode_tunnel_frame(bytes({0x02, 0x00}));
    ASSERT_TRUE(f);
    EXPECT_TRUE(std::holds_alternative<tf::ControlSignal>(f->payload));

    // 0x80 0x80 0x40 is 64 * 16384 = 1048576.
    f = decode_tunnel_frame(bytes({0x14, 0x01, 0x80, 0x80, 0x40}));
    ASSERT_TRUE(f);
    EXPECT_EQ(std::get<tf::Window>(f->payload).credit, 1048576u);

    // The status bytes add up to 127 + 127 * 128 + 3 * 16384 = 65535, the top of the 16-bit range.
    // The 0x00 after them is the header count and the last byte holds the flags.
    f = decode_tunnel_frame(bytes({0x20, 0x01, 0xFF, 0xFF, 0x03, 0x00, 0x02}));
    ASSERT_TRUE(f);
    EXPECT_EQ(std::get<tf::ResponseHead>(f->payload).status, 65535);
    EXPECT_FALSE(std::get<tf::ResponseHead>(f->payload).has_body);  // flag 0x02: only bit 0 counts
    f = decode_tunnel_frame(bytes({0x20, 0x01, 0xC8, 0x01, 0x00, 0x03}));
    ASSERT_TRUE(f);
    EXPECT_TRUE(std::get<tf::ResponseHead>(f->payload).has_body);

    // 0x80 0x80 0x80 0x10 is 16 * 2097152 = 33554432, so the length equals MAX_CHUNK and the limit
    // is shown to be inclusive.
    std::string max_chunk = bytes({0x11, 0x01, 0x80, 0x80, 0x80, 0x10}) + std::string(MAX_CHUNK, 'x');
    f = decode_tunnel_frame(max_chunk);
    ASSERT_TRUE(f);
    EXPECT_EQ(std::get<tf::RequestData>(f->payload).data.size(), MAX_CHUNK);
}

// The error comes from reading the first pair, not from the count, so a count has no limit of its
// own and just runs into the end of the message.
TEST(TunnelFrame, HugeHeaderCountFailsWithoutTrustingIt) {
    // count 1,000,000 and no pairs
    auto f = decode_tunnel_frame(bytes({0x10, 0x01, 0x01, 'G', 0x01, '/', 0xC0, 0x84, 0x3D}));
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error(), "tunnel: unexpected end (varint)");
}

TEST(TunnelFrame, EncodingExamplesAndRoundTrips) {
    EXPECT_EQ(*tunnel_frame_encode({0, tf::Hello{3}}), bytes({0x01, 0x00, 0x03}));
    EXPECT_EQ(*tunnel_frame_encode({300, tf::RequestEnd{}}), bytes({0x12, 0xAC, 0x02}));
    EXPECT_EQ(*tunnel_frame_encode({1, tf::Window{1048576}}), bytes({0x14, 0x01, 0x80, 0x80, 0x40}));
    // Control frames carry rid 0 whatever the value says.
    EXPECT_EQ(*tunnel_frame_encode({9, tf::ControlSignal{}}), bytes({0x02, 0x00}));

    // The mixed-case name and the repeated "a" must survive the trip: pairs keep their spelling,
    // order and duplicates.
    TunnelHeaders h{{"Host", "x"}, {"a", "1"}, {"a", "2"}};
    // The ResponseHead here carries rid 0, which the decoder takes for that type although it
    // refuses it for a Window.
    std::vector<TunnelFrame> frames{
        {0, tf::Hello{3}},
        {0, tf::ControlSignal{}},
        {0, tf::ControlClose{4000, "bye"}},
        {7, tf::RequestHead{"POST", "/a?b=1", h, true}},
        {7, tf::RequestData{std::string("\x00\xFF", 2)}},
        {7, tf::RequestEnd{}},
        {7, tf::RequestCancel{}},
        {7, tf::Window{123456789}},
        {0, tf::ResponseHead{204, h, false}},
        {7, tf::ResponseData{"body"}},
        {7, tf::ResponseEnd{}},
        {7, tf::ResponseError{502, "refused"}},
        {7, tf::WsOpen{"/ws", h}},
        {7, tf::WsAccept{h}},
        {7, tf::WsMessage{true, std::string("\x01\x02", 2)}},
        {7, tf::WsClose{1000, ""}},
    };
    for (const auto& f : frames) {
        auto bytes = tunnel_frame_encode(f);
        ASSERT_TRUE(bytes);
        auto back = decode_tunnel_frame(*bytes);
        ASSERT_TRUE(back) << back.error();
        EXPECT_EQ(back->rid, f.rid);
        EXPECT_EQ(back->payload.index(), f.payload.index());
        // Encoding the decoded frame again and comparing bytes covers the payload's fields without
        // needing equality on each payload type.
        EXPECT_EQ(*tunnel_frame_encode(*back), *bytes);
    }
}

TEST(TunnelFrame, EncoderRefusesOversizedData) {
    std::string big(MAX_CHUNK + 1, 'x');
    auto r = tunnel_frame_encode({1, tf::ResponseData{big}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "tunnel: data chunk 33554433 exceeds MAX_CHUNK 33554432");
    r = tunnel_frame_encode({1, tf::WsMessage{false, big}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "tunnel: ws message 33554433 exceeds MAX_CHUNK 33554432");
    std::string out = "keep";
    // On refusal the output string must stay as it was, with no half-written header left behind.
    EXPECT_FALSE(tunnel_encode_chunk(out, 0x11, 1, big));
    EXPECT_EQ(out, "keep");
}

// A frame built around data written in place is byte for byte the frame the encoder makes, also
// where the length turns out to need fewer varint bytes than the room kept for it.
TEST(TunnelFrame, HeaderPlacedInFrontOfData) {
    // len may be anything up to max_len. Room is reserved for max_len, so with 1 << 20 the length
    // is given three bytes: 16384 uses all three, 16383 needs two, and 127 or 0 needs one.
    struct Case {
        uint64_t rid;
        size_t max_len, len;
    } cases[] = {{1, 100, 100}, {1, 1 << 20, 1 << 20}, {1, 1 << 20, 16384}, {1, 1 << 20, 16383},
                 {300, 1 << 20, 127}, {~uint64_t(0), 1 << 20, 0}, {7, 200, 5}};
    for (const auto& c : cases) {
        std::string data(c.len, '\0');
        // A period of 251 shares no factor with powers of two, so data shifted by such a step
        // would not match itself.
        for (size_t i = 0; i < c.len; ++i) data[i] = char(i % 251);
        const size_t room = tunnel_chunk_room(c.rid, c.max_len);
        // The 'x' filler makes leftovers visible. The call must drop both the unused bytes in
        // front of the header and the max_len - len bytes behind the data, or the comparison
        // fails.
        std::string frame(room + c.max_len, 'x');
        std::copy(data.begin(), data.end(), frame.begin() + room);
        tunnel_place_chunk_header(frame, room, 0x21, c.rid, c.len);
        EXPECT_EQ(frame, *tunnel_frame_encode({c.rid, tf::ResponseData{data}})) << c.rid << " " << c.len;
    }
}

}  // namespace
}  // namespace tarn::tunnel
