#include "util/fs.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/test_env.hpp"
#include "util/private_folder.hpp"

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

namespace {

mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

// Sets the process's file-creation mask for one scope, as a user's login would.
class UserMask {
public:
    explicit UserMask(mode_t mask) : before_(::umask(mask)) {}
    ~UserMask() { ::umask(before_); }

private:
    mode_t before_;
};

}  // namespace

// The program's folders and files are private whatever the user's mask; the user's own places get
// what the mask gives.
class PrivateModes : public ::testing::TestWithParam<mode_t> {};

TEST_P(PrivateModes, FoldersAndFilesOfTheProgramAreTheOwnersAlone) {
    const UserMask mask(GetParam());
    const mode_t user_folder = 0777 & ~GetParam(), user_file = 0666 & ~GetParam();
    const auto dir = make_temp_dir("modes");

    // New: the folder and the parents it makes are private; an existing one is tightened.
    ASSERT_TRUE(qv::fsx::make_private_folder(dir / "data" / "models"));
    EXPECT_EQ(mode_of(dir / "data"), 0700u);
    EXPECT_EQ(mode_of(dir / "data" / "models"), 0700u);
    fs::create_directory(dir / "old");
    ::chmod((dir / "old").c_str(), 0755);
    ASSERT_TRUE(qv::fsx::make_private_folder(dir / "old"));
    EXPECT_EQ(mode_of(dir / "old"), 0700u);

    // A folder made for meetings under the desktop's folders: it is private, the desktop's
    // folders it had to make get the user's mode, and one that exists (the user's) keeps its mode.
    ASSERT_TRUE(qv::fsx::create_private_folder(dir / "Videos" / "recordings"));
    EXPECT_EQ(mode_of(dir / "Videos"), user_folder);
    EXPECT_EQ(mode_of(dir / "Videos" / "recordings"), 0700u);
    ::chmod((dir / "Videos" / "recordings").c_str(), 0750);
    ASSERT_TRUE(qv::fsx::create_private_folder(dir / "Videos" / "recordings"));
    EXPECT_EQ(mode_of(dir / "Videos" / "recordings"), 0750u);

    // The user's own place: the user's modes, for the folders and a new file.
    ASSERT_TRUE(qv::fsx::make_user_folders(dir / "exports" / "march"));
    EXPECT_EQ(mode_of(dir / "exports"), user_folder);
    EXPECT_EQ(mode_of(dir / "exports" / "march"), user_folder);
    ASSERT_TRUE(qv::fsx::atomic_write(dir / "exports" / "march" / "notes.txt", "notes"));
    EXPECT_EQ(mode_of(dir / "exports" / "march" / "notes.txt"), user_file);

    // Files: new and rewritten ones are 0600, one written before included.
    ASSERT_TRUE(qv::fsx::atomic_write(dir / "settings.json", "{}", qv::fsx::PRIVATE_FILE_MODE));
    EXPECT_EQ(mode_of(dir / "settings.json"), 0600u);
    qv::test::write_file(dir / "log", "old lines\n");
    ::chmod((dir / "log").c_str(), 0644);
    const int fd = qv::fsx::open_private_file(dir / "log", O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    ::close(fd);
    EXPECT_EQ(mode_of(dir / "log"), 0600u);
    EXPECT_EQ(read_file(dir / "log"), "old lines\n");
    const int created = qv::fsx::open_private_file(dir / "new.part", O_WRONLY | O_TRUNC);
    ASSERT_GE(created, 0);
    ::close(created);
    EXPECT_EQ(mode_of(dir / "new.part"), 0600u);

    // A file in the way of a folder is an error, not a folder.
    qv::test::write_file(dir / "taken", "x");
    auto blocked = qv::fsx::make_private_folder(dir / "taken" / "sub");
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error(), std::errc::not_a_directory);
}

INSTANTIATE_TEST_SUITE_P(UserMasks, PrivateModes, ::testing::Values(mode_t{022}, mode_t{002}));

TEST(PrivateModes, TightenTreeTakesOthersAwayAndFollowsNoLink) {
    const UserMask mask(022);
    const auto dir = make_temp_dir("tighten");
    const fs::path meeting = dir / "meeting";
    fs::create_directories(meeting / ".checkpoints");
    qv::test::write_file(meeting / "audio.mp4", "a");
    qv::test::write_file(meeting / ".checkpoints" / "audio_chunk_000.mp4", "c");
    qv::test::write_file(meeting / "owner-only", "o");
    ::chmod((meeting / "owner-only").c_str(), 0400);
    qv::test::write_file(dir / "elsewhere", "e");
    fs::create_symlink(dir / "elsewhere", meeting / "link");
    for (const auto& p : {meeting, meeting / ".checkpoints"}) ::chmod(p.c_str(), 0755);
    for (const auto& p :
         {meeting / "audio.mp4", meeting / ".checkpoints" / "audio_chunk_000.mp4", dir / "elsewhere"})
        ::chmod(p.c_str(), 0664);

    qv::fsx::tighten_tree(meeting);
    EXPECT_EQ(mode_of(meeting), 0700u);
    EXPECT_EQ(mode_of(meeting / ".checkpoints"), 0700u);
    EXPECT_EQ(mode_of(meeting / "audio.mp4"), 0600u);
    EXPECT_EQ(mode_of(meeting / ".checkpoints" / "audio_chunk_000.mp4"), 0600u);
    EXPECT_EQ(mode_of(meeting / "owner-only"), 0400u) << "only ever tightened, never loosened";
    EXPECT_EQ(mode_of(dir / "elsewhere"), 0664u) << "a link is not followed";
    EXPECT_EQ(read_file(meeting / "audio.mp4"), "a");
}

TEST(PrivateModes, TheProgramsMaskIsPrivateAndTheUsersIsRemembered) {
    const UserMask mask(002);
    // In a child: the mask is the process's own.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        qv::fsx::restrict_umask();
        const mode_t now = ::umask(077);
        ::_exit(now == 077 && qv::fsx::user_umask() == 002 && qv::fsx::user_file_mode() == 0664 &&
                        qv::fsx::user_folder_mode() == 0775
                    ? 0
                    : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // Without the program's start, the process's own mask is the user's.
    EXPECT_EQ(qv::fsx::user_umask(), 002u);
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
