#include "mesh/link/frame.hpp"

#include "base/jsonfast.hpp"

namespace tarn::mesh {

std::string mesh_binary_frame(const Json& header, std::string_view body) {
    std::string h = json_compact_fast(header);
    uint32_t n = uint32_t(h.size());
    std::string out;
    out.reserve(4 + h.size() + body.size());
    for (int i = 0; i < 4; ++i) out.push_back(char((n >> (8 * i)) & 0xFF));
    out += h;
    out.append(body);
    return out;
}

MeshHeader::MeshHeader() { text_.assign("\0\0\0\0{", 5); }

void MeshHeader::key(std::string_view k) {
    if (text_.size() > 5) text_ += ',';
    json_string_append(text_, k);
    text_ += ':';
}

MeshHeader& MeshHeader::str(std::string_view key, std::string_view value) {
    this->key(key);
    json_string_append(text_, value);
    return *this;
}

MeshHeader& MeshHeader::num(std::string_view key, uint64_t value) {
    this->key(key);
    text_ += fmt::format_int(value).str();
    return *this;
}

std::string MeshHeader::frame(std::string_view body) && {
    text_ += '}';
    const uint32_t n = uint32_t(text_.size() - 4);
    for (int i = 0; i < 4; ++i) text_[size_t(i)] = char((n >> (8 * i)) & 0xFF);
    text_.append(body);
    return std::move(text_);
}

std::optional<MeshFrameView> meshframe_view(std::string_view message) {
    if (message.size() < 4) return std::nullopt;
    uint32_t n = 0;
    for (int i = 0; i < 4; ++i) n |= uint32_t(uint8_t(message[size_t(i)])) << (8 * i);
    if (uint64_t(n) + 4 > message.size()) return std::nullopt;
    auto header = json_parse_fast(message.substr(4, n));
    if (!header || !header->is_object()) return std::nullopt;
    return MeshFrameView{std::move(*header), message.substr(4 + n)};
}

std::optional<MeshFrame> meshframe_decode(std::string_view message) {
    auto frame = meshframe_view(message);
    if (!frame) return std::nullopt;
    return MeshFrame{std::move(frame->header), std::string(frame->body)};
}

}  // namespace tarn::mesh
