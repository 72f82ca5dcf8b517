/*
 * Checks how a request becomes a served asset: the path is resolved to a table key, a content type
 * is chosen, and HTML pages get a policy with script hashes and fresh nonces. The fixture writes a
 * small export folder, builds it into a table in memory and sends requests through serve with one
 * fixed set of directives. The tests after the fixture's own call compose_policy, percent_decode
 * and request_path directly, so a failure there points at the helper and not at the lookup.
 */
#include "assets/serve.hpp"

#include <gtest/gtest.h>

#include "assets/memory_table.hpp"
#include "support/test_env.hpp"

namespace qv::assets {
namespace {

// There is no script-src here on purpose of the policy test: serve has to create that directive
// itself and put it after the configured ones.
const CspDirectives CONFIGURED = {
    {"default-src", {"'self'"}},
    {"connect-src", {"'self'", "http://localhost:11434"}},
    {"style-src", {"'self'", "'unsafe-inline'"}},
};

class ServeTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto dir = test::make_temp_dir("export");
        test::write_file(dir / "index.html", "<html><script>home()</script>home</html>");
        test::write_file(dir / "settings.html", "<html>settings</html>");
        test::write_file(dir / "settings.txt", "payload");
        test::write_file(dir / "people.html", "<html><script>a()</script><script>b()</script>people</html>");
        test::write_file(dir / "meeting-details.html", "<html>details</html>");
        test::write_file(dir / "404.html", "<style nonce=\"__QV_STYLE_NONCE__\">x</style>404");
        test::write_file(dir / "notes/action-items.html", "note");
        test::write_file(dir / "docs/index.html", "docs");
        test::write_file(dir / "_app/static/app.js", "app()");
        test::write_file(dir / "_app/static/app.css", "body{}");
        test::write_file(dir / "logo.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>");
        // Explicit lengths make the strings independent of a terminating zero; without the 4 given
        // for favicon.ico, its leading zero byte would leave an empty string.
        test::write_file(dir / "icon.png", std::string("\x89PNG\r\n\x1a\n", 8) + "rest");
        test::write_file(dir / "font.woff2", "wOF2rest");
        test::write_file(dir / "favicon.ico", std::string("\0\0\1\0", 4) + "ico");
        test::write_file(dir / "data.json", "{}");
        test::write_file(dir / "odd.bin", "???");
        auto built = build_table(dir, 1);
        // A failed build ends SetUp here, and GoogleTest then skips the test body, so no test
        // dereferences an unset table_.
        ASSERT_TRUE(built) << built.error();
        mem_ = std::make_unique<MemoryTable>(std::move(*built));
        table_ = std::make_unique<AssetTable>(mem_->data);
    }
    std::string key_of(std::string_view path) {
        auto served = serve(*table_, path, CONFIGURED);
        return served ? served->key : "<none>";
    }
    // The table reads views into mem_, so mem_ is declared first: members are destroyed in reverse
    // order, and table_ goes before the memory it refers to.
    std::unique_ptr<MemoryTable> mem_;
    std::unique_ptr<AssetTable> table_;
};

TEST_F(ServeTest, ResolvesRequestPathsToEntries) {
    const std::pair<const char*, const char*> cases[] = {
        {"/", "/index.html"},
        {"", "/index.html"},
        {"/settings", "/settings.html"},
        {"/settings/", "/settings.html"},
        {"/settings?tab=general", "/settings.html"},
        {"/settings.txt", "/settings.txt"},
        {"/people", "/people.html"},
        {"/meeting-details?id=meeting-1#top", "/meeting-details.html"},
        {"/notes/action-items", "/notes/action-items.html"},
        {"/notes/action%2Ditems", "/notes/action-items.html"},
        {"/docs", "/docs/index.html"},
        {"/404", "/404.html"},
        {"/404.html", "/404.html"},
        {"/library", "/index.html"},
        {"/%FF%FE", "/index.html"},
        {"/../../etc/passwd", "/index.html"},
    };
    // An exact file, the path with ".html" and the folder's index.html can all match; a path that
    // matches none, such as "/library", gets /index.html rather than an error. Query, fragment and
    // a trailing slash do not take part in the match.
    for (const auto& [path, key] : cases) EXPECT_EQ(key_of(path), key) << path;
}

