#include <gtest/gtest.h>

#include <thread>

#include "base/text.hpp"
#include "foundation/credentials/accounts.hpp"
#include "foundation/env/store.hpp"
#include "foundation/secrets.hpp"
#include "support/forked.hpp"
#include "support/testing.hpp"

namespace tarn {
namespace {

namespace fs = std::filesystem;
using namespace test;

BackendAccount upsert_ok(const TempDir& dir, const char* json) {
    auto r = account_upsert(J(json), dir.path());
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    return r.value_or(BackendAccount{});
}

std::string upsert_error(const TempDir& dir, const Json& args) {
    auto r = account_upsert(args, dir.path());
    return r ? "<stored>" : r.error().message;
}

TEST(Accounts, UpsertChecksInOrderAndStoresNothingOnARefusal) {
    TempDir dir;
    const std::pair<const char*, const char*> cases[] = {
        {R"({"vendor":"x"})", "Invalid account vendor: x"},
        {R"({"vendor":"openai","method":"anthropic-api-key"})",
         "Invalid method \"anthropic-api-key\" for vendor \"openai\""},
        {R"({"vendor":"openai","method":"openai-api-key","label":"  "})", "Account label is required"},
        {R"({"vendor":"openai","method":"openai-api-key","label":"k"})",
         "A credential is required for method \"openai-api-key\""},
        {R"({"vendor":"openai","method":"openai-gateway","label":"g","secret":"s"})",
         "A base URL is required for a custom gateway"},
        {R"({"vendor":"openai","method":"chatgpt-oauth","label":"c","id":"../../x"})",
         "'../../x' is not a usable account id (1 to 64 letters, digits, '_' or '-')"},
        {R"({"vendor":"openai","method":"chatgpt-oauth","label":"c","id":"a/b"})",
         "'a/b' is not a usable account id (1 to 64 letters, digits, '_' or '-')"},
    };
    for (const auto& [args, error] : cases) EXPECT_EQ(upsert_error(dir, J(args)), error) << args;
    EXPECT_EQ(upsert_error(dir, Json("text")), "Invalid account vendor: ");
    std::string long_id(65, 'a');
    Json long_args = J(R"({"vendor":"openai","method":"chatgpt-oauth","label":"c"})");
    long_args["id"] = long_id;
    EXPECT_NE(upsert_error(dir, long_args), "<stored>");
    EXPECT_FALSE(fs::exists(accounts_path(dir.path())));
    EXPECT_FALSE(fs::exists(envstore_path(dir.path())));
}

TEST(Accounts, UpsertMergesKeepsOneDefaultPerVendorAndMovesTheChangedLast) {
    TempDir dir;
    auto a = upsert_ok(dir, R"({"vendor":"anthropic","method":"anthropic-api-key","label":" a ","secret":"sk-a",
                               "baseUrl":" http://h/x/ ","model":"m1","createdBy":"me"})");
    EXPECT_EQ(a.label, "a");
    EXPECT_EQ(a.base_url, "http://h/x/");
    EXPECT_EQ(a.is_default, true);  // the first of its vendor
    EXPECT_EQ(a.id.size(), 32u);
    auto o = upsert_ok(dir, R"({"vendor":"openai","method":"openai-api-key","label":"o","secret":"sk-o"})");
    EXPECT_EQ(o.is_default, true);
    auto b = upsert_ok(dir, R"({"vendor":"anthropic","method":"claude-oauth-token","label":"b","secret":"t",
                               "isDefault":true})");
    EXPECT_EQ(b.is_default, true);

    // An update without secret, baseUrl or model keeps them, and moves the account last.
    Json again = J(R"({"vendor":"anthropic","method":"anthropic-api-key","label":"a2","createdBy":"other",
                       "expiresAt":-5})");
    again["id"] = a.id;
    auto a2 = account_upsert(again, dir.path());
    ASSERT_TRUE(a2);
    EXPECT_EQ(a2->secret, "sk-a");
    EXPECT_EQ(a2->base_url, "http://h/x/");
    EXPECT_EQ(a2->model, "m1");
    EXPECT_EQ(a2->created_by, "me");
    EXPECT_EQ(a2->created_at, a.created_at);

    auto list = accounts_load(dir.path());
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 3u);
    EXPECT_EQ((*list)[0].id, o.id);
    EXPECT_EQ((*list)[1].id, b.id);
    EXPECT_EQ((*list)[2].id, a.id);
    EXPECT_EQ((*list)[0].is_default, true);   // the other vendor keeps its default
    EXPECT_EQ((*list)[1].is_default, true);
    EXPECT_EQ((*list)[2].is_default, false);
    // Four changes, four revisions; the secrets file is the owner's alone.
    EXPECT_EQ(envstore_load(dir.path()).revision, 4u);
    EXPECT_EQ(mode_of(accounts_path(dir.path())), 0600u);

    // An unknown id given by the caller is taken as it stands, even without a secret.
    auto c = upsert_ok(dir, R"({"id":"Given_id-1","vendor":"openai","method":"openai-api-key","label":"c"})");
    EXPECT_EQ(c.id, "Given_id-1");
    EXPECT_FALSE(c.secret);
}

