// The binary mesh frame: a little-endian u32 header length, a compact JSON object header, then
// the body bytes. The mesh link, the document socket and the log socket all speak it. Pure
// functions; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/json.hpp"

namespace tarn::mesh {

// The message bytes for a header object and a body.
std::string mesh_binary_frame(const Json& header, std::string_view body);

// A request's header written as text, for the requests whose members are fixed: the same bytes
// mesh_binary_frame writes for the object with these members in this order, without building
// the object. Keys are the caller's literals; values are escaped as compact JSON escapes them.
class MeshHeader {
public:
    MeshHeader();
    MeshHeader& str(std::string_view key, std::string_view value);
    MeshHeader& num(std::string_view key, uint64_t value);
    // The message bytes for this header and `body`.
    std::string frame(std::string_view body) &&;

private:
    void key(std::string_view k);
    std::string text_;  // the length's four bytes, then the header so far
};

struct MeshFrame {
    Json header;  // always an object
    std::string body;
};

// Nothing unless the message has 4 bytes of length, the whole header, and the header parses in
// full as a JSON object.
std::optional<MeshFrame> meshframe_decode(std::string_view message);

// The same frame read in place: its body is a view into `message`, valid only while the message
// is, for a reader that only looks at the body (a sealed call or answer is opened from it).
struct MeshFrameView {
    Json header;  // always an object
    std::string_view body;
};
std::optional<MeshFrameView> meshframe_view(std::string_view message);

}  // namespace tarn::mesh
