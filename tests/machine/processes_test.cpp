// What a caller who is not this machine's owner may read of a supervised process.
#include <gtest/gtest.h>

#include "machine/sessions/processes.hpp"

namespace tarn::machine {
namespace {

TEST(SessionProcessList, RedactionHidesPlacesAndSecrets) {
    Json entry = Json::parse(R"({"spec":{"id":"web","workdir":"/home/me/app","endpoint":"https://x",
        "env":{"TOKEN":"s3cret","N":1},"mode":"tunnel"},"state":{"id":"web","status":"running"}})");
    EXPECT_EQ(process_entry_redacted(entry), Json::parse(R"({"spec":{"id":"web","env":{"TOKEN":"***","N":"***"},
        "mode":"tunnel"},"state":{"id":"web","status":"running"}})"));
    for (const char* odd : {R"({"spec":"x"})", R"([1])", R"({"state":{}})"})
        EXPECT_EQ(process_entry_redacted(Json::parse(odd)), Json::parse(odd)) << odd;
}

}  // namespace
}  // namespace tarn::machine
