#include "platform/paths.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "support/test_env.hpp"

using qv::test::test_home;

TEST(Paths, FollowTheXdgEnvironment) {
    EXPECT_EQ(*qv::platform::app_data_dir(), test_home() / ".local/share" / "com.morvek.quorvantelix-v2");
    EXPECT_EQ(qv::platform::runtime_dir(), test_home() / "run");
    ::unsetenv("XDG_DATA_HOME");
    EXPECT_EQ(*qv::platform::user_data_dir(), test_home() / ".local" / "share");
}

TEST(Paths, VideosFolderComesFromUserDirsElseHome) {
    EXPECT_EQ(*qv::platform::videos_dir(), test_home() / "Videos");
    qv::test::write_file(test_home() / ".config" / "user-dirs.dirs",
                         "# comment\nXDG_VIDEOS_DIR=\"$HOME/Filme\"\n");
    EXPECT_EQ(*qv::platform::videos_dir(), test_home() / "Filme");
}
