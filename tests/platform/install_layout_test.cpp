// Where the program finds its helpers and resources, from the folders around its executable: an
// installed copy under any prefix, a build tree, and the cases that look like one but are not.
#include "platform/install_layout.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "support/test_env.hpp"

namespace {

namespace fs = std::filesystem;
using qv::platform::install_layout;

struct Case {
    const char* what;
    std::vector<const char*> folders;  // made under a fresh root
    const char* executable;
    const char* helpers;
    const char* resources;  // "" for none
};

TEST(InstallLayout, FindsHelpersAndResourcesFromTheExecutable) {
    const Case cases[] = {
        {"installed under a prefix",
         {"opt/q/bin", "opt/q/lib/quorvantelix", "opt/q/share/quorvantelix"},
         "opt/q/bin/quorvantelix",
         "opt/q/lib/quorvantelix",
         "opt/q/share/quorvantelix"},
        {"a build tree with its own copy of the resources",
         {"build/share/quorvantelix", "build/glimvoran"},
         "build/quorvantelix",
         "build",
         "build/share/quorvantelix"},
        {"a build tree beside a share folder of another tree",
         {"src/build", "src/share/quorvantelix"},
         "src/build/quorvantelix",
         "src/build",
         ""},
        {"a bin folder without the private folder",
         {"usr/bin", "usr/share/quorvantelix"},
         "usr/bin/quorvantelix",
         "usr/bin",
         "usr/share/quorvantelix"},
        {"an installed copy whose resources are gone",
         {"usr/bin", "usr/lib/quorvantelix"},
         "usr/bin/quorvantelix",
         "usr/lib/quorvantelix",
         ""},
    };
    for (const auto& c : cases) {
        const fs::path root = qv::test::make_temp_dir("layout");
        for (const char* f : c.folders) fs::create_directories(root / f);
        const auto layout = install_layout(root / c.executable);
        EXPECT_EQ(layout.helper_dir, root / c.helpers) << c.what;
        if (*c.resources == '\0')
            EXPECT_FALSE(layout.resource_dir) << c.what << ": " << layout.resource_dir->string();
        else
            EXPECT_EQ(layout.resource_dir, root / c.resources) << c.what;
    }
}

}  // namespace
