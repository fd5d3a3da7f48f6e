// `value-codec normalise` and `value-codec transcode FROM TO`: the outside caller of the value
// codecs' byte-buffer surface. Reads standard input whole, writes the result to standard output,
// and exits 1 on an empty result (the surface's only way of saying it failed), 2 on bad usage.
#include <charconv>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "value/entry.hpp"

namespace {

// Any number reaches the surface, which must refuse an unknown encoding itself.
std::optional<uint32_t> encoding(std::string_view s) {
    uint32_t n = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return n;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string_view verb = argc > 1 ? argv[1] : "";
    std::optional<uint32_t> from, to;
    if (verb == "transcode" && argc == 4) {
        from = encoding(argv[2]);
        to = encoding(argv[3]);
    }
    if (!(verb == "normalise" && argc == 2) && !(from && to)) {
        std::fprintf(stderr, "usage: value-codec normalise | value-codec transcode FROM TO\n");
        return 2;
    }
    std::string in;
    char chunk[65536];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, stdin)) > 0) {
        in.append(chunk, n);
        if (in.size() > std::numeric_limits<uint32_t>::max()) return 1;
    }
    const auto* buf = reinterpret_cast<const uint8_t*>(in.data());
    uint32_t out_len = 0;
    uint8_t* out = verb == "normalise" ? value_normalise(buf, uint32_t(in.size()), &out_len)
                                       : value_transcode(buf, uint32_t(in.size()), *from, *to, &out_len);
    if (!out) return 1;
    const bool written = std::fwrite(out, 1, out_len, stdout) == out_len && std::fflush(stdout) == 0;
    value_buffer_release(out);
    return written ? 0 : 1;
}
