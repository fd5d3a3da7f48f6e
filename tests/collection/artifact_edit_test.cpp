// The edit and permission verbs' own decisions: how --set and --config-set pieces patch what is
// stored, and what each permission code means and where the permissions are read from.
#include <gtest/gtest.h>

#include "collection/artifact/edit.hpp"
#include "collection/artifact/perm.hpp"
#include "support/testing.hpp"

namespace tarn::collection {
namespace {

using test::J;

// Checks how command-line pieces change a stored JSON object and how permission codes and records
// are read. Both patch functions take the stored object and a list of key=value pieces, apply them
// in order and return the new object or an error naming the bad piece. They differ in how a value
// is read, which the two edit tests set side by side.
TEST(ArtifactEdit, SetPiecesPatchTheStoredManifestInOrder) {
    // A value that parses as JSON is stored as such, anything else as text: a=1 replaces 0 with a
    // number and keeps its place, b=x becomes a string. Only the first = splits, so g=x=y stores
    // "x=y".
    auto patched = manifest_patched(J(R"({"keep":true,"a":0})"),
                                    {"a=1", "b=x", "c=\"quoted\"", "d=true", "e={\"n\":[1]}", "f=", "g=x=y"});
    ASSERT_TRUE(patched) << patched.error().message;
    EXPECT_EQ(json_compact(*patched), R"({"keep":true,"a":1,"b":"x","c":"quoted","d":true,"e":{"n":[1]},"f":"","g":"x=y"})");

    auto missing_eq = manifest_patched(Json::object(), {"a=1", "oops"});
    ASSERT_FALSE(missing_eq);
    EXPECT_EQ(missing_eq.error().message, "--set expects key=value (got 'oops')");
}

TEST(ArtifactEdit, ConfigSetValuesAreJsonOrFiles) {
    test::TempDir dir;
    test::write_file(dir.path() / "limits.json", R"({"max": 3})");
    // Spaces around the key are dropped, and a value starting with @ names a file whose JSON
    // content is stored.
    auto patched = config_patched(J(R"({"mode":"versioned"})"),
                                  {" tier =\"gold\"", "limits=@" + (dir.path() / "limits.json").string()});
    ASSERT_TRUE(patched) << patched.error().message;
    EXPECT_EQ(json_compact(*patched), R"({"mode":"versioned","tier":"gold","limits":{"max":3}})");

    const std::string missing = (dir.path() / "missing.json").string();
    const std::pair<std::vector<std::string>, std::string> refused[] = {
        // Unlike --set, a config value must be JSON: a bare word is refused, not stored as text.
        {{"k=word"}, "invalid JSON: "},
        {{"k=@" + missing}, "read " + missing + ": No such file or directory"},
        {{"k"}, "--config-set expects k=v (got 'k')"},
    };
    for (const auto& [pieces, prefix] : refused) {
        auto r = config_patched(Json::object(), pieces);
        ASSERT_FALSE(r) << pieces[0];
        EXPECT_TRUE(r.error().message.starts_with(prefix)) << r.error().message;
    }
}

TEST(ArtifactPerm, CodesAndStoredPermissions) {
    // Codes are case-sensitive: RW is as unknown as the empty code, and both show as "?".
    const std::pair<const char*, const char*> meanings[] = {
        {"n", "none"}, {"l", "list"}, {"r", "read"}, {"rw", "read+write"}, {"*", "admin (full)"}, {"RW", "?"}, {"", "?"}};
    for (auto [code, want] : meanings) EXPECT_EQ(permission_meaning(code), want) << code;

    EXPECT_EQ(json_compact(config_permissions(J(R"({"config":{"permissions":{"p2":"rw","p1":"r"}}})"))),
              R"({"p2":"rw","p1":"r"})");
    // Whatever is not an object at config.permissions, at any level of the record, reads as no
    // permissions.
    for (const char* record : {R"({})", R"({"config":{"permissions":[]}})", R"({"config":"x"})", "null"})
        EXPECT_EQ(config_permissions(J(record)), Json::object()) << record;
}

}  // namespace
}  // namespace tarn::collection
