#include "foundation/ws/closewatch.hpp"

namespace tarn::ws {

namespace {

constexpr size_t MAX_CLOSE_PAYLOAD = 125;  // a longer close frame is refused by the library anyway

}  // namespace

size_t CloseScanner::head_need() const {
    if (head_len_ < 2) return 2;
    size_t need = 2;
    const unsigned len7 = head_[1] & 0x7F;
    if (len7 == 126) need += 2;
    else if (len7 == 127) need += 8;
    if (head_[1] & 0x80) need += 4;  // a mask key
    return need;
}

void CloseScanner::frame_done() {
    if (close_frame_ && close_payload_.size() >= 2)
        close_ = SeenClose{uint16_t((uint8_t(close_payload_[0]) << 8) | uint8_t(close_payload_[1])),
                           close_payload_.substr(2)};
    close_frame_ = false;
    close_payload_.clear();
}

void CloseScanner::feed(const unsigned char* p, size_t n) {
    size_t i = 0;
    // The HTTP answer to the upgrade comes first and ends with an empty line.
    while (!in_frames_ && i < n) {
        tail_ = (tail_ << 8) | p[i++];
        in_frames_ = tail_ == 0x0D0A0D0A;
    }
    while (i < n) {
        if (payload_left_ > 0) {
            const size_t k = size_t(std::min<uint64_t>(payload_left_, n - i));
            if (close_frame_ && close_payload_.size() < MAX_CLOSE_PAYLOAD)
                close_payload_.append(reinterpret_cast<const char*>(p + i),
                                      std::min(k, MAX_CLOSE_PAYLOAD - close_payload_.size()));
            i += k;
            payload_left_ -= k;
            if (payload_left_ == 0) frame_done();
            continue;
        }
        head_[head_len_++] = p[i++];
        if (head_len_ < head_need()) continue;
        uint64_t len = head_[1] & 0x7F;
        if (len == 126) {
            len = (uint64_t(head_[2]) << 8) | head_[3];
        } else if (len == 127) {
            len = 0;
            for (size_t k = 2; k < 10; ++k) len = (len << 8) | head_[k];
        }
        const unsigned opcode = head_[0] & 0x0F;
        close_frame_ = opcode == 0x8;
        // A text or binary frame starts a message; a continuation adds to it; control frames,
        // which may come between the pieces, do not count.
        if (opcode == 0x1 || opcode == 0x2) message_bytes_ = len;
        else if (opcode == 0x0) message_bytes_ += len;
        head_len_ = 0;
        payload_left_ = len;
        if (len == 0) frame_done();
    }
}

}  // namespace tarn::ws
