// The store of files a browser sends in place of a file dialog: names kept to one safe component,
// the cap of each use held whether or not the sender declares the size, private files, and nothing
// left behind by a refusal, an unfinished upload, a removal or an earlier run.
#include "shell/uploads.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "support/test_env.hpp"

namespace {

namespace fs = std::filesystem;
using qv::shell::Uploads;

std::size_t entries(const fs::path& dir) {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++n;
    return n;
}

mode_t mode_of(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
}

std::vector<Uploads::Use> uses() {
    return {{"audio", 10,
             [](const std::string&, std::uintmax_t size) { return "audio of " + std::to_string(size); }},
            {"document", 4, [](const std::string& name, std::uintmax_t) { return name + " is too big"; }}};
}

TEST(Uploads, KeepOnlyTheLastComponentOfTheBrowsersName) {
    const std::string long_stem(300, 'x');
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"standup.wav", "standup.wav"},
        {"../../etc/passwd", "passwd"},
        {"C:\\Users\\dana\\agenda.docx", "agenda.docx"},
        {"tab\tand\nnew line.md", "tabandnew line.md"},
        {"..", "upload"},
        {".", "upload"},
        {"", "upload"},
        {"folder/", "upload"},
    };
    for (const auto& [given, stored] : cases) EXPECT_EQ(Uploads::safe_file_name(given), stored) << given;
    const std::string cut = Uploads::safe_file_name(long_stem + ".flac");
    EXPECT_LE(cut.size(), 200u);
    EXPECT_TRUE(cut.ends_with("xx.flac")) << cut;
}

TEST(Uploads, HoldTheCapOfEachUseAndLeaveNothingOfARefusal) {
    const fs::path root = qv::test::make_temp_dir("uploads") / "uploads";
    Uploads uploads(root, uses());

    // Declared over the cap: refused before a file exists.
    auto declared = uploads.begin("document", "brief.pdf", 5);
    ASSERT_FALSE(declared);
    EXPECT_EQ(declared.error().kind, Uploads::Refusal::TooLarge);
    EXPECT_EQ(declared.error().message, "brief.pdf is too big");
    EXPECT_EQ(entries(root), 0u);

    // Undeclared and streamed past the cap: refused on the chunk that crosses it, file removed.
    auto streamed = uploads.begin("document", "brief.pdf", std::nullopt);
    ASSERT_TRUE(streamed);
    EXPECT_TRUE((*streamed)->write("abc"));
    auto over = (*streamed)->write("de");
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().kind, Uploads::Refusal::TooLarge);
    EXPECT_EQ(entries(root), 0u);

    // Exactly the cap is accepted; an unknown use is not.
    auto exact = uploads.begin("document", "notes.txt", 4);
    ASSERT_TRUE(exact);
    EXPECT_TRUE((*exact)->write("abcd"));
    EXPECT_TRUE((*exact)->finish());
    EXPECT_EQ(uploads.begin("script", "x.sh", 1).error().kind, Uploads::Refusal::UnknownUse);

    // An upload that never finishes (the connection dropped) leaves nothing.
    {
        auto dropped = uploads.begin("audio", "talk.wav", std::nullopt);
        ASSERT_TRUE(dropped);
        EXPECT_TRUE((*dropped)->write("12345"));
    }
    EXPECT_EQ(entries(root), 1u);  // only notes.txt
}

TEST(Uploads, StoreAPrivateFileUnderItsOwnNameUntilItIsRemoved) {
    const fs::path root = qv::test::make_temp_dir("uploads") / "uploads";
    fs::create_directories(root / "left-by-a-crash");
    std::ofstream(root / "left-by-a-crash" / "old.wav") << "old";
    auto uploads = std::make_unique<Uploads>(root, uses());
    EXPECT_EQ(entries(root), 0u);
    EXPECT_EQ(mode_of(root), 0700u);

    auto writer = uploads->begin("audio", "Stand-up 3.M4A", 9);
    ASSERT_TRUE(writer);
    ASSERT_TRUE((*writer)->write("0123"));
    ASSERT_TRUE((*writer)->write("45678"));
    auto done = (*writer)->finish();
    ASSERT_TRUE(done);
    EXPECT_EQ(done->name, "Stand-up 3.M4A");
    EXPECT_EQ(done->path.filename(), "Stand-up 3.M4A");
    EXPECT_EQ(mode_of(done->path), 0600u);
    EXPECT_EQ(mode_of(done->path.parent_path()), 0700u);
    std::ifstream in(done->path);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "012345678");

    EXPECT_EQ(uploads->find(done->id, "audio"), done->path);
    EXPECT_FALSE(uploads->find(done->id, "document"));  // one use's file is not another's
    EXPECT_FALSE(uploads->remove_file(root / "elsewhere.wav"));
    EXPECT_TRUE(uploads->remove_file(done->path));
    EXPECT_FALSE(fs::exists(done->path.parent_path()));
    EXPECT_FALSE(uploads->find(done->id, "audio"));
    EXPECT_FALSE(uploads->remove(done->id));

    // Whatever is still held goes with the store.
    auto kept = uploads->begin("document", "a.md", 1);
    ASSERT_TRUE(kept && (*kept)->write("x") && (*kept)->finish());
    uploads.reset();
    EXPECT_EQ(entries(root), 0u);
}

}  // namespace
