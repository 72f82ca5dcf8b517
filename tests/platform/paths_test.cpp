/*
 * Checks which folders the program takes for its data, videos and runtime files, given the
 * environment variables and the user's user-dirs.dirs. The tests change the environment, files or
 * permissions between calls and expect the next call to see the change, so no answer may be
 * cached.
 */
#include "platform/paths.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "support/test_env.hpp"

using qv::test::test_home;

TEST(Paths, FollowTheXdgEnvironment) {
    EXPECT_EQ(*qv::platform::app_data_dir(), test_home() / ".local/share" / "com.morvek.quorvantelix-v2");
    EXPECT_EQ(*qv::platform::runtime_dir(), test_home() / "run");
    ::unsetenv("XDG_DATA_HOME");
    EXPECT_EQ(*qv::platform::user_data_dir(), test_home() / ".local" / "share");
}

TEST(Paths, VideosFolderComesFromUserDirsElseHome) {
    EXPECT_EQ(*qv::platform::videos_dir(), test_home() / "Videos");
    // The comment line must be skipped and $HOME expanded for the result to be Filme under the
    // test home.
    qv::test::write_file(test_home() / ".config" / "user-dirs.dirs",
                         "# comment\nXDG_VIDEOS_DIR=\"$HOME/Filme\"\n");
    EXPECT_EQ(*qv::platform::videos_dir(), test_home() / "Filme");
}

// Without XDG_RUNTIME_DIR the runtime files go to a folder of the user's own in the temporary folder,
// never to the shared folder itself; one that others may enter, or a link, is refused.
TEST(Paths, RuntimeFolderFallsBackToAPrivateFolderOfTheUser) {
    const auto shared = qv::test::make_temp_dir("tmp");
    ::chmod(shared.c_str(), 01777);
    ::setenv("TMPDIR", shared.c_str(), 1);
    ::unsetenv("XDG_RUNTIME_DIR");
    // The numeric user id keeps users of one shared folder apart: id 1000 gets quorvantelix-1000.
    const auto own = shared / ("quorvantelix-" + std::to_string(::getuid()));
    auto dir = qv::platform::runtime_dir();
    ASSERT_TRUE(dir) << dir.error();
    EXPECT_EQ(*dir, own);
    struct stat st {};
    // lstat describes the entry itself, so a link could not pass here for the folder it points to.
    ASSERT_EQ(::lstat(own.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(*qv::platform::runtime_dir(), own);  // found again as it is

    ::chmod(own.c_str(), 0777);
    auto open_to_others = qv::platform::runtime_dir();
    ASSERT_FALSE(open_to_others);
    EXPECT_NE(open_to_others.error().find("is not this user's own"), std::string::npos)
        << open_to_others.error();
    ::chmod(own.c_str(), 0750);
    // Access for the group alone is enough for a refusal, even without write permission.
    EXPECT_FALSE(qv::platform::runtime_dir());

    std::filesystem::remove(own);
    const auto elsewhere = qv::test::make_temp_dir("elsewhere");
    // The target is a real folder, so a check that followed the link would find a directory.
    std::filesystem::create_directory_symlink(elsewhere, own);
    EXPECT_FALSE(qv::platform::runtime_dir());
    std::filesystem::remove(own);
    qv::test::write_file(own, "not a folder");
    EXPECT_FALSE(qv::platform::runtime_dir());
    std::filesystem::remove(own);
    ::unsetenv("TMPDIR");
}
