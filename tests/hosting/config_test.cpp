// The host's settings file and the admission rule: a file reads as exactly what it says or as
// unreadable (never as a guess), a write keeps the member order and never buries a file it could
// not read, and admission refuses in its fixed order with its exact texts.
#include <gtest/gtest.h>

#include "hosting/config.hpp"
#include "support/testing.hpp"

namespace tarn::hosting {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using Kind = HostFileStatus::Kind;

// Puts a file in the host directory as someone editing it by hand would.
void plant_config(const fs::path& state_dir, std::string_view text) {
    // A fresh TempDir has no host directory yet, and making it a second time is no error, so one
    // test can plant several files in turn over the same state directory.
    fs::create_directories(host_dir(state_dir));
    test::write_file(host_config_path(state_dir), text);
}

// Gives back the whole record, not just the settings, because a file that could not be read also
// yields settings (the defaults); the status alone tells the two apart.
HostConfigRecord record_of(const TempDir& d, std::string_view text) {
    plant_config(d.path(), text);
    return host_config_record(d.path());
}

TEST(host_config, EmptyObjectReadsAsEveryDefaultAndWritesBackInOrder) {
    TempDir d;
    const HostConfigRecord r = record_of(d, "{}");
    EXPECT_EQ(r.status.kind, Kind::Loaded);
    EXPECT_EQ(r.config, HostConfig{});
    // Allowed to overwrite because the planted file read as Loaded. The text is compared byte for
    // byte: two-space indent, a final newline, and the members in their fixed order. The unset org
    // and label are left out, while the empty mappings are still written as {}.
    ASSERT_TRUE(host_config_json(d.path(), r.config));
    EXPECT_EQ(read_file(host_config_path(d.path())),
              "{\n"
              "  \"enabled\": false,\n"
              "  \"provider\": \"os-user\",\n"
              "  \"mappings\": {},\n"
              "  \"idleTimeoutSec\": 0,\n"
              "  \"egress\": \"open\",\n"
              "  \"containers\": false\n"
              "}\n");
    EXPECT_EQ(test::mode_of(host_config_path(d.path())) & 0777, 0600u);
}

TEST(host_config, ReadsEitherFormOrIsUnreadable) {
    // Each of the eight values differs from its default, so a reader that drops one or swaps two
    // positions of the array form cannot produce an equal config. The array's order is enabled,
    // provider, org, mappings, label, idle timeout, egress, containers; the object form gives the
    // same members in another order.
    HostConfig full;
    full.enabled = true;
    full.provider = HostProvider::Container;
    full.org = "@Acme";
    full.mappings = {{"u1", "alice"}};
    full.label = "Lab";
    full.idle_timeout_sec = 300;
    full.egress = mesh::EgressPolicy::Gated;
    full.containers = true;
    // What a partial file must equal: `[true]` fills the first position and leaves the other seven
    // at their defaults, and in the object form an unknown member is skipped while a null org or
    // label counts as absent.
    HostConfig enabled_only;
    enabled_only.enabled = true;

    // Refused while parsing: every later walk of the tree (copy, compare, write) recurses per level.
    const std::string deep = "{\"future\":" + std::string(200, '[') + std::string(200, ']') + "}";
    // An empty reason matches any message, since searching for an empty string succeeds at
    // position 0. The two rows without one, "{} x" and "not json", therefore pin only that the
    // file is unreadable and that the message starts with its path.
    struct Case {
        std::string_view text;
        std::optional<HostConfig> config;  // nothing: unreadable
        std::string_view reason = {};      // a part of the unreadable message
    } cases[] = {
        {R"([true,"container","@Acme",{"u1":"alice"},"Lab",300,"gated",true])", full},
        {R"({"containers":true,"egress":"gated","idleTimeoutSec":300,"label":"Lab","mappings":{"u1":"alice"},
            "org":"@Acme","provider":"container","enabled":true})", full},
        {R"([true])", enabled_only},
        {R"({"enabled":true,"future":{"x":[1]},"org":null,"label":null})", enabled_only},
        {"  {\"enabled\":true}\n\t", enabled_only},
        {R"({"provider":"docker"})", std::nullopt, "\"docker\""},
        {R"({"egress":"Gated"})", std::nullopt, "\"Gated\""},
        {R"({"enabled":true,"enabled":false})", std::nullopt, "duplicate field \"enabled\""},
        {R"({"mappings":{"u1":"a","u1":"b"}})", std::nullopt, "duplicate field \"u1\""},
        {R"([true,"os-user",null,{},null,0,"open",false,1])", std::nullopt, "at most 8"},
        {R"({"idleTimeoutSec":1.5})", std::nullopt, "idleTimeoutSec"},
        {R"({"idleTimeoutSec":-1})", std::nullopt, "idleTimeoutSec"},
        // A policy given with the wrong type must not quietly become the permissive default.
        {R"({"egress":2})", std::nullopt, "egress"},
        {R"({"enabled":"yes"})", std::nullopt, "enabled"},
        {R"({"mappings":{"u1":7}})", std::nullopt, "mappings"},
        {deep, std::nullopt, "nested deeper"},
        {"{} x", std::nullopt},
        {"not json", std::nullopt},
        {"\"open\"", std::nullopt, "expected an object or an array"},
    };
    for (const auto& c : cases) {
        TempDir d;
        const HostConfigRecord r = record_of(d, c.text);
        if (c.config) {
            EXPECT_EQ(r.status.kind, Kind::Loaded) << c.text << ": " << r.status.message;
            EXPECT_EQ(r.config, *c.config) << c.text;
            continue;
        }
        EXPECT_EQ(r.status.kind, Kind::Unreadable) << c.text;
        EXPECT_TRUE(r.status.message.starts_with(host_config_path(d.path()).string() + ": ")) << r.status.message;
        EXPECT_NE(r.status.message.find(c.reason), std::string::npos) << c.text << ": " << r.status.message;
        // An unreadable file still hands back default settings, with nothing in them taken from
        // the part that did parse: `{"enabled":true,"enabled":false}` does not leave enabled set.
        // Code that uses the settings without looking at the status would take these defaults for
        // the owner's choices.
        EXPECT_EQ(r.config, HostConfig{}) << c.text;
        EXPECT_EQ(read_file(host_config_path(d.path())), c.text) << "a read never rewrites the file";
    }
    // Nothing is planted here, so even the host directory is absent, and that is reported as
    // Missing rather than as an error.
    TempDir none;
    EXPECT_EQ(host_config_record(none.path()).status.kind, Kind::Missing);
    // A directory, a link or a FIFO in the file's place is unreadable, not missing.
    TempDir odd;
    fs::create_directories(host_config_path(odd.path()));
    EXPECT_EQ(host_config_record(odd.path()).status.kind, Kind::Unreadable);
}

