#include <gtest/gtest.h>

#include "base/table.hpp"

namespace tarn {
namespace {

TEST(RenderTable, PadsByCharactersAndTrimsLineEnds) {
    EXPECT_EQ(render_table({}), "");
    EXPECT_EQ(render_table({{"ID", "NAME"}}), "ID  NAME\n");
    // Ragged rows: only existing cells are padded; the last cell leaves no trailing blanks. The
    // multi-byte cell is as wide as its three characters, not its four bytes.
    EXPECT_EQ(render_table({{"ID", "NAME", "ROLE"}, {"ws-1"}, {"w", "", ""}, {"x", "été", "owner"}}),
              "ID    NAME  ROLE\n"
              "ws-1\n"
              "w\n"
              "x     été   owner\n");
}

}  // namespace
}  // namespace tarn
