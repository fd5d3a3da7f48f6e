// Following a server's frames through the raw inbound stream to keep its close frame as sent,
// whatever the reads' boundaries and however long the frames before it.
#include <gtest/gtest.h>

#include "foundation/closewatch.hpp"

namespace tarn::ws {
namespace {

std::string frame(uint8_t first, const std::string& payload) {
    std::string f(1, char(first));
    if (payload.size() < 126) {
        f.push_back(char(payload.size()));
    } else if (payload.size() < 65536) {
        f.push_back(char(126));
        f.push_back(char(payload.size() >> 8));
        f.push_back(char(payload.size() & 0xFF));
    } else {
        f.push_back(char(127));
        for (int shift = 56; shift >= 0; shift -= 8) f.push_back(char((uint64_t(payload.size()) >> shift) & 0xFF));
    }
    return f + payload;
}

TEST(CloseWatch, KeepsTheServersCloseFrameAsSent) {
    const std::string answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n";
    // Payloads that look like close frames must not be read as one.
    const std::string decoy = std::string("\x88\x05\x0f\xa3zz", 6);
    const std::string stream = answer + frame(0x82, decoy) + frame(0x81, std::string(300, 'a')) +
                               frame(0x82, std::string(70000, '\x88')) + frame(0x89, "") +
                               frame(0x88, std::string("\x0f\xa3\xff\xfe\xfd", 5));
    for (size_t step : {size_t(1), size_t(7), stream.size()}) {
        CloseScanner scan;
        for (size_t at = 0; at < stream.size(); at += step) {
            auto n = std::min(step, stream.size() - at);
            scan.feed(reinterpret_cast<const unsigned char*>(stream.data() + at), n);
            if (at + n < stream.size()) {
                EXPECT_FALSE(scan.close()) << "step " << step << " at " << at;
            }
        }
        ASSERT_TRUE(scan.close()) << "step " << step;
        EXPECT_EQ(scan.close()->code, 4003);
        EXPECT_EQ(scan.close()->reason, "\xff\xfe\xfd");
    }

    CloseScanner no_code;
    const std::string bare = answer + frame(0x88, "");
    no_code.feed(reinterpret_cast<const unsigned char*>(bare.data()), bare.size());
    EXPECT_FALSE(no_code.close());
}

}  // namespace
}  // namespace tarn::ws
