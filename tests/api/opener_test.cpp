// Opening a meeting's folder and outside links, with a fake `xdg-open` first on PATH that records
// its arguments and the exit status it answers with.
#include "api/opener.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "data_commands_fixture.hpp"

namespace fs = std::filesystem;

namespace {

using qv::Json;

// Runs the folder and link commands against a generated shell script named `xdg-open`, which is
// found because its folder comes first on PATH. The script appends its arguments and exit status
// to a record file, and `runs` waits for the started openers to end before reading it, so a test
// can compare exactly what was launched. PATH belongs to the whole process, so it is put back
// after each test. The last test uses an Opener without the fixture, to see what becomes of a
// running child once its owner is gone.
struct OpenCommands : qv::test::DataCommands {
    void SetUp() override {
        DataCommands::SetUp();
        // Copied into a string before PATH is changed, since the pointer from getenv may not stay
        // valid after setenv.
        old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
        ::setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
        fake_opener(0);
    }
    void TearDown() override { ::setenv("PATH", old_path.c_str(), 1); }

    // One line per run: the argument count, each argument after a tab, and the exit status. With
    // `hold`, it first notes its pid and stays until the file `release` appears.
    void fake_opener(int status, bool hold = false) {
        // Calling this again replaces the script but not the record, so lines from earlier runs
        // stay in the file.
        std::string script = "#!/bin/sh\n";
        if (hold)
            script += "echo $$ > '" + (work / "pid").string() + "'\nwhile [ ! -e '" +
                      (work / "release").string() + "' ]; do sleep 0.05; done\n";
        // The shell's printf turns \t into a tab and prints each argument through %s unchanged.
        // One argument "u" with status 0 gives the line "1", tab, "u", tab, "exit=0".
        script += "{ printf '%s' \"$#\"; for a in \"$@\"; do printf '\\t%s' \"$a\"; done; printf '\\texit=" +
                  std::to_string(status) + "\\n'; } >> '" + record.string() + "'\nexit " +
                  std::to_string(status) + "\n";
        qv::test::write_file(bin / "xdg-open", script);
        // Without the execute bit the search along PATH would pass over this file and might reach
        // a real `xdg-open`.
        fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    }
    // What the opener was started with, once every one started has ended.
    std::string runs() {
        // A command may answer while its opener is still running, so reading the record without
        // this wait could miss a line.
        EXPECT_TRUE(services->opener->wait_idle(std::chrono::seconds(20)));
        return qv::test::read_file(record);
    }
    // A meeting row naming `folder` as it stands, as an older version may have stored it: the save
    // command itself takes only meeting folders of the recordings folders.
    std::string meeting_with_folder(const std::string& folder) {
        const std::string id = "meeting-" + std::to_string(++meetings_made);
        // The folder goes into the SQL text as it stands, so it must not contain a single quote.
        exec("INSERT INTO meetings (id, title, created_at, updated_at, folder_path) VALUES ('" + id +
             "', 'M', '2026-01-05T10:00:00+00:00', '2026-01-05T10:00:00+00:00', '" + folder + "')");
        return id;
    }
    int meetings_made = 0;

