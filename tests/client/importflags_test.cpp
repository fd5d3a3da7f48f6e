// The options of `tarn session import` (and migrate) read from its flags.
#include <gtest/gtest.h>

#include "client/bundles/bundleverbs.hpp"

namespace tarn::client {
namespace {

TEST(ImportFlags, ListsPairsSwitchesAndThreshold) {
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    // Items are split at the first "=" and trimmed, so " a = b=c " gives a and "b=c". An item
    // without "=", with no name or with no value is dropped.
    EXPECT_EQ(parse_mapping_list("old=new,broken,=x, a = b=c ,y="), (Pairs{{"old", "new"}, {"a", "b=c"}}));
    EXPECT_EQ(parse_name_list(",a, ,b"), (std::vector<std::string>{"a", "b"}));

    // A flag given without a value counts as on. The off words are compared trimmed and in any
    // letter case.
    for (auto [value, on] : {std::pair{"", true}, {"No", false}, {" FALSE ", false}, {"0", false}, {"yes", true}}) {
        const FlagMap flags{{"force", value}};
        EXPECT_EQ(flag_bool(flags, "force"), on) << value;
    }
    EXPECT_FALSE(flag_bool(FlagMap{}, "force"));

    // The bare "y" is enough even beside yes=no, and "1e6" is not read as a number, so the
    // threshold stays unset.
    auto o = import_options_from_flags(FlagMap{{"m", "m1"}, {"y", ""}, {"yes", "no"}, {"confirm-above", "1e6"},
                                               {"w", ""}, {"only", "a, ,b"}});
    EXPECT_EQ(o.machine, "m1");
    EXPECT_TRUE(o.yes);
    EXPECT_FALSE(o.confirm_above);
    EXPECT_FALSE(o.workspace);
    EXPECT_EQ(o.only, (std::vector<std::string>{"a", "b"}));
    // The long name wins over the short one. A threshold of 0 is a value, not the same as unset.
    o = import_options_from_flags(FlagMap{{"machine", "a"}, {"m", "b"}, {"confirm-above", "0"}, {"workspace", "w2"}});
    EXPECT_EQ(o.machine, "a");
    EXPECT_EQ(o.confirm_above, 0u);
    EXPECT_EQ(o.workspace, "w2");
    EXPECT_TRUE(o.foreign_source);
}

}  // namespace
}  // namespace tarn::client
