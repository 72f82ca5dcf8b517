// Request resolution, content types and the served policy of the embedded pages; the asset scope.
#include "shell/assets.hpp"

#include <gtest/gtest.h>

#include "shell/app.hpp"
#include "support/range_cases.hpp"
#include "support/test_env.hpp"

namespace {

using qv::shell::CspDirectives;

// Builds the pages the tests request. The hashes in the second argument and those listed for
// /settings.html both end up in that page's script-src, in this order. /settings.html and
// /settings.txt share a stem, so a request for /settings has to pick the page.
std::unique_ptr<qv::shell::AssetSource> table() {
    return qv::shell::memory_assets(
        {
            {"/index.html", "<html>home</html>"},
            {"/settings.html", "<html>settings</html>"},
            {"/settings.txt", "payload"},
            {"/notes/team-sync.html", "<html>note</html>"},
            {"/docs/index.html", "<html>docs</html>"},
            {"/404.html", "<style nonce=\"__QV_STYLE_NONCE__\"></style>"},
            {"/logo.svg", "<svg/>"},
            {"/img.png", std::string("\x89PNG\r\n\x1a\n....", 12)},
            {"/app.js", "console.log(1)"},
        },
        {"'sha256-g1'", "'sha256-g2'"}, {{"/settings.html", {"'sha256-p1'"}}});
}

// Has no script-src on purpose of the comparison below: the served policy gains one at its end,
// made of 'self' and the hashes.
const CspDirectives CSP = {{"default-src", {"'self'"}}, {"style-src", {"'self'", "'unsafe-inline'"}}};

TEST(ServeAsset, ResolvesRequestPathsWithFallbacks) {
    auto assets = table();
    // The rows cover the steps of the lookup. The query and fragment are cut off, %2D is decoded
    // to a hyphen, and a trailing slash is ignored. /settings finds its .html file, /docs finds
    // the index.html below it, and /library, which matches nothing, falls back to the home page.
    const std::pair<const char*, const char*> cases[] = {
        {"/", "/index.html"},
        {"", "/index.html"},
        {"/settings", "/settings.html"},
        {"/settings/", "/settings.html"},
        {"/settings?tab=models#x", "/settings.html"},
        {"/settings.txt", "/settings.txt"},
        {"/notes/team%2Dsync", "/notes/team-sync.html"},
        {"/docs", "/docs/index.html"},
        {"/library", "/index.html"},
        {"/404", "/404.html"},
    };
    for (const auto& [path, key] : cases) {
        auto served = qv::shell::serve_asset(*assets, path, CSP);
        ASSERT_TRUE(served) << path;
        EXPECT_EQ(served->key, key) << path;
    }
    // The fallback needs an entry too: with an empty table even "/" yields no asset.
    auto empty = qv::shell::memory_assets({});
    EXPECT_FALSE(qv::shell::serve_asset(*empty, "/", CSP));
}

TEST(ServeAsset, ContentTypesAndPolicyOnlyOnPages) {
    auto assets = table();
    const std::pair<const char*, const char*> types[] = {{"/", "text/html"},
                                                         {"/settings.txt", "text/plain"},
                                                         {"/logo.svg", "image/svg+xml"},
                                                         {"/img.png", "image/png"},
                                                         {"/app.js", "text/javascript"}};
    for (const auto& [path, type] : types) {
        auto served = qv::shell::serve_asset(*assets, path, CSP);
        ASSERT_TRUE(served) << path;
        EXPECT_EQ(served->mime_type, type) << path;
        // The resolved key decides, not the requested path: "/" has no extension but resolves to
        // /index.html and so carries a policy.
        EXPECT_EQ(served->csp.has_value(), served->key.ends_with(".html")) << path;
    }
    auto settings = qv::shell::serve_asset(*assets, "/settings", CSP);
    EXPECT_EQ(
        *settings->csp,
        "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self' 'sha256-g1' 'sha256-g2' "
        "'sha256-p1'");
}

TEST(ServeAsset, StyleNoncesAreFreshPerResponseAndMatchThePage) {
    auto assets = table();
    auto a = qv::shell::serve_asset(*assets, "/404.html", CSP);
    auto b = qv::shell::serve_asset(*assets, "/404.html", CSP);
    ASSERT_TRUE(a && b);
    // Takes the text between the quotes: the 7 skips the characters of nonce=" and the search for
    // the closing quote starts there.
    auto nonce_of = [](const qv::shell::ServedAsset& s) {
        auto start = s.body.find("nonce=\"") + 7;
        return s.body.substr(start, s.body.find('"', start) - start);
    };
    EXPECT_NE(nonce_of(*a), nonce_of(*b));
    // The policy must name the nonce written into the same body. Browsers that support nonces
    // ignore 'unsafe-inline' once one is listed, so a style with a different value would not be
    // applied.
    EXPECT_NE(a->csp->find("style-src 'self' 'unsafe-inline' 'nonce-" + nonce_of(*a) + "'"),
              std::string::npos)
        << *a->csp;
}

TEST(AssetScope, AdmitsFilesBelowPatternsAndGrantedFilesOnly) {
    qv::shell::AssetScope scope;
    scope.allow_pattern("/data/app/**");
    scope.allow_file("/music/meeting/audio.mp4");
    // The rows mark the borders of a grant. The pattern reaches nested folders but not
    // /data/application, which only shares leading letters, nor a path that climbs out through
    // "..". Granting one file does not open its neighbours, and a relative path is refused.
    const std::pair<const char*, bool> cases[] = {
        {"/data/app/x.json", true},         {"/data/app/a/b/c.wav", true},
        {"/data/application/x", false},     {"/data/app/../secret", false},
        {"/music/meeting/audio.mp4", true}, {"/music/meeting/other.mp4", false},
        {"data/app/x.json", false},
    };
    for (const auto& [path, allowed] : cases) EXPECT_EQ(scope.is_allowed(path), allowed) << path;
}

}  // namespace

