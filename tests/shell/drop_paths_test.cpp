// Dropped URI lists become local paths for the page.
#include <gtest/gtest.h>

#include "shell/drop_paths.hpp"

namespace {

using qv::shell::drop_paths_from_uri_list;
using Paths = std::vector<std::string>;

// A file URI counts as local when its host is empty or localhost, whatever the case of its scheme.
// Comment lines, other schemes and other hosts drop out without spoiling the rest of the list.
TEST(DropPaths, DecodesLocalFilesAndLeavesOthersOut) {
    struct Case {
        const char* list;
        // Expected in list order as decoded bytes: %23 becomes # and %C3%BC the two bytes c3 bc.
        Paths paths;
    } cases[] = {
        {"file:///home/ana/Aufnahme%20M%C3%BCller%20%E4%BC%9A%E8%AE%AE.wav\r\n",
         {"/home/ana/Aufnahme M\xc3\xbcller \xe4\xbc\x9a\xe8\xae\xae.wav"}},
        {"# dragged from the file manager\r\nfile:///a/one.mp3\r\nfile://localhost/b/two%23.flac\r\nfile:///c/\r\n",
         {"/a/one.mp3", "/b/two#.flac", "/c/"}},
        {"https://example.test/x.wav\r\nsmb://server/share/y.wav\r\nfile://otherhost/z.wav\r\nFILE:///up/case.ogg\n",
         {"/up/case.ogg"}},
        {"", {}},
        {"not a uri at all", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(drop_paths_from_uri_list(c.list), c.paths) << c.list;
}

}  // namespace