    fs::path bin = qv::test::make_temp_dir("bin");
    fs::path work = qv::test::make_temp_dir("opener");
    // Built from `work`, so it has to be declared after it: members are initialised in the order
    // of declaration.
    fs::path record = work / "runs.txt";
    std::string old_path;
};

TEST_F(OpenCommands, MeetingFolderIsHandedToTheOpenerByItsResolvedPath) {
    const fs::path folder = roots[0] / "Meeting 2026-01-05";
    fs::create_directories(folder);
    // Named through a link that lies outside the recordings folder: the folder itself lies inside.
    const fs::path link = work / "via-link";
    fs::create_directory_symlink(roots[0], link);
    const std::string id = meeting_with_folder((link / "Meeting 2026-01-05").string());

    auto a = call("open_meeting_folder", {{"meetingId", id}});
    EXPECT_TRUE(a.ok) << a.text;
    EXPECT_EQ(a.text, "null");
    // The count of 1 shows that the blank in the folder's name did not split it into two
    // arguments. The path is the real one and not the one through the link.
    EXPECT_EQ(runs(), "1\t" + fs::canonical(folder).string() + "\texit=0\n");
}

TEST_F(OpenCommands, MeetingFolderRefusalsStartNothing) {
    const fs::path removed = roots[0] / "removed";
    // Exists inside a recordings folder but is a file, so it is answered like a folder that is
    // gone and is not handed to the opener.
    const fs::path file = roots[0] / "notes.desktop";
    qv::test::write_file(file, "[Desktop Entry]\nExec=true\n");
    const fs::path outside = qv::test::make_temp_dir("elsewhere");
    // Begins with the recordings folder as text but leaves it through "..". Like the link below,
    // it shows that the resolved place decides, while the error names the path as stored.
    const fs::path escape = roots[0] / ".." / outside.filename();
    const fs::path link_out = roots[0] / "link-out";
    fs::create_directory_symlink(outside, link_out);
    const std::string no_folder = save(Json::array({qv::test::line("ui-1", "Hello")}));

    struct Case {
        std::string id;
        std::string error;
    };
    const std::string OUTSIDE = "Recording folder is outside the recordings folders: ";
    const Case cases[] = {
        {no_folder, "Recording folder path not available for this meeting"},
        {meeting_with_folder(removed.string()), "Recording folder not found: " + removed.string()},
        {meeting_with_folder(file.string()), "Recording folder not found: " + file.string()},
        {meeting_with_folder(outside.string()), OUTSIDE + outside.string()},
        {meeting_with_folder(escape.string()), OUTSIDE + escape.string()},
        {meeting_with_folder(link_out.string()), OUTSIDE + link_out.string()},
        {"meeting-unknown", "Meeting not found"},
        {"  ", "Meeting not found"},
    };
    for (const auto& c : cases) {
        auto a = call("open_meeting_folder", {{"meetingId", c.id}});
        EXPECT_FALSE(a.ok) << c.id;
        EXPECT_EQ(a.error(), c.error) << c.id;
    }
    EXPECT_EQ(runs(), "");
}

TEST_F(OpenCommands, WebAddressesOpenWhateverTheOpenerAnswersAndNothingElseStarts) {
    // Besides other schemes and plain paths, the list has texts an opener could take for options,
    // an address without a host, and blanks before or inside an address. The leading blank is
    // refused, not trimmed.
    for (const char* refused :
         {"file:///etc/hosts", "/etc/hosts", "-x", "--help", "javascript:alert(1)", "http://",
          " https://example.org", "https://example.org/a b", "mailto:a@example.org"}) {
        auto a = call("open_external_url", {{"url", refused}});
        EXPECT_FALSE(a.ok) << refused;
        EXPECT_EQ(a.error(), "Only http and https links can be opened.") << refused;
    }
    EXPECT_EQ(runs(), "");

    // From here the opener reports failure, yet the command still answers null: an exit status of
    // 1 is not treated as an error.
    fake_opener(1);
    auto a = call("open_external_url", {{"url", "https://example.org/a?b"}});
    EXPECT_TRUE(a.ok) << a.text;
    EXPECT_EQ(a.text, "null");
    EXPECT_EQ(call("open_external_url", {{"url", "HTTP://Example.org"}}).text, "null");
    EXPECT_EQ(runs(), "1\thttps://example.org/a?b\texit=1\n1\tHTTP://Example.org\texit=1\n");
}

TEST_F(OpenCommands, AnOpenerThatCannotStartIsReported) {
    ::setenv("PATH", qv::test::make_temp_dir("empty").c_str(), 1);
    // PATH now names only an empty folder, so the fake cannot be found and neither can an
    // installed opener.
    auto a = call("open_external_url", {{"url", "https://example.org"}});
    EXPECT_EQ(a.error(), "Failed to open URL: cannot start `xdg-open`: No such file or directory");

    fs::create_directories(roots[0] / "m");
    auto b = call("open_meeting_folder", {{"meetingId", meeting_with_folder((roots[0] / "m").string())}});
    EXPECT_EQ(b.error(), "Failed to open folder: cannot start `xdg-open`: No such file or directory");
}

// A browser may keep the opener: past the wait the command answers, and the opener runs on.
TEST_F(OpenCommands, AnOpenerStillRunningAfterTheWaitIsNeverEnded) {
    fake_opener(0, true);
    // Called directly to shorten the wait to 50 ms. The script is held until `release` appears, so
    // the answer has to come while it still runs.
    auto a = qv::api::open_external_url(*services, "https://example.org", std::chrono::milliseconds(50));
    ASSERT_TRUE(a) << a.error();
    EXPECT_EQ(*a, Json(nullptr));
    EXPECT_FALSE(services->opener->wait_idle(std::chrono::milliseconds(200)))
        << "it cannot end before release";
    qv::test::write_file(work / "release", "");
    EXPECT_EQ(runs(), "1\thttps://example.org\texit=0\n");
}

// An opener still running when its owner goes is let go, not killed.
TEST(Opener, LetsGoOfRunningOpenersWithoutEndingThem) {
    const fs::path bin = qv::test::make_temp_dir("bin"), work = qv::test::make_temp_dir("opener");
    const fs::path fifo = work / "pid";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // With O_NONBLOCK the read end opens at once without waiting for a writer, and the script can
    // then open its end without blocking.
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    // exec replaces the shell by sleep under the same process id, so the id written to the pipe is
    // that of the process still running later.
    qv::test::write_file(bin / "xdg-open", "#!/bin/sh\necho $$ > '" + fifo.string() + "'\nexec sleep 30\n");
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    const std::string old_path = std::getenv("PATH");
    ::setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
    std::string pid_text;
    {
        qv::api::Opener opener;
        ASSERT_TRUE(opener.open("https://example.org", std::chrono::milliseconds(0)));
        pollfd p{reader, POLLIN, 0};
        // Waits inside the block until the id has arrived, so that the opener is certainly running
        // when its owner is destroyed.
        ASSERT_EQ(::poll(&p, 1, 20'000), 1) << "the opener did not start";
        char buf[32] = {};
        ASSERT_GT(::read(reader, buf, sizeof buf - 1), 0);
        pid_text = buf;
    }
    ::setenv("PATH", old_path.c_str(), 1);
    ::close(reader);
    const pid_t pid = std::stoi(pid_text);
    // Signal 0 sends nothing and only asks whether the process exists. The owner is already gone
    // at this point, so success means its end did not stop the child.
    EXPECT_EQ(::kill(pid, 0), 0) << "the opener was ended";
    ::kill(pid, SIGKILL);
}

}  // namespace