// The window's asset scheme for a local file: whole, and by the ranges every file server answers alike.
TEST(LocalFileResponse, AnswersRangesWithOnlyTheirBytes) {
    const auto dir = qv::test::make_temp_dir("asset-range");
    std::string bytes;
    // The pattern repeats after 251 bytes, not 256, so a slice taken from a wrong offset shows:
    // byte 256 holds 5, not 0.
    for (int i = 0; i < 1000; ++i) bytes.push_back(static_cast<char>(i % 251));
    qv::test::write_file(dir / "audio.mp4", bytes);

    struct Case {
        std::optional<std::string_view> range;
        int status;
        std::size_t offset, length;
        std::string content_range;
    };
    // The first case asks for no range and expects status 200 with all 1000 bytes; the shared
    // range cases follow.
    std::vector<Case> cases = {{std::nullopt, 200, 0, 1000, ""}};
    for (const auto& c : qv::test::range_cases())
        cases.push_back({c.range, c.status, c.offset, c.length, c.content_range});
    for (const auto& c : cases) {
        auto r = qv::shell::local_file_response(dir / "audio.mp4", c.range);
        ASSERT_TRUE(r) << r.error();
        const std::string label(c.range.value_or("none"));
        EXPECT_EQ(r->status, c.status) << label;
        EXPECT_EQ(r->type, "audio/mp4") << label;
        EXPECT_EQ(r->body, bytes.substr(c.offset, c.length)) << label;
        // Stays empty when the response has no such header, which is what the whole-file case
        // expects.
        std::string content_range;
        for (const auto& [k, v] : r->headers)
            if (k == "Content-Range") content_range = v;
        EXPECT_EQ(content_range, c.content_range) << label;
    }
    // A file that cannot be found is reported as an error result, not as a response with a status.
    EXPECT_FALSE(qv::shell::local_file_response(dir / "missing.mp4", std::nullopt));
}