TEST_F(ServeTest, NamesContentTypesByContentThenExtension) {
    const std::pair<const char*, const char*> cases[] = {
        {"/index.html", "text/html"},
        {"/_app/static/app.css", "text/css"},
        {"/_app/static/app.js", "text/javascript"},
        {"/logo.svg", "image/svg+xml"},
        {"/icon.png", "image/png"},
        {"/font.woff2", "font/woff2"},
        {"/favicon.ico", "image/vnd.microsoft.icon"},
        {"/settings.txt", "text/plain"},
        {"/data.json", "application/json"},
        {"/odd.bin", "text/html"},
    };
    // odd.bin shows the last resort: neither its bytes nor its extension name a type, and the
    // answer is text/html.
    for (const auto& [path, type] : cases) {
        auto served = serve(*table_, path, CONFIGURED);
        ASSERT_TRUE(served) << path;
        EXPECT_EQ(served->content_type, type) << path;
    }
}

TEST_F(ServeTest, ComposesThePolicyOfHtmlPagesOnly) {
    auto people = serve(*table_, "/people", CONFIGURED);
    ASSERT_TRUE(people);
    // The hash of app() comes first because it belongs to a script file shared by all pages; a()
    // and b() follow in the order they have on the page.
    EXPECT_EQ(*people->csp,
              "default-src 'self'; connect-src 'self' http://localhost:11434; style-src 'self' "
              "'unsafe-inline'; script-src 'self' " +
                  script_hash("app()") + " " + script_hash("a()") + " " + script_hash("b()"));
    auto sheet = serve(*table_, "/_app/static/app.css", CONFIGURED);
    ASSERT_TRUE(sheet);
    EXPECT_FALSE(sheet->csp);
}

TEST_F(ServeTest, GivesEachNotFoundPageLoadItsOwnStyleNonce) {
    auto first = serve(*table_, "/404.html", CONFIGURED);
    auto second = serve(*table_, "/404", CONFIGURED);
    ASSERT_TRUE(first && second);
    auto nonce_of = [](const ServedAsset& s) {
        // The searched text nonce=" is 7 characters long, so adding 7 lands on the first character
        // of the value, which runs up to the next quote.
        auto at = s.body.find("nonce=\"") + 7;
        return s.body.substr(at, s.body.find('"', at) - at);
    };
    std::string n1 = nonce_of(*first), n2 = nonce_of(*second);
    EXPECT_NE(n1, n2);
    EXPECT_EQ(n1.find_first_not_of("0123456789"), std::string::npos);
    // The nonce in the header must be the one written into the same body, or the browser would not
    // match the style element to it.
    EXPECT_NE(first->csp->find("style-src 'self' 'unsafe-inline' 'nonce-" + n1 + "'"), std::string::npos);
    EXPECT_NE(second->csp->find("'nonce-" + n2 + "'"), std::string::npos);
    EXPECT_EQ(first->body.find("__QV_STYLE_NONCE__"), std::string::npos);
}

TEST(ComposePolicy, CreatesScriptSrcAndAddsSelfOnlyOnce) {
    std::string page = "<script nonce=\"__QV_SCRIPT_NONCE__\"></script>";
    int n = 0;
    // The counting callback makes the nonce predictable. One placeholder takes one call, giving 1,
    // which goes into the policy ahead of the hashes and is also written into page in place.
    auto policy = compose_policy({{"script-src", {"'self'", "https://x"}}}, {"'sha256-h'"}, page,
                                 [&] { return std::to_string(++n); });
    EXPECT_EQ(policy, "script-src 'self' https://x 'nonce-1' 'sha256-h'");
    EXPECT_EQ(page, "<script nonce=\"1\"></script>");
    std::string plain = "<p></p>";
    // With no hashes and no placeholder there is nothing to admit, so no script-src is added.
    EXPECT_EQ(compose_policy({{"default-src", {"'self'"}}}, {}, plain), "default-src 'self'");
}

TEST(PercentDecode, ReplacesInvalidUtf8AndKeepsBrokenEscapes) {
    EXPECT_EQ(percent_decode("a%2Db%20c"), "a-b c");
    EXPECT_EQ(percent_decode("%C3%A9"), "é");
    EXPECT_EQ(percent_decode("%FF"), "\xEF\xBF\xBD");
    // 0xE9 opens a three-byte sequence, but x cannot continue it: only the broken byte becomes
    // U+FFFD, and x is kept.
    EXPECT_EQ(percent_decode("%E9x"), "\xEF\xBF\xBDx");
    EXPECT_EQ(percent_decode("100%"), "100%");
    EXPECT_EQ(percent_decode("%zz"), "%zz");
}

TEST(RequestPath, TakesThePathBelowTheOriginWithoutQueryOrFragment) {
    EXPECT_EQ(request_path("quorvantelix://localhost/settings?tab=general#x", "quorvantelix://localhost"),
              "/settings");
    // An address under another origin gives an empty string. Passed on to serve, that would be
    // answered with /index.html, as the path cases above show.
    EXPECT_EQ(request_path("https://elsewhere.example/settings", "quorvantelix://localhost"), "");
}

}  // namespace
}  // namespace qv::assets