TEST(host_config, ChangesKeepMappingsSortedAndNeverBuryAnUnreadableFile) {
    TempDir d;
    // One read, change and write through the host's own code. The callback edits the loaded
    // settings in place and its empty result lets the write go ahead. The first call finds no file
    // and starts from the defaults, so Missing does not block a change the way Unreadable does.
    auto map = [&](std::string user, std::string account) {
        return host_config_update(d.path(), [&](HostConfig& c) -> Result<void> {
            c.mappings[user] = account;
            return {};
        });
    };
    // u2 goes in before u1 on purpose: in insertion order u2 would come first in the file, so the
    // position check below can pass only when the mappings are sorted.
    ASSERT_TRUE(map("u2", "bob"));
    ASSERT_TRUE(map("u1", "alice"));
    const std::string text = read_file(host_config_path(d.path()));
    EXPECT_LT(text.find("\"u1\""), text.find("\"u2\"")) << text;
    // Needed beside the position check, which would also hold if u2 were absent, because a failed
    // find gives the largest possible position.
    EXPECT_EQ(load_host_config(d.path()).mappings.size(), 2u);

    // One text that is not JSON, and one that is valid JSON with a provider the host does not
    // know. Both count as unreadable, so neither may be replaced.
    for (std::string_view bad : {"not json", R"({"provider":"docker"})"}) {
        plant_config(d.path(), bad);
        // Built from status.error, the bare reason, since status.message already begins with the
        // path and would name it twice. It must be taken after the bad file is planted, because
        // the reason differs from one text to the other.
        const std::string refusal = fmt::format(
            "{} could not be read ({}) — refusing to overwrite it; fix or move the file first",
            host_config_path(d.path()).string(), host_config_record(d.path()).status.error);
        auto changed = map("u3", "carol");
        ASSERT_FALSE(changed);
        EXPECT_EQ(changed.error().message, refusal);
        // A write of complete settings needs nothing from the old file, yet it is refused with the
        // same text as the update, so there is no second way round the rule.
        auto written = host_config_json(d.path(), HostConfig{});
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error().message, refusal);
        EXPECT_EQ(read_file(host_config_path(d.path())), bad);
    }
}

