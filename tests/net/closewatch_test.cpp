// Following a server's frames through the raw inbound stream to keep its close frame as sent,
// whatever the reads' boundaries and however long the frames before it.
#include <gtest/gtest.h>

#include "foundation/ws/closewatch.hpp"

namespace tarn::ws {
namespace {

std::string header(uint8_t first, uint64_t size) {
    std::string f(1, char(first));
    if (size < 126) {
        f.push_back(char(size));
    } else if (size < 65536) {
        f.push_back(char(126));
        f.push_back(char(size >> 8));
        f.push_back(char(size & 0xFF));
    } else {
        f.push_back(char(127));
        for (int shift = 56; shift >= 0; shift -= 8) f.push_back(char((size >> shift) & 0xFF));
    }
    return f;
}

std::string frame(uint8_t first, const std::string& payload) { return header(first, payload.size()) + payload; }

void feed(CloseScanner& scan, const std::string& bytes) {
    scan.feed(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

const std::string kAnswer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n";

TEST(CloseWatch, KeepsTheServersCloseFrameAsSent) {
    const std::string& answer = kAnswer;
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
    feed(no_code, bare);
    EXPECT_FALSE(no_code.close());
}

// The size of an inbound message is known from its first header, before its bytes arrive: an
// oversized one is refused by the size it announced.
TEST(CloseWatch, TellsTheSizeOfTheMessageArriving) {
    CloseScanner scan;
    feed(scan, kAnswer + frame(0x81, "hello"));
    EXPECT_EQ(scan.message_bytes(), 5u);
    // Pieces of one message add up; a ping between them does not count, nor does a close.
    feed(scan, frame(0x02, std::string(300, 'a')) + frame(0x89, "ping") + frame(0x00, std::string(70000, 'b')) +
                   frame(0x80, "cd"));
    EXPECT_EQ(scan.message_bytes(), 70302u);
    feed(scan, frame(0x88, std::string("\x03\xe8", 2)));
    EXPECT_EQ(scan.message_bytes(), 70302u);
    // Only the header of a 64 MiB message has come: its size is known all the same.
    CloseScanner big;
    feed(big, kAnswer + header(0x82, uint64_t(64) << 20));
    EXPECT_EQ(big.message_bytes(), uint64_t(64) << 20);
}

}  // namespace
}  // namespace tarn::ws
