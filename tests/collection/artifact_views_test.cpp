// The text forms of `tarn artifact`: sizes, the summary of one artifact, listings and the quota.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "collection/artifact/views.hpp"
#include "support/testing.hpp"

namespace tarn::collection {
namespace {

using test::J;

// Pins the exact text the artifact views print, spacing included, because the expected strings are
// compared whole. Each test hands JSON records straight to a view function, with no server
// involved. Many records leave fields out or give them an unexpected type, to fix what is shown in
// their place. Sizes in the quota text come out in the form the first test sets for format_bytes.
TEST(FormatBytes, WholeBytesThenTwoDecimalsUpToTiB) {
    const double inf = std::numeric_limits<double>::infinity();
    // Below 1024 the fraction is cut off, so 1023.9 gives 1023 B. The unit is chosen before
    // rounding: 1048575 is still under 1 MiB, and its 1023.999 KiB prints as 1024.00 KiB. Negative
    // and non-finite counts give "-".
    const std::pair<double, const char*> cases[] = {
        {0, "0 B"},
        {1023, "1023 B"},
        {1023.9, "1023 B"},
        {1024, "1.00 KiB"},
        {1536, "1.50 KiB"},
        {1048575, "1024.00 KiB"},
        {1048576, "1.00 MiB"},
        {std::pow(1024.0, 4), "1.00 TiB"},
        // TiB is the last unit: larger counts grow its number instead.
        {std::pow(1024.0, 5), "1024.00 TiB"},
        {-1, "-"},
        {inf, "-"},
        {std::nan(""), "-"},
    };
    for (auto [bytes, want] : cases) EXPECT_EQ(format_bytes(bytes), want) << bytes;
}

TEST(ArtifactSummary, OptionalLinesAppearOnlyWhenTheRecordHasThem) {
    EXPECT_EQ(artifact_summary_text(J(R"({"id":"a1","manifest":{}})")),
              "ID:         a1\nAlias:      -\nType:       -\nCollection: no\nFiles:      0\nVersions:   0\n");
    // Versions counts the entries of the array. Permissions keep the record's order, and a code
    // that is not a string, such as the 7 of @dev, leaves the part after = empty.
    EXPECT_EQ(artifact_summary_text(J(R"({
        "id":"a1","alias":"notes","type":"dataset","parent_id":"p","file_count":3,"versions":[{},{}],
        "staging":{"manifest":{}},
        "config":{"is_collection":true,"permissions":{"u2":"rw","*":"r","@dev":7}},
        "manifest":{"b":1,"a":"x"}})")),
              "ID:         a1\nAlias:      notes\nType:       dataset\nParent:     p\nCollection: yes\nFiles:      3\n"
              "Versions:   2\nStaging:    open (uncommitted changes)\nPerms:      u2=rw *=r @dev=\n"
              "Manifest:   {\"b\":1,\"a\":\"x\"}\n");
    // A null manifest is not an empty object, so it is shown; null staging is nothing staged.
    const std::string text = artifact_summary_text(J(R"({"id":"a","staging":null,"manifest":null,"config":{"permissions":{}}})"));
    EXPECT_NE(text.find("Manifest:   null\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("Staging"), std::string::npos);
    EXPECT_EQ(text.find("Perms"), std::string::npos);
}

TEST(ArtifactTables, ListingFilesAndQuota) {
    EXPECT_EQ(artifact_list_text(J("[]")), "no artifacts\n");
    // Columns are as wide as their longest cell plus two spaces. The second record has only an id:
    // its alias shows as "-", its type stays blank and its counts are 0.
    EXPECT_EQ(artifact_list_text(J(R"([{"id":"a1","alias":"notes","type":"dataset","config":{"is_collection":true},
                                        "file_count":2,"versions":[1]},{"id":"a22"}])")),
              "ID   ALIAS  TYPE     COLL  FILES  VERS\n"
              "a1   notes  dataset  yes   2      1\n"
              "a22  -               -     0      0\n");
    EXPECT_EQ(file_table_text(J(R"([{"path":"a b.txt","size":12,"etag":"e1"},{"path":"x"}])")),
              "PATH     SIZE  ETAG\n"
              "a b.txt  12    e1\n"
              "x        0     -\n");
    // A quota of 0 prints 0.0% instead of dividing by it, absent amounts count as 0 B, and 2.9
    // objects are cut to 2.
    EXPECT_EQ(quota_text(J(R"({"bytes":1536,"quota_bytes":0,"objects":2.9})")),
              "stored    1.50 KiB (0.0% of 0 B)\n"
              "reserved  0 B — writes in flight\n"
              "headroom  0 B\n"
              "objects   2\n");
    // 1048576 of 4194304 bytes is a quarter, hence 25.0%.
    EXPECT_EQ(quota_text(J(R"({"bytes":1048576,"quota_bytes":4194304,"reserved":10,"headroom":3145728,"objects":1})")),
              "stored    1.00 MiB (25.0% of 4.00 MiB)\n"
              "reserved  10 B — writes in flight\n"
              "headroom  3.00 MiB\n"
              "objects   1\n");
}

}  // namespace
}  // namespace tarn::collection
