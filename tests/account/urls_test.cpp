#include <gtest/gtest.h>

#include "account/workspaces/domains.hpp"
#include "account/tunnel/records.hpp"

namespace tarn::account {
namespace {

std::vector<Json> rows(std::string_view text) { return Json::parse(text).get<std::vector<Json>>(); }

TEST(TunnelRecords, ListNamesWhatMovesAndWhatIsUnrecorded) {
    const std::string text = tunnel_list_text(rows(R"([
        {"tunnel_id":"tl-0123456789abcdef012345","name":"gated","host":"g.example","pinned":true,"access":"workspace"},
        {"tunnel_id":"tl-site-1","name":"site","host":"s.example","pinned":false,"access":" public "},
        {"tunnel_id":"tl-kept-1","name":"kept","pinned":true,"access":"public"},
        {"tunnel_id":"tl-old-1","name":"old","revoked":true,"access":"   "}
    ])"));
    EXPECT_EQ(text,
              "TUNNEL ID                  NAME   URL        STATE    RETAINED      ACCESS\n"
              "tl-0123456789abcdef012345  gated  g.example  live     n/a (secret)  workspace\n"
              "tl-site-1                  site   s.example  live     moves         public\n"
              "tl-kept-1                  kept   ?          live     RETAINED      public\n"
              "tl-old-1                   old    ?          retired  moves         not recorded\n"
              "\nThese URLs have NO RECORDED access tier, so this table cannot say whether a visitor is checked:\n"
              "  tl-old-1\n"
              "  The mount is still enforcing whatever it was published with — it is the RECORD that is\n"
              "  silent, not the door. Re-publish the mount to have the tier recorded.\n"
              "\nThese URLs are live and will MOVE when their mount is next taken down:\n"
              "  tl-site-1   keep it with:  tarn tunnel retain tl-site-1\n");
}

TEST(TunnelRecords, NoPinnedAnywhereIsAGuessAndMovesNothing) {
    const std::string text = tunnel_list_text(rows(R"([{"tunnel_id":"tl-site-1","name":"site","access":"link"}])"));
    EXPECT_NE(text.find("\n! This server is too old to say which URLs are retained — every RETAINED cell above is a "
                        "guess.\n"),
              std::string::npos);
    EXPECT_EQ(text.find("MOVE"), std::string::npos);
    // Every live named row retained: neither the MOVE block nor the warning.
    const std::string kept = tunnel_list_text(rows(R"([{"tunnel_id":"tl-a-1","pinned":true,"access":"x"}])"));
    EXPECT_EQ(kept.find("MOVE"), std::string::npos);
    EXPECT_EQ(kept.find("too old"), std::string::npos);
}

TEST(TunnelRecords, TunnelIdOperand) {
    auto words = [](std::vector<std::string> w) { return tunnel_words(w); };
    EXPECT_EQ(*tunnel_id_argument(words({"retain", "tl-a"}), "retain"), "tl-a");
    EXPECT_EQ(*tunnel_id_argument(words({"keep", "--tunnel-id", "tl-b"}), "retain"), "tl-b");
    EXPECT_EQ(*tunnel_id_argument(words({"keep", "--tunnel-id", "tl-b", "--tunnel", "tl-c"}), "retain"), "tl-c");
    // `--yes` and `--json` take no value, so the id after them stays the operand.
    EXPECT_EQ(*tunnel_id_argument(words({"revoke", "--yes", "tl-d"}), "revoke"), "tl-d");
    EXPECT_EQ(tunnel_id_argument(words({"unpin"}), "release").error().message,
              "usage: tarn tunnel release <tunnel-id>\n(the ids are in `tarn tunnel list`)");
}

TEST(Domains, RecordsBlockListAndShow) {
    const Json d = Json::parse(R"({"hostname":"x.example","tunnel_id":"tl-a-1","verified":false,
        "cname":{"name":"x.example","value":"tl-a-1.tunnels.vexil.dev"},"challenge":{"name":"_vexil-challenge.x.example"}})");
    EXPECT_EQ(dns_records_text(d),
              "\nPublish these two DNS records on your domain:\n\n"
              "  TYPE   NAME                                           VALUE\n"
              "  CNAME  x.example                                      tl-a-1.tunnels.vexil.dev\n"
              "  TXT    _vexil-challenge.x.example                     ?\n");

    DomainListing listing{rows(R"([{"hostname":"a.example","state":"live","certificate":"active","tunnel_id":"t1"},
                                   {"hostname":"b.example","state":"pending"},{"state":"pending"},{"hostname":"c.example"}])"),
                          "not-configured"};
    const std::string list = domain_list_text(listing);
    EXPECT_TRUE(list.starts_with("HOSTNAME   STATE    CERTIFICATE  TUNNEL\n"
                                 "a.example  live     active       t1\n"
                                 "b.example  pending  ?            ?\n"))
        << list;
    EXPECT_NE(list.find("\n! This server has no Cloudflare for SaaS credential (VX_CF_API_TOKEN + VX_CF_ZONE_ID),\n"),
              std::string::npos);
    // The row without a hostname is not counted; the first one not serving is named.
    EXPECT_NE(list.find("\n2 domain(s) not serving. Inspect one with:\n  tarn domain show b.example\n"),
              std::string::npos);
    listing.rows.resize(1);
    EXPECT_EQ(domain_list_text(listing).find("not serving"), std::string::npos);

    const std::string show = domain_show_text(d, "active");
    EXPECT_TRUE(show.starts_with("hostname:    x.example\nstate:       unknown\ntunnel:      tl-a-1\n"
                                 "ownership:   NOT VERIFIED — this domain routes nothing\ncertificate: -\n"
                                 "\nPublish"))
        << show;
    EXPECT_TRUE(show.ends_with("\nActs on this domain:\n  tarn domain verify x.example\n  tarn domain remove x.example\n"));
}

TEST(Domains, VerifiedTextFollowsTheCertificate) {
    EXPECT_NE(domain_verified_text(Json::parse(R"({"certificate":"not-configured"})"), "h")
                  .find("https://h/ will NOT serve until an operator sets VX_CF_API_TOKEN + VX_CF_ZONE_ID.\n"),
              std::string::npos);
    EXPECT_EQ(domain_verified_text(Json::parse(R"({"last_error":"CAA"})"), "h"),
              "h: ownership verified\n"
              "certificate: unknown — not live yet; issuance usually takes a few minutes\n"
              "             re-run `tarn domain verify h` to refresh this.\n"
              "last error:  CAA\n");
    EXPECT_EQ(hostname_argument(cli_args_split(std::vector<std::string>{"check"}), "verify").error().message,
              "usage: tarn domain verify <hostname>");
}

}  // namespace
}  // namespace tarn::account
