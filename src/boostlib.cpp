// The compiled parts of Asio (with its TLS layer) and Beast, built once for the whole program. The
// build defines BOOST_ASIO_SEPARATE_COMPILATION and BOOST_BEAST_SEPARATE_COMPILATION everywhere,
// so every other file sees only their declarations and does not compile them again.
#include <cstring>

#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
// The library's WebSocket masking goes a byte at a time over everything a client sends; its two
// functions are left out here (by their file's guard) and defined below over the word-at-a-time
// masking in base/encoding.
#define BOOST_BEAST_WEBSOCKET_DETAIL_MASK_IPP
// Its UTF-8 check of every text message it reads goes eight bytes a step even over ASCII, and the
// messages that carry bulk data are base64: the checker is defined below too, skipping ASCII runs
// and leaving every other byte to the library's own algorithm.
#define BOOST_BEAST_WEBSOCKET_DETAIL_UTF8_CHECKER_IPP
#include <boost/beast/src.hpp>
#include <boost/beast/websocket/detail/mask.hpp>
#include <boost/beast/websocket/detail/utf8_checker.hpp>

#include "base/wsmask.hpp"

// The library's checker again, compiled under another name over the same state, with its members
// open to the checker defined below.
namespace boost::beast::websocket::detail {
struct library_utf8_checker {
    std::size_t need_ = 0;
    std::uint8_t* p_ = cp_;
    std::uint8_t cp_[4];
    void reset();
    bool finish();
    bool write(std::uint8_t const* in, std::size_t size);
};
}  // namespace boost::beast::websocket::detail
#undef BOOST_BEAST_WEBSOCKET_DETAIL_UTF8_CHECKER_IPP
#define utf8_checker library_utf8_checker
#define check_utf8 library_check_utf8
#include <boost/beast/websocket/detail/utf8_checker.ipp>
#undef utf8_checker
#undef check_utf8

namespace boost::beast::websocket::detail {

void prepare_key(prepared_key& prepared, std::uint32_t key) {
    for (size_t i = 0; i < 4; ++i) prepared[i] = static_cast<unsigned char>((key >> (8 * i)) & 0xff);
}

void mask_inplace(net::mutable_buffer const& b, prepared_key& key) {
    tarn::ws_mask_inplace({static_cast<uint8_t*>(b.data()), b.size()}, key);
}

void utf8_checker::reset() {
    need_ = 0;
    p_ = cp_;
}

bool utf8_checker::finish() {
    const bool whole = need_ == 0;
    reset();
    return whole;
}

bool utf8_checker::write(std::uint8_t const* in, std::size_t size) {
    // Between characters, ASCII bytes are characters of their own, each valid: only what follows
    // them needs the full check. Inside a character, the library finishes it first.
    if (need_ == 0) {
        const std::size_t ascii = tarn::ascii_run({reinterpret_cast<const char*>(in), size});
        in += ascii;
        size -= ascii;
        if (size == 0) return true;
    }
    library_utf8_checker lib;
    lib.need_ = need_;
    std::memcpy(lib.cp_, cp_, sizeof cp_);
    lib.p_ = lib.cp_ + (p_ - cp_);
    const bool valid = lib.write(in, size);
    need_ = lib.need_;
    std::memcpy(cp_, lib.cp_, sizeof cp_);
    p_ = cp_ + (lib.p_ - lib.cp_);
    return valid;
}

bool check_utf8(char const* p, std::size_t n) {
    utf8_checker c;
    return c.write(reinterpret_cast<const std::uint8_t*>(p), n) && c.finish();
}

}  // namespace boost::beast::websocket::detail
