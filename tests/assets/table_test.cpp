/*
 * Follows assets from a folder through build_table and MemoryTable into an AssetTable, and checks
 * that content, keys and script hashes come out as they went in. Hash lists have a fixed layout
 * that several tests rely on: the hashes of shared script files first, then those of the page's
 * own inline scripts in document order. The last two tests read the table compiled into the
 * program, so their result depends on the assets it was built with.
 */
#include "assets/table.hpp"

#include <gtest/gtest.h>

#include "assets/builder.hpp"
#include "assets/memory_table.hpp"
#include "support/test_env.hpp"

namespace qv::assets {
namespace {

TEST(ScriptHash, IsTheBase64Sha256SourceExpression) {
    EXPECT_EQ(script_hash("alert(1)"), "'sha256-bhHHL3z2vDgxUt0W3dWQOrprscmda2Y5pLsLg4GF+pI='");
    // A SHA-256 digest has 32 bytes, which is 44 characters in base64; the opening 'sha256- adds 8
    // and the closing quote 1, giving 53.
    EXPECT_EQ(script_hash("").size(), 53u);
    EXPECT_EQ(base64("f"), "Zg==");
    EXPECT_EQ(base64("fo"), "Zm8=");
    EXPECT_EQ(base64("foo"), "Zm9v");
}

TEST(InlineScripts, TakesTheExactTextOfScriptsWithoutSrcInDocumentOrder) {
    const std::string html =
        "<html><head><script src=\"/a.js\"></script><SCRIPT>first()</SCRIPT>"
        "<script type=\"module\" data-x='a>b'> second ( ) </script><scripts>no</scripts>"
        "<script async src=/b.js></script><script>é</script></head></html>";
    // Tag names match in either case, a > inside a quoted attribute does not end the tag, and
    // <scripts> is another element. Spaces are kept because the hash covers the exact text.
    EXPECT_EQ(inline_scripts(html), (std::vector<std::string>{"first()", " second ( ) ", "é"}));
}

TEST(AssetTable, RoundTripsEveryFileAndListsItsHashes) {
    auto dir = test::make_temp_dir("export");
    std::string big(300000, '\0');
    // The pattern repeats every 251 bytes and runs through the values 0 to 250, so it holds zero
    // and non-ASCII bytes yet compresses well enough for the size comparison below.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) % 251);
    test::write_file(dir / "index.html",
                     "<html><script>alert(1)</script><script src=\"/app.js\"></script></html>");
    test::write_file(dir / "notes/action-items.html", "<p>no scripts</p>");
    test::write_file(dir / "_app/static/app.js", "console.log(1)");
    test::write_file(dir / "_app/static/big.bin", big);
    test::write_file(dir / "empty.txt", "");

    auto built = build_table(dir, 5);
    ASSERT_TRUE(built) << built.error();
    MemoryTable mem(std::move(*built));
    // The table reads views into mem, which therefore has to live at least as long as the table.
    AssetTable table(mem.data);

    EXPECT_EQ(table.get("/_app/static/big.bin"), big);
    EXPECT_EQ(table.get("/empty.txt"), "");
    EXPECT_EQ(table.get("/notes/action-items.html"), "<p>no scripts</p>");
    EXPECT_FALSE(table.get("/missing.html"));
    EXPECT_FALSE(table.get("index.html"));  // keys always begin with "/"
    EXPECT_LT(table.compressed_bytes(), table.uncompressed_bytes());

    const std::string app_hash = script_hash("console.log(1)");
    // The script with a src adds no inline hash to the page; its file is covered by app_hash,
    // which stands first in the list.
    EXPECT_EQ(table.script_hashes("/index.html"),
              (std::vector<std::string>{app_hash, "'sha256-bhHHL3z2vDgxUt0W3dWQOrprscmda2Y5pLsLg4GF+pI='"}));
    EXPECT_EQ(table.script_hashes("/notes/action-items.html"), std::vector<std::string>{app_hash});
    // A key that has no page hashes of its own still gets the shared ones.
    EXPECT_EQ(table.script_hashes("/_app/static/app.js"), std::vector<std::string>{app_hash});

    auto entries = table.entries();
    ASSERT_EQ(entries.size(), 5u);
    // In byte order the underscore comes before lowercase letters, so the keys under /_app precede
    // /empty.txt and /index.html.
    EXPECT_EQ(entries.front().first, "/_app/static/app.js");
    EXPECT_EQ(brotli_decompress(entries.front().second), "console.log(1)");
}

TEST(AssetTable, AnEntryThatDoesNotDecodeIsAbsent) {
    auto dir = test::make_temp_dir("export");
    test::write_file(dir / "index.html", std::string(5000, 'x'));
    auto built = build_table(dir, 5);
    ASSERT_TRUE(built);
    // The cut has to come before MemoryTable is built, because its constructor copies the
    // compressed bytes and records their length. The shortened entry is then well placed in the
    // blob but ends in the middle of its stream, and get must give nothing rather than a partial
    // page.
    built->entries[0].compressed.resize(built->entries[0].compressed.size() / 2);  // truncated stream
    MemoryTable mem(std::move(*built));
    EXPECT_FALSE(AssetTable(mem.data).get("/index.html"));
    EXPECT_FALSE(brotli_decompress("not brotli at all"));
}

TEST(AssetTable, BuildingFromAnEmptyOrMissingFolderFails) {
    EXPECT_FALSE(build_table(test::make_temp_dir("empty")));
    EXPECT_FALSE(build_table(test::test_home() / "no-such-folder"));
}

// The table compiled into the program holds the export of every route, and each page's inline
// scripts are exactly the ones its hash list admits.
TEST(EmbeddedTable, HoldsEveryRouteWithMatchingInlineScriptHashes) {
    const AssetTable& table = embedded_table();
    for (const char* key : {"/index.html", "/settings.html", "/people.html", "/meeting-details.html",
                            "/404.html", "/notes/team-sync-dec-26.html", "/notes/product-review.html",
                            "/notes/action-items.html", "/notes/project-ideas.html", "/favicon.ico"}) {
        auto page = table.get(key);
        ASSERT_TRUE(page) << key;
        // For the icon only its presence is checked, since it has no scripts to compare.
        if (!std::string_view(key).ends_with(".html")) continue;
        std::vector<std::string> expected;
        std::size_t globals = 0;
        for (auto [k, bytes] : table.entries())
            if (is_page_script(k)) ++globals;
        auto hashes = table.script_hashes(key);
        // Stops the test before the iterator below would be moved past the end of a list that is
        // too short.
        ASSERT_GE(hashes.size(), globals);
        for (const auto& s : inline_scripts(*page)) expected.push_back(script_hash(s));
        // Without this, a page with no inline scripts and no hashes of its own would pass by
        // comparing two empty lists.
        EXPECT_FALSE(expected.empty()) << key;
        EXPECT_EQ(std::vector<std::string>(hashes.begin() + static_cast<long>(globals), hashes.end()),
                  expected)
            << key;
    }
}

// The report editor's Inter font ships in the table: a woff2 and a woff file for each weight from
// 100 to 900, so the editor never falls back to the system's fonts.
TEST(EmbeddedTable, HoldsTheEditorsInterFontInEveryWeight) {
    const AssetTable& table = embedded_table();
    for (int weight = 100; weight <= 900; weight += 100) {
        for (const char* format : {".woff2", ".woff"}) {
            // The package names weight 400 "regular".
            const std::string stem =
                "inter-v12-latin-" + (weight == 400 ? std::string("regular") : std::to_string(weight)) + "-";
            bool found = false;
            for (auto [key, compressed] : table.entries()) {
                const std::string_view k(key);
                // The stem may stand anywhere in the key and the ending is tested separately, so
                // the characters between them may vary. ".woff" does not match a .woff2 file,
                // because the key has to end with it.
                if (k.find(stem) == std::string_view::npos || !k.ends_with(format)) continue;
                const std::string_view magic = std::string_view(format) == ".woff2" ? "wOF2" : "wOFF";
                const auto bytes = table.get(k);
                ASSERT_TRUE(bytes) << k;
                EXPECT_TRUE(std::string_view(*bytes).starts_with(magic)) << k;
                found = true;
            }
            // Needed because the loop above checks nothing when no key matches.
            EXPECT_TRUE(found) << "no " << format << " file of weight " << weight;
        }
    }
}

}  // namespace
}  // namespace qv::assets
