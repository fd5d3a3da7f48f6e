/*
 * Cuts the tail of the row's longest string, adds the note and measures again, until the row fits,
 * no string is worth cutting or the rounds run out.
 */
#include "session/chatlog/rowfit.hpp"

#include <fmt/format.h>

namespace tarn::session {

namespace {

constexpr int kFitRounds = 8;
// Strings shorter than this are never cut: the note would be longer than what it saves.
constexpr size_t kShortestCut = 256;
constexpr size_t kNoteRoom = 256;

// Looks at values, not object keys; the first of equally long strings wins, and the pointer leads
// into the row itself, so it is edited in place.
Json* longest_string(Json& v) {
    Json* best = nullptr;
    auto consider = [&best](Json* s) {
        if (s && (!best || s->get_ref<const std::string&>().size() > best->get_ref<const std::string&>().size()))
            best = s;
    };
    if (v.is_string()) return &v;
    if (v.is_object() || v.is_array())
        for (auto& child : v) consider(longest_string(child));
    return best;
}

}  // namespace

std::string chat_row_cut_note(size_t left_out, size_t most) {
    return fmt::format("\n\n[… {} more bytes were not stored: one chat row holds at most {} bytes]", left_out, most);
}

size_t chat_row_fit(Json& row, size_t most) {
    size_t left_out = 0;
    for (int round = 0; round < kFitRounds; ++round) {
        const size_t size = json_compact(row).size();
        if (size <= most) break;
        Json* longest = longest_string(row);
        if (!longest) break;
        auto& s = longest->get_ref<std::string&>();
        if (s.size() < kShortestCut) break;
        // The size is above the limit here, so this cannot wrap: 1,500,000 bytes against 1,048,576
        // give 451,680, and a string of 1,400,000 keeps 948,320.
        const size_t excess = size - most + kNoteRoom;
        size_t keep = s.size() > excess ? s.size() - excess : 0;
        // On a whole character: never inside a UTF-8 sequence.
        while (keep > 0 && (static_cast<unsigned char>(s[keep]) & 0xC0) == 0x80) --keep;
        const size_t dropped = s.size() - keep;
        s.resize(keep);
        s += chat_row_cut_note(dropped, most);
        left_out += dropped;
    }
    return left_out;
}

}  // namespace tarn::session
