#include "tunnel/frame.hpp"

#include <cstring>

#include <fmt/format.h>

#include "base/text.hpp"
#include "value/binvalue.hpp"

namespace tarn::tunnel {

namespace {

using value::ReadFault;
using Err = std::unexpected<std::string>;

constexpr uint8_t TAG_HELLO = 0x01, TAG_SIGNAL = 0x02, TAG_CLOSE = 0x03;
constexpr uint8_t TAG_REQ_HEAD = 0x10, TAG_REQ_DATA = 0x11, TAG_REQ_END = 0x12, TAG_REQ_CANCEL = 0x13;
constexpr uint8_t TAG_WINDOW = 0x14;
constexpr uint8_t TAG_RESP_HEAD = 0x20, TAG_RESP_DATA = 0x21, TAG_RESP_END = 0x22, TAG_RESP_ERROR = 0x23;
constexpr uint8_t TAG_WS_OPEN = 0x30, TAG_WS_ACCEPT = 0x31, TAG_WS_MESSAGE = 0x32, TAG_WS_CLOSE = 0x33;

std::string fault_text(ReadFault f, const char* end_what) {
    switch (f) {
    case ReadFault::end_varint: return "tunnel: unexpected end (varint)";
    case ReadFault::varint_overflow: return "tunnel: varint overflow";
    case ReadFault::length_overflow: return "tunnel: length overflow";
    case ReadFault::end_bytes: break;
    }
    return fmt::format("tunnel: unexpected end ({})", end_what);
}

// A single cursor over one message.
struct Reader {
    std::string_view buf;
    size_t pos = 0;