TEST(Accounts, ADamagedFileStopsEveryWriterAndStaysAsItWas) {
    TempDir dir;
    const std::string torn = "{\"version\":1,\"accounts\":[{\"id\":\"x\",\"lab";
    write_file(accounts_path(dir.path()), torn);
    auto r = account_upsert(J(R"({"vendor":"openai","method":"chatgpt-oauth","label":"c"})"), dir.path());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message.find("refusing to treat it as an empty store") != std::string::npos)
        << r.error().message;
    EXPECT_EQ(read_file(accounts_path(dir.path())), torn);
    EXPECT_TRUE(accounts_load_or_empty(dir.path()).empty());
}

TEST(Accounts, PreviewsBaseUrlsAndTheAgentEnvironment) {
    EXPECT_EQ(secret_preview(""), std::nullopt);
    EXPECT_EQ(secret_preview("12345678"), "••••");
    EXPECT_EQ(secret_preview("123456789"), "1234…6789");
    EXPECT_EQ(secret_preview("äöüßabcdé€"), "äöüß…cdé€");

    const std::pair<const char*, const char*> bases[] = {
        {"  http://h/x//  ", "http://h/x"}, {"http://h/v1/", "!"}, {"http://h/v1beta", "http://h/v1beta"}, {"", ""}};
    for (const auto& [in, out] : bases) {
        auto r = base_url_normalize(in);
        EXPECT_EQ(r ? *r : std::string("!"), out) << in;
    }

    BackendAccount v{.id = "v", .label = "P", .vendor = "anthropic", .method = "vexil-proxy"};
    TempDir dir;
    auto no_url = account_agent_env(v, {{"VEXIL_TOKEN", "t"}}, dir.path());
    EXPECT_EQ(no_url.error().message,
              "vexil-proxy account has no URL (set TARNKIT_VEXIL_PROXY_URL or an account base URL)");
    auto no_token = account_agent_env(v, {{"TARNKIT_VEXIL_PROXY_URL", "http://p/"}, {"VEXIL_TOKEN", ""}}, dir.path());
    EXPECT_EQ(no_token.error().message, "vexil-proxy account requires VEXIL_TOKEN on the machine");
    auto ok = account_agent_env(v, {{"TARNKIT_VEXIL_PROXY_URL", "http://p/"}, {"VEXIL_TOKEN", "t"},
                                    {"FORCE_PROMPT_CACHING_5M", ""}},
                                dir.path());
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->description, "vexil proxy http://p (P)");
    EXPECT_EQ(ok->claude_env.back(), (AccountEnvPair{"ENABLE_PROMPT_CACHING_1H", std::nullopt}));

    BackendAccount c{.id = "../x", .label = "C", .vendor = "openai", .method = "chatgpt-oauth"};
    EXPECT_FALSE(account_agent_env(c, {}, dir.path()));  // a hand-edited id never names a path
    c.id = "abc";
    auto home = account_agent_env(c, {}, dir.path());
    ASSERT_TRUE(home);
    EXPECT_EQ(home->codex_env, (std::vector<std::pair<std::string, std::string>>{
                                   {"CODEX_HOME", (dir.path() / "codex-accounts" / "abc").string()}}));
    EXPECT_EQ(home->codex_home, (dir.path() / "codex-accounts" / "abc").string());

    // What a Codex agent runs on: a gateway's base and key, the account's model for every openai
    // method, nothing for an anthropic one.
    BackendAccount g{.id = "g", .label = "G", .vendor = "openai", .method = "openai-gateway", .secret = "sk-g",
                     .base_url = "https://gw.test/", .model = "gpt-5"};
    auto gw = account_agent_env(g, {}, dir.path());
    ASSERT_TRUE(gw && gw->codex_provider);
    EXPECT_EQ(gw->codex_provider->base_url, "https://gw.test");
    EXPECT_EQ(gw->codex_provider->api_key, "sk-g");
    EXPECT_EQ(gw->codex_provider->model, "gpt-5");
    EXPECT_FALSE(gw->codex_home);
    g.method = "openai-api-key";
    auto key = account_agent_env(g, {}, dir.path());
    ASSERT_TRUE(key && key->codex_provider);
    EXPECT_FALSE(key->codex_provider->base_url || key->codex_provider->api_key);
    EXPECT_EQ(key->codex_provider->model, "gpt-5");
    EXPECT_FALSE(ok->codex_provider);

    BackendAccount o{.id = "o", .label = "O", .vendor = "anthropic", .method = "anthropic-oauth",
                     .refresh_token = "r", .expires_at = 1'000'000};
    EXPECT_FALSE(account_token_due(o, 399'999, 600'000));
    EXPECT_TRUE(account_token_due(o, 400'000, 600'000));
    EXPECT_TRUE(account_token_due(o, 0, 2'000'000));
    o.expires_at.reset();
    EXPECT_TRUE(account_token_due(o, 0, 600'000));
    o.refresh_token.reset();
    EXPECT_FALSE(account_token_due(o, 0, 600'000));
}

TEST(EnvStoreWriter, ChangesAreAtomicOrderedAndRefuseATornFile) {
    TempDir dir;
    auto first = envstore_change(dir.path(), [](EnvStore& s) -> Result<void> {
        s.sessions["s2"].vars["B"] = "2";
        s.sessions["s1"].removed.insert("Z");
        s.machine.vars["b"] = "x";
        s.machine.vars["A"] = "y";
        return {};
    });
    ASSERT_TRUE(first);
    EXPECT_EQ(first->revision, 1u);
    const std::string text = read_file(envstore_path(dir.path()));
    EXPECT_EQ(text.back(), '\n');
    EXPECT_LT(text.find("\"A\""), text.find("\"b\""));
    EXPECT_LT(text.find("\"s1\""), text.find("\"s2\""));
    EXPECT_EQ(mode_of(envstore_path(dir.path())), 0600u);

    // A refused change writes nothing.
    auto refused = envstore_change(dir.path(), [](EnvStore&) -> Result<void> { return fail("no"); });
    EXPECT_EQ(refused.error().message, "no");
    EXPECT_EQ(read_file(envstore_path(dir.path())), text);

    // A torn file stops the writer and stays byte for byte; readers see the empty store.
    const std::string torn = text.substr(0, text.size() / 2);
    write_file(envstore_path(dir.path()), torn);
    auto stopped = envstore_change(dir.path(), [](EnvStore&) -> Result<void> { return {}; });
    ASSERT_FALSE(stopped);
    EXPECT_TRUE(stopped.error().message.find("refusing to treat it as an empty store") != std::string::npos);
    EXPECT_EQ(read_file(envstore_path(dir.path())), torn);
    EXPECT_EQ(envstore_load(dir.path()).revision, 0u);
}

TEST(EnvStoreWriter, ConcurrentWritersInThreadsAndProcessesLoseNoChange) {
    TempDir dir;
    // Processes, each with threads of its own (forked before any thread exists, so no child starts
    // with a lock some other thread held).
    constexpr int kProcs = 3, kThreads = 3, kEach = 20;
    auto texts = test::run_forked_together(kProcs, [&dir](int p) {
        std::atomic<int> failures{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&dir, &failures, p, t] {
                for (int i = 0; i < kEach; ++i) {
                    auto r = envstore_change(dir.path(), [=](EnvStore& s) -> Result<void> {
                        s.machine.vars[fmt::format("P{}_T{}_{}", p, t, i)] = "v";
                        return {};
                    });
                    if (!r) ++failures;
                }
            });
        for (auto& t : threads) t.join();
        return failures == 0 ? std::string("ok") : std::string("failed");
    });
    for (const auto& t : texts) EXPECT_EQ(t, "ok");
    auto store = envstore_load(dir.path());
    EXPECT_EQ(store.revision, uint64_t(kProcs * kThreads * kEach));
    EXPECT_EQ(store.machine.vars.size(), size_t(kProcs * kThreads * kEach));
}

TEST(Secrets, NamesAreCheckedBeforeTheyNameAFile) {
    TempDir dir;
    for (const char* bad : {"", "  ", "../x", "a/b", "a\\b", "..", ".", "...", "x..y"}) {
        auto r = secret_write(dir.path(), bad, "v");
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().message, fmt::format("'{}' is not a usable secret name", trim(bad)));
    }
    EXPECT_FALSE(fs::exists(secrets_dir(dir.path())));
    ASSERT_TRUE(secret_write(dir.path(), " prov ", " v "));
    EXPECT_EQ(read_file(secrets_dir(dir.path()) / "prov"), "v\n");
    EXPECT_EQ(mode_of(secrets_dir(dir.path()) / "prov"), 0600u);
    EXPECT_EQ(mode_of(secrets_dir(dir.path())), 0700u);
    EXPECT_EQ(secret_remove(dir.path(), "prov"), true);
    EXPECT_EQ(secret_remove(dir.path(), "prov"), false);
}

}  // namespace
}  // namespace tarn