TEST(host_config, OrgSlugsAndSharing) {
    // The name is trimmed, its leading @ signs are dropped, it is trimmed again and its ASCII
    // letters are lowered. " @ @" becomes "@ @", then " @", then "@", which is kept as a name,
    // while "@" alone ends up empty and counts as no organization. É is outside ASCII and keeps
    // its case.
    struct Case {
        std::optional<std::string> org;
        std::optional<std::string> shared_with;
    } cases[] = {
        {" @@Acme ", "acme"}, {"acme", "acme"}, {"@ Émile-Co", "Émile-co"},
        {"@", std::nullopt},  {"   ", std::nullopt}, {" @ @", "@"}, {std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        HostConfig cfg;
        cfg.org = c.org;
        EXPECT_EQ(host_org(cfg), c.shared_with) << c.org.value_or("(absent)");
        // The two functions must agree on each row: an org of "@" or only blanks is set in the
        // file but still means unshared.
        EXPECT_EQ(host_is_unshared(cfg), !c.shared_with);
    }
    HostConfig shared;
    shared.org = " @Acme";
    shared.mappings = {{"u1", "a"}, {"u2", "b"}};
    EXPECT_EQ(sharing_line(shared), "shared with the acme organization (2 account mapping(s))");
    EXPECT_EQ(sharing_line(HostConfig{}), "not shared with any organization — only the owner may create machines here");
}

TEST(host_config, AdmissionRefusesInOrder) {
    HostConfig off;
    HostConfig external;
    external.enabled = true;
    external.provider = HostProvider::External;
    HostConfig unshared;
    unshared.enabled = true;
    HostConfig shared = unshared;
    shared.org = "@Acme";
    using Orgs = std::optional<std::vector<std::string>>;
    // Keeps two states apart: `attested({})` is a present but empty list, a caller known to belong
    // to no organization, while `Orgs{}` means the call said nothing about membership. On a shared
    // host the first gives not_member and the second no_attestation.
    auto attested = [](std::initializer_list<std::string> slugs) { return Orgs(std::vector<std::string>(slugs)); };
    const std::string not_offering = "this computer is not offering hosting (`tarn provider enable` to turn it on)";
    const std::string advertises =
        "this computer advertises hosting but does not provision it — an external provisioner answers enrollment "
        "here";
    const std::string anonymous = "enrollment requires an authenticated mesh identity";
    const std::string owner_only =
        "this computer is not shared with an organization, so only its owner may create machines here — share it "
        "with `tarn provider org <slug>`";
    const std::string no_attestation =
        "not authorized to enroll on this host — it is shared with the acme organization, and this call carried NO "
        "ORG ATTESTATION, so we could not establish whether you are a member. This is not a statement that you are "
        "not one. Reconnect (`tarn login`), and if it persists the server that routed this call is not sending org "
        "membership — ask whoever runs it, not the acme administrator.";
    const std::string not_member =
        "not authorized to enroll on this host — it is shared with the acme organization, and you are not an "
        "attested member";
    struct Case {
        const HostConfig& config;
        std::optional<std::string> caller;
        Orgs orgs;
        std::optional<std::string> refusal;  // nothing: admitted
    } cases[] = {
        {off, "owner", Orgs{}, not_offering},
        {external, "owner", Orgs{}, advertises},
        {unshared, "owner", Orgs{}, std::nullopt},
        {unshared, " owner ", Orgs{}, std::nullopt},
        {unshared, "stranger", attested({"acme"}), owner_only},
        {unshared, std::nullopt, Orgs{}, anonymous},
        {unshared, "  ", Orgs{}, anonymous},
        // Refused as anonymous before the owner check, even were the owner's id "anonymous".
        {unshared, "anonymous", Orgs{}, anonymous},
        {shared, "stranger", attested({"x", "@ACME"}), std::nullopt},
        {shared, "stranger", attested({}), not_member},
        {shared, "stranger", attested({"acme-labs"}), not_member},
        {shared, "stranger", Orgs{}, no_attestation},
        // Once shared, the owner is admitted only as an attested member.
        {shared, "owner", Orgs{}, no_attestation},
        {shared, "owner", attested({}), not_member},
    };
    // Slugs are compared in normalised form and whole: "@ACME" matches the host's "@Acme", but
    // "acme-labs" does not match "acme".
    for (const auto& c : cases) {
        // The owner's id follows the caller in the "anonymous" row only. With a fixed "owner" that
        // row would be refused by the owner check as well, and the order of the two checks would
        // go untested.
        const std::optional<std::string> owner = c.caller == "anonymous" ? "anonymous" : "owner";
        EXPECT_EQ(enrollment_admission(c.config, c.caller, c.orgs, owner), c.refusal) << c.caller.value_or("(none)");
    }
    // With no owner known, or a blank one, no caller can match, so even "owner" gets the
    // owner-only refusal instead of being let in.
    EXPECT_EQ(enrollment_admission(unshared, "owner", Orgs{}, std::nullopt), owner_only) << "owner unknown";
    EXPECT_EQ(enrollment_admission(unshared, "owner", Orgs{}, std::string(" ")), owner_only) << "owner blank";
}

TEST(host_config, StatusLines) {
    // The three parts are kind, message and error. A loaded file needs no line; the unreadable
    // line further down prints the message, which carries the path, and not the bare error.
    EXPECT_EQ(config_status_line({Kind::Loaded, {}, {}}), std::nullopt);
    EXPECT_EQ(config_status_line({Kind::Missing, {}, {}}),
              "No host configuration on this computer — the settings below are defaults, not choices anyone made "
              "here.");
    EXPECT_EQ(config_status_line({Kind::Unreadable, "/s/host/config.json: bad", "bad"}),
              "Host configuration could not be read (/s/host/config.json: bad) — the settings below are defaults "
              "and do NOT reflect what is on disk. Do not reconfigure until this is resolved; the stored settings "
              "are still there.");
}

}  // namespace
}  // namespace tarn::hosting
