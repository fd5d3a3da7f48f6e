// The tunnel frame codec: one frame per WebSocket binary message on the tunnel link, multiplexed
// by a request id (rid). Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tarn::tunnel {

inline constexpr uint64_t MAX_CHUNK = 33'554'432;  // 32 MiB: bound of one data chunk
// The most one inbound tunnel message may hold: a chunk at the bound with room for its tag, rid
// and length, or a head whose headers fit the same room. A larger message cannot decode, so it is
// refused from its header rather than read whole.
inline constexpr uint64_t kTunnelMessageReadMax = MAX_CHUNK + 1'048'576;

using TunnelHeaders = std::vector<std::pair<std::string, std::string>>;

namespace tf {
struct Hello { uint32_t version = 0; };
struct ControlSignal {};
struct ControlClose { uint32_t code = 0; std::string text; };
struct RequestHead { std::string method, target; TunnelHeaders headers; bool has_body = false; };
struct RequestData { std::string data; };
struct RequestEnd {};
struct RequestCancel {};
struct Window { uint64_t credit = 0; };
struct ResponseHead { uint16_t status = 0; TunnelHeaders headers; bool has_body = false; };
struct ResponseData { std::string data; };
struct ResponseEnd {};
struct ResponseError { uint32_t status = 0; std::string message; };
struct WsOpen { std::string target; TunnelHeaders headers; };
struct WsAccept { TunnelHeaders headers; };
struct WsMessage { bool binary = false; std::string data; };
struct WsClose { uint16_t code = 0; std::string reason; };
}  // namespace tf

using TunnelPayload = std::variant<tf::Hello, tf::ControlSignal, tf::ControlClose, tf::RequestHead,
                                   tf::RequestData, tf::RequestEnd, tf::RequestCancel, tf::Window,
                                   tf::ResponseHead, tf::ResponseData, tf::ResponseEnd, tf::ResponseError,
                                   tf::WsOpen, tf::WsAccept, tf::WsMessage, tf::WsClose>;

struct TunnelFrame {
    uint64_t rid = 0;  // ignored (written as 0) for the three control frames
    TunnelPayload payload;
};

// One whole binary message to one frame; every byte must be used. The error is the codec's text.
std::expected<TunnelFrame, std::string> decode_tunnel_frame(std::string_view msg);
// A fresh buffer for the frame, or the refusal text when its data exceeds MAX_CHUNK.
std::expected<std::string, std::string> tunnel_frame_encode(const TunnelFrame& frame);
// Appends the count, then each name and value as length-prefixed bytes.
void tunnel_encode_headers(const TunnelHeaders& headers, std::string& out);
// Appends tag, rid and data of a RequestData (0x11) or ResponseData (0x21) frame; data longer
// than MAX_CHUNK is refused and nothing is written.
std::expected<void, std::string> tunnel_encode_chunk(std::string& out, uint8_t tag, uint64_t rid,
                                                     std::string_view data);

// A data frame built around its data, which is written in place and never copied: the caller
// keeps `tunnel_chunk_room(rid, max_len)` bytes free at the front of `frame`, writes up to
// `max_len` bytes of data after them, and `tunnel_place_chunk_header` then writes tag, rid and
// length right in front of the data, leaving `frame` exactly one encoded frame. Only a piece whose
// length varint turns out shorter than `max_len`'s is moved, by less than 16 KiB.
size_t tunnel_chunk_room(uint64_t rid, size_t max_len);
void tunnel_place_chunk_header(std::string& frame, size_t room, uint8_t tag, uint64_t rid, size_t len);

}  // namespace tarn::tunnel
