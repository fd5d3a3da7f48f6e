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
