// Bulk data in call frames: calls of some methods (the link's owner names them) carry up to a few
// hundred KiB of base64 as `args[0].data` of a text call frame. Reading that text into a JSON
// value would scan and copy it once more before the method decodes it, so the reader cuts it out
// of the frame first: the rest of the frame is parsed as usual (with the string emptied) and the
// text stays in the frame's own bytes, where the method decodes it from. Pure functions;
// thread-safe.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tarn::mesh {

// The text of a call's bulk `data`, inside the frame it arrived in.
struct MeshBulkData {
    std::string frame;
    size_t at = 0;
    size_t size = 0;
    std::string_view text() const { return std::string_view(frame).substr(at, size); }
};

// Shorter texts are read as usual: cutting them out saves nothing.
inline constexpr size_t kBulkDataMin = 4096;

struct MeshBulkCut {
    std::string rest;  // the frame with the data's string emptied: the same JSON but for that member
    MeshBulkData data;
};

// Cuts the data out of `message` when it is a call frame of exactly this shape: an object whose
// `type` is "call", whose `method` is one of `methods` (the link owner's, see
// MeshLinkSettings::bulk_data) and whose `args` is an array starting
// with an object that has one `data` member, a string of at least kBulkDataMin plain characters
// (no escape, control character or byte above 0x7F). The frame then moves into the result. Any
// other text (a member name with an escape, a repeated `args` or `data`, anything unusual) stays
// where it is and gives nothing: the caller reads it whole as before.
std::optional<MeshBulkCut> mesh_bulk_cut(std::string& message, std::span<const std::string> methods);

}  // namespace tarn::mesh
