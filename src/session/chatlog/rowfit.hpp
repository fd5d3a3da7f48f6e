// Fitting a chat row into what one log entry may hold. A reply, a tool's output or a message can
// be of any length, but a log entry is bounded (`kLogEntryMost`), and a server may refuse less: a
// row past the bound is stored shortened, with a note in the text itself that says how much was
// left out and why, so the session and every reader of its log go on.
// Thread-safe: pure functions.
#pragma once

#include <cstddef>
#include <string>

#include "base/json.hpp"
#include "mesh/mesh.hpp"

namespace tarn::session {

// The most a chat row's JSON may take before it is sealed: an entry's bound less room for the seal.
inline constexpr size_t kChatRowMost = mesh::kLogEntryMost - 64 * 1024;
// What a row that the server refused whole is shortened to before it is offered again.
inline constexpr size_t kChatRowRefusedMost = 1024 * 1024;

// Shortens the longest strings of `row` until its compact JSON takes at most `most` bytes; each
// string cut ends on a whole character and then carries the note. Answers the number of bytes left
// out (0 when the row fitted whole). A row whose size is in its many small strings, not in long
// ones, is left as it is past a few rounds.
size_t chat_row_fit(Json& row, size_t most);

// The note a shortened string ends with.
std::string chat_row_cut_note(size_t left_out, size_t most);

}  // namespace tarn::session
