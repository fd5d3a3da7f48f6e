#include <gtest/gtest.h>

#include "mesh/link/frame.hpp"

namespace tarn::mesh {
namespace {

TEST(MeshFrame, RoundTripKeepsHeaderOrderAndBody) {
    Json h = Json::object();
    h["type"] = "reply";
    h["cid"] = "c1";
    h["ok"] = true;
    std::string body("\x00\xffsealed", 8);
    std::string msg = mesh_binary_frame(h, body);
    const std::string text = R"({"type":"reply","cid":"c1","ok":true})";
    ASSERT_EQ(msg.substr(0, 4), std::string("\x25\x00\x00\x00", 4));
    EXPECT_EQ(msg.substr(4, text.size()), text);
    auto f = meshframe_decode(msg);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->header, h);
    EXPECT_EQ(f->body, body);
    // Read in place, the body is the message's own tail, not a copy of it.
    auto v = meshframe_view(msg);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->header, h);
    EXPECT_EQ(v->body.data(), msg.data() + 4 + text.size());
    EXPECT_EQ(v->body, body);
}

// The text builder writes what the object's serialiser writes, byte for byte, whatever the
// strings hold: the peer sees no change from how a request's header is made.
TEST(MeshFrame, TextHeaderMatchesTheObjectsBytes) {
    const std::string values[] = {
        "",
        "d42",
        "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",      // non-ASCII
        std::string("a\x00b\x01\x1f\x7f\"\\/\n\t", 11),  // controls, quote, backslash
        "bad \xff\xc3 utf-8 \xed\xa0\x80",                  // not UTF-8: replaced alike
        std::string(70000, 'x') + "\"",                     // long
    };
    const std::string body("\x00\xffsealed", 8);
    for (const auto& v : values) {
        for (const bool with_number : {false, true}) {
            Json h = Json::object();
            h["op"] = "append";
            h["rid"] = v;
            MeshHeader t;
            t.str("op", "append").str("rid", v);
            if (with_number) {
                h["ifVersion"] = uint64_t(18446744073709551615u);
                t.num("ifVersion", 18446744073709551615u);
            }
            h["subject"] = v;
            t.str("subject", v);
            EXPECT_EQ(std::move(t).frame(body), mesh_binary_frame(h, body)) << v.substr(0, 40);
        }
    }
    EXPECT_EQ(std::move(MeshHeader().num("n", 0)).frame(""), mesh_binary_frame(Json{{"n", 0}}, ""));
}

TEST(MeshFrame, NotAFrame) {
    const std::string cases[] = {
        std::string("\x02\x00\x00", 3),                 // shorter than the length field
        std::string("\x09\x00\x00\x00{}", 6),           // header runs past the end
        std::string("\x02\x00\x00\x00[]", 6),           // not an object
        std::string("\x03\x00\x00\x00{} ", 7).substr(0, 6) + "x",  // trailing garbage in header
        std::string("\x02\x00\x00\x00{x", 6),           // not JSON
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(meshframe_decode(c)) << c;
        EXPECT_FALSE(meshframe_view(c)) << c;
    }
    auto empty_body = meshframe_decode(std::string("\x02\x00\x00\x00{}", 6));
    ASSERT_TRUE(empty_body);
    EXPECT_TRUE(empty_body->body.empty());
}

}  // namespace
}  // namespace tarn::mesh