    std::expected<uint64_t, std::string> varint() {
        auto v = value::ir_read_varint(buf, pos);
        if (!v) return Err(fault_text(v.error(), "varint"));
        return *v;
    }
    std::expected<uint32_t, std::string> u32() {
        auto v = varint();
        if (!v) return Err(v.error());
        if (*v > 0xFFFFFFFFull) return Err("tunnel: u32 out of range");
        return uint32_t(*v);
    }
    std::expected<uint16_t, std::string> u16(const char* range_text) {
        auto v = varint();
        if (!v) return Err(v.error());
        if (*v >= 65536) return Err(range_text);
        return uint16_t(*v);
    }
    std::expected<std::string, std::string> text() {
        auto s = value::ir_read_bytes(buf, pos);
        if (!s) return Err(fault_text(s.error(), "bytes"));
        if (!is_valid_utf8(*s)) return Err("tunnel: invalid utf8");
        return std::string(*s);
    }
    std::expected<std::string, std::string> chunk() {
        auto n = varint();
        if (!n) return Err(n.error());
        if (*n > MAX_CHUNK) return Err(fmt::format("tunnel: data chunk len {} exceeds MAX_CHUNK {}", *n, MAX_CHUNK));
        auto s = value::ir_take(buf, pos, *n);
        if (!s) return Err(fault_text(s.error(), "chunk"));
        return std::string(*s);
    }
    std::expected<TunnelHeaders, std::string> headers() {
        auto n = varint();
        if (!n) return Err(n.error());
        TunnelHeaders h;
        // A claimed count never buys more room than real pairs would fill.
        h.reserve(size_t(std::min<uint64_t>(*n, 4096)));
        for (uint64_t i = 0; i < *n; ++i) {
            auto name = text();
            if (!name) return Err(name.error());
            auto val = text();
            if (!val) return Err(val.error());
            h.emplace_back(std::move(*name), std::move(*val));
        }
        return h;
    }
    std::expected<bool, std::string> flag(const char* end_text) {
        if (pos >= buf.size()) return Err(end_text);
        return (uint8_t(buf[pos++]) & 1) != 0;
    }
};

#define TRY(var, expr)                        \
    auto var##_r = (expr);                    \
    if (!var##_r) return Err(var##_r.error()); \
    auto var = std::move(*var##_r)

std::expected<TunnelPayload, std::string> decode_payload(uint8_t tag, Reader& r) {
    switch (tag) {
    case TAG_HELLO: { TRY(v, r.u32()); return tf::Hello{v}; }
    case TAG_SIGNAL: return tf::ControlSignal{};
    case TAG_CLOSE: { TRY(code, r.u32()); TRY(t, r.text()); return tf::ControlClose{code, std::move(t)}; }
    case TAG_REQ_HEAD: {
        TRY(m, r.text());
        TRY(t, r.text());
        TRY(h, r.headers());
        TRY(b, r.flag("tunnel: unexpected end (flags)"));
        return tf::RequestHead{std::move(m), std::move(t), std::move(h), b};
    }
    case TAG_REQ_DATA: { TRY(d, r.chunk()); return tf::RequestData{std::move(d)}; }
    case TAG_REQ_END: return tf::RequestEnd{};
    case TAG_REQ_CANCEL: return tf::RequestCancel{};
    case TAG_WINDOW: { TRY(c, r.varint()); return tf::Window{c}; }
    case TAG_RESP_HEAD: {
        TRY(s, r.u16("tunnel: status out of range"));
        TRY(h, r.headers());
        TRY(b, r.flag("tunnel: unexpected end (flags)"));
        return tf::ResponseHead{s, std::move(h), b};
    }
    case TAG_RESP_DATA: { TRY(d, r.chunk()); return tf::ResponseData{std::move(d)}; }
    case TAG_RESP_END: return tf::ResponseEnd{};
    case TAG_RESP_ERROR: { TRY(s, r.u32()); TRY(m, r.text()); return tf::ResponseError{s, std::move(m)}; }
    case TAG_WS_OPEN: { TRY(t, r.text()); TRY(h, r.headers()); return tf::WsOpen{std::move(t), std::move(h)}; }
    case TAG_WS_ACCEPT: { TRY(h, r.headers()); return tf::WsAccept{std::move(h)}; }
    case TAG_WS_MESSAGE: {
        TRY(b, r.flag("tunnel: unexpected end (ws flags)"));
        TRY(d, r.chunk());
        return tf::WsMessage{b, std::move(d)};
    }
    case TAG_WS_CLOSE: {
        TRY(c, r.u16("tunnel: ws close code out of range"));
        TRY(t, r.text());
        return tf::WsClose{c, std::move(t)};
    }
    }
    return Err(fmt::format("tunnel: unknown frame type {:#x}", tag));
}

#undef TRY

bool known_tag(uint8_t t) {
    return (t >= 0x01 && t <= 0x03) || (t >= 0x10 && t <= 0x14) || (t >= 0x20 && t <= 0x23) ||
           (t >= 0x30 && t <= 0x33);
}

void put_text(std::string_view s, std::string& out) { value::ir_write_bytes(s, out); }
void put_flag(bool b, std::string& out) { out.push_back(b ? '\x01' : '\x00'); }

}  // namespace

std::expected<TunnelFrame, std::string> decode_tunnel_frame(std::string_view msg) {
    if (msg.empty()) return Err("tunnel: unexpected end (tag)");
    Reader r{msg, 1};
    uint8_t tag = uint8_t(msg[0]);
    auto rid = r.varint();
    if (!rid) return Err(rid.error());
    if (!known_tag(tag)) return Err(fmt::format("tunnel: unknown frame type {:#x}", tag));
    if (tag <= TAG_CLOSE && *rid != 0)
        return Err(fmt::format("tunnel: control frame must use rid 0, got {}", *rid));
    if (tag == TAG_WINDOW && *rid == 0) return Err("tunnel: window frame requires a per-exchange rid");
    auto payload = decode_payload(tag, r);
    if (!payload) return Err(payload.error());
    if (r.pos < msg.size()) return Err(fmt::format("tunnel: {} trailing byte(s)", msg.size() - r.pos));
    return TunnelFrame{*rid, std::move(*payload)};
}

void tunnel_encode_headers(const TunnelHeaders& headers, std::string& out) {
    value::ir_write_varint(headers.size(), out);
    for (const auto& [n, v] : headers) {
        put_text(n, out);
        put_text(v, out);
    }
}

std::expected<void, std::string> tunnel_encode_chunk(std::string& out, uint8_t tag, uint64_t rid,
                                                     std::string_view data) {
    if (data.size() > MAX_CHUNK)
        return Err(fmt::format("tunnel: data chunk {} exceeds MAX_CHUNK {}", data.size(), MAX_CHUNK));
    out.push_back(char(tag));
    value::ir_write_varint(rid, out);
    value::ir_write_bytes(data, out);
    return {};
}

namespace {

size_t varint_size(uint64_t v) {
    size_t n = 1;
    for (; v >= 0x80; v >>= 7) ++n;
    return n;
}

}  // namespace

size_t tunnel_chunk_room(uint64_t rid, size_t max_len) { return 1 + varint_size(rid) + varint_size(max_len); }

void tunnel_place_chunk_header(std::string& frame, size_t room, uint8_t tag, uint64_t rid, size_t len) {
    std::string head;
    head.push_back(char(tag));
    value::ir_write_varint(rid, head);
    value::ir_write_varint(len, head);
    const size_t start = room - head.size();
    frame.resize(room + len);
    std::memcpy(frame.data() + start, head.data(), head.size());
    if (start > 0) frame.erase(0, start);
}

std::expected<std::string, std::string> tunnel_frame_encode(const TunnelFrame& f) {
    std::string out;
    out.reserve(16);
    auto head = [&](uint8_t tag, uint64_t rid) {
        out.push_back(char(tag));
        value::ir_write_varint(rid, out);
    };
    const uint64_t rid = f.rid;
    return std::visit(
        [&]<class T>(const T& p) -> std::expected<std::string, std::string> {
            if constexpr (std::is_same_v<T, tf::Hello>) {
                head(TAG_HELLO, 0);
                value::ir_write_varint(p.version, out);
            } else if constexpr (std::is_same_v<T, tf::ControlSignal>) {
                head(TAG_SIGNAL, 0);
            } else if constexpr (std::is_same_v<T, tf::ControlClose>) {
                head(TAG_CLOSE, 0);
                value::ir_write_varint(p.code, out);
                put_text(p.text, out);
            } else if constexpr (std::is_same_v<T, tf::RequestHead>) {
                head(TAG_REQ_HEAD, rid);
                put_text(p.method, out);
                put_text(p.target, out);
                tunnel_encode_headers(p.headers, out);
                put_flag(p.has_body, out);
            } else if constexpr (std::is_same_v<T, tf::RequestData>) {
                if (auto r = tunnel_encode_chunk(out, TAG_REQ_DATA, rid, p.data); !r) return Err(r.error());
            } else if constexpr (std::is_same_v<T, tf::RequestEnd>) {
                head(TAG_REQ_END, rid);
            } else if constexpr (std::is_same_v<T, tf::RequestCancel>) {
                head(TAG_REQ_CANCEL, rid);
            } else if constexpr (std::is_same_v<T, tf::Window>) {
                head(TAG_WINDOW, rid);
                value::ir_write_varint(p.credit, out);
            } else if constexpr (std::is_same_v<T, tf::ResponseHead>) {
                head(TAG_RESP_HEAD, rid);
                value::ir_write_varint(p.status, out);
                tunnel_encode_headers(p.headers, out);
                put_flag(p.has_body, out);
            } else if constexpr (std::is_same_v<T, tf::ResponseData>) {
                if (auto r = tunnel_encode_chunk(out, TAG_RESP_DATA, rid, p.data); !r) return Err(r.error());
            } else if constexpr (std::is_same_v<T, tf::ResponseEnd>) {
                head(TAG_RESP_END, rid);
            } else if constexpr (std::is_same_v<T, tf::ResponseError>) {
                head(TAG_RESP_ERROR, rid);
                value::ir_write_varint(p.status, out);
                put_text(p.message, out);
            } else if constexpr (std::is_same_v<T, tf::WsOpen>) {
                head(TAG_WS_OPEN, rid);
                put_text(p.target, out);
                tunnel_encode_headers(p.headers, out);
            } else if constexpr (std::is_same_v<T, tf::WsAccept>) {
                head(TAG_WS_ACCEPT, rid);
                tunnel_encode_headers(p.headers, out);
            } else if constexpr (std::is_same_v<T, tf::WsMessage>) {
                if (p.data.size() > MAX_CHUNK)
                    return Err(fmt::format("tunnel: ws message {} exceeds MAX_CHUNK {}", p.data.size(), MAX_CHUNK));
                head(TAG_WS_MESSAGE, rid);
                put_flag(p.binary, out);
                value::ir_write_bytes(p.data, out);
            } else if constexpr (std::is_same_v<T, tf::WsClose>) {
                head(TAG_WS_CLOSE, rid);
                value::ir_write_varint(p.code, out);
                put_text(p.reason, out);
            }
            return std::move(out);
        },
        f.payload);
}

}  // namespace tarn::tunnel
