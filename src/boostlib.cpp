// The compiled parts of Asio (with its TLS layer) and Beast, built once for the whole program. The
// build defines BOOST_ASIO_SEPARATE_COMPILATION and BOOST_BEAST_SEPARATE_COMPILATION everywhere,
// so every other file sees only their declarations and does not compile them again.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
// The library's WebSocket masking goes a byte at a time over everything a client sends; its two
// functions are left out here (by their file's guard) and defined below over the word-at-a-time
// masking in base/encoding.
#define BOOST_BEAST_WEBSOCKET_DETAIL_MASK_IPP
#include <boost/beast/src.hpp>
#include <boost/beast/websocket/detail/mask.hpp>

#include "base/wsmask.hpp"

namespace boost::beast::websocket::detail {

void prepare_key(prepared_key& prepared, std::uint32_t key) {
    for (size_t i = 0; i < 4; ++i) prepared[i] = static_cast<unsigned char>((key >> (8 * i)) & 0xff);
}

void mask_inplace(net::mutable_buffer const& b, prepared_key& key) {
    tarn::ws_mask_inplace({static_cast<uint8_t*>(b.data()), b.size()}, key);
}

}  // namespace boost::beast::websocket::detail
