#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/jsonfast.hpp"
#include "mesh/link/bulk.hpp"

namespace tarn::mesh {
namespace {

const std::string kData(6000, 'Q');
const std::vector<std::string> kMethods = {"proxyWrite"};

std::string frame(std::string_view head, std::string_view args, std::string_view tail = "") {
    return std::string(head) + std::string(args) + std::string(tail);
}

// The frame is cut only where reading the rest and putting the text back gives what reading the
// whole frame gives; anything else is left whole, untouched, for the full reader.
TEST(MeshBulk, CutsOnlyTheKnownShapeAndReadsAsTheWholeFrame) {
    const std::string call = R"({"type":"call","cid":"p1","service_id":"s","method":"proxyWrite","args":)";
    const std::string spaced = R"({"type": "call", "cid": "p1", "method": "proxyWrite", "args": )";
    const std::string d = "\"" + kData + "\"";
    struct Case {
        const char* name;
        std::string text;
        bool cut;
    };
    const Case cases[] = {
        {"compact", frame(call, "[{\"proxy\":\"px0\",\"data\":" + d + "}]}"), true},
        {"spaced, members after args", frame(spaced, "[{\"proxy\": \"px0\", \"data\": " + d + ", \"eof\": true}]",
                                             R"(, "from": "c-1", "roles": ["a", "b"], "n": -1.5e3})"),
         true},
        {"more arguments", frame(call, "[{\"data\":" + d + ",\"x\":{\"y\":[1,null,\"\\\"]\"]}}, 5, \"z\"]}"), true},
        {"escape elsewhere", frame(R"({"type":"call","cid":"p\"1","method":"proxyWrite","args":)",
                                   "[{\"data\":" + d + "}]}"),
         true},
        {"another method", frame(R"({"type":"call","method":"bash","args":)", "[{\"data\":" + d + "}]}"), false},
        {"a reply", frame(R"({"type":"reply","method":"proxyWrite","args":)", "[{\"data\":" + d + "}]}"), false},
        {"escaped method", frame(R"({"type":"call","method":"proxyWrit\u0065","args":)", "[{\"data\":" + d + "}]}"),
         false},
        {"escaped member name", frame(call, "[{\"d\\u0061ta\":\"QQ==\",\"data\":" + d + "}]}"), false},
        {"data twice", frame(call, "[{\"data\":" + d + ",\"data\":\"QQ==\"}]}"), false},
        {"args twice", frame(call, "[{\"data\":" + d + "}],\"args\":[{}]}"), false},
        {"escape in data", frame(call, "[{\"data\":\"" + kData + "\\/\"}]}"), false},
        {"control byte in data", frame(call, "[{\"data\":\"" + kData + "\x01\"}]}"), false},
        {"short data", frame(call, "[{\"data\":\"QQ==\",\"pad\":\"" + kData + "\"}]}"), false},
        {"data not a string", frame(call, "[{\"data\":[" + d + "]}]}"), false},
        {"first argument not an object", frame(call, "[" + d + ",{\"data\":" + d + "}]}"), false},
        {"trailing text", frame(call, "[{\"data\":" + d + "}]} x"), false},
        {"cut short", frame(call, "[{\"data\":" + d), false},
    };
    for (const Case& c : cases) {
        std::string message = c.text;
        auto cut = mesh_bulk_cut(message, kMethods);
        ASSERT_EQ(cut.has_value(), c.cut) << c.name;
        std::string again = c.text;
        EXPECT_FALSE(mesh_bulk_cut(again, {})) << c.name << ": a link that names no method cuts nothing";
        if (!cut) {
            EXPECT_EQ(message, c.text) << c.name;
            continue;
        }
        EXPECT_EQ(cut->data.text(), kData) << c.name;
        EXPECT_EQ(cut->data.frame, c.text) << c.name;
        auto rest = json_parse_fast(cut->rest);
        auto whole = json_parse_fast(c.text);
        ASSERT_TRUE(rest && whole) << c.name;
        EXPECT_EQ((*rest)["args"][0]["data"], "") << c.name;
        (*rest)["args"][0]["data"] = std::string(cut->data.text());
        EXPECT_EQ(json_compact(*rest), json_compact(*whole)) << c.name;
    }
}

}  // namespace
}  // namespace tarn::mesh
