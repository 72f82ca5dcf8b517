#include "util/fs.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/test_env.hpp"

namespace fs = std::filesystem;
using qv::test::make_temp_dir;
using qv::test::read_file;

TEST(AtomicWrite, ReplacesContentAndLeavesNoTemporaryFile) {
    auto dir = make_temp_dir("aw");
    auto target = dir / "settings.json";
    ASSERT_TRUE(qv::fsx::atomic_write(target, "first version, longer"));
    ::chmod(target.c_str(), 0600);
    auto r = qv::fsx::atomic_write(target, "second");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(read_file(target), "second");
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "an existing file keeps its permissions";

    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"settings.json"});
}

TEST(AtomicWrite, FailsWithoutTouchingTheTarget) {
    auto dir = make_temp_dir("aw");
    // A folder in the way of the target: the rename fails, nothing is left behind.
    fs::create_directory(dir / "taken");
    qv::test::write_file(dir / "taken" / "inside", "x");
    auto r = qv::fsx::atomic_write(dir / "taken", "data");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("cannot replace"), std::string::npos) << r.error();
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"taken"});

    EXPECT_FALSE(qv::fsx::atomic_write(dir / "missing-folder" / "f", "data"));
}

TEST(ResolveWithin, KeepsPathsInsideTheRoot) {
    auto root = make_temp_dir("root");
    auto outside = make_temp_dir("outside");
    fs::create_directories(root / "a" / "b");
    fs::create_directory_symlink(outside, root / "escape");
    fs::create_directory_symlink(root / "a", root / "inner");
    fs::create_symlink("../../..", root / "a" / "up");
    const fs::path real_root = fs::canonical(root);

    struct Case {
        const char* path;
        bool inside;
        const char* resolved;  // relative to the root, when inside
    } cases[] = {
        {"a/b", true, "a/b"},
        {"a/b/../b/new.txt", true, "a/b/new.txt"},
        {"not/yet/there.txt", true, "not/yet/there.txt"},
        {"inner/b", true, "a/b"},
        {".", true, ""},
        {"..", false, nullptr},
        {"a/../../x", false, nullptr},
        {"not/yet/../../../x", false, nullptr},
        {"escape", false, nullptr},
        {"escape/new.txt", false, nullptr},
        {"a/up/x", false, nullptr},
        {"/etc/passwd", false, nullptr},
    };
    for (const auto& c : cases) {
        auto r = qv::fsx::resolve_within(root, c.path);
        EXPECT_EQ(r.has_value(), c.inside) << c.path;
        if (r && c.inside) {
            EXPECT_EQ(*r, *c.resolved ? real_root / c.resolved : real_root) << c.path;
        }
    }
    // An absolute path inside the root is fine; a sibling whose name starts with the root's is not.
    EXPECT_TRUE(qv::fsx::resolve_within(root, real_root / "a"));
    fs::create_directory(real_root.string() + "-sibling");
    EXPECT_FALSE(qv::fsx::resolve_within(root, real_root.string() + "-sibling/x"));
    EXPECT_EQ(qv::fsx::resolve_within(root, "..").error(), "`..` is outside `" + root.string() + "`");
}

TEST(PathText, RefusesNulAndEveryOtherControlCharacterAndNamesWhatHeldIt) {
    using namespace std::string_literals;
    const std::vector<std::pair<std::string, std::string>> refused = {
        {"morquel_tavrine.sqlite\0.json"s, "U+0000"},
        {"\0"s, "U+0000"},
        {"line\nbreak.wav", "U+000A"},
        {"tab\t.json", "U+0009"},
        {"unit\x1fseparator", "U+001F"},
        {"del\x7f", "U+007F"},
        {"c1 \xc2\x80 first", "U+0080"},
        {"next line \xc2\x85", "U+0085"},
        {"c1 \xc2\x9f last", "U+009F"},
    };
    for (const auto& [text, code] : refused) {
        auto checked = qv::fsx::check_path_text("`filePath`", text);
        ASSERT_FALSE(checked) << code;
        EXPECT_EQ(checked.error(),
                  "`filePath` holds a control character (" + code + "), which no file name may hold");
    }
    // Spaces, punctuation and letters of every script stay, as do the characters right after C1
    // (U+00A0, no-break space) and a byte that only continues a longer character.
    for (const std::string text : {"", "Weekly sync 2026-12-17.wav", "réunion été", "会议记录.json",
                                   "\xc2\xa0", "\xe2\x80\x85", "~/Music/a b/c.flac", "../x"})
        EXPECT_TRUE(qv::fsx::check_path_text("the text", text)) << text;
}
