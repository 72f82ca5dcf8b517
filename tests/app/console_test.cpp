// The log console commands through the dispatcher, with a stub terminal program on PATH that logs
// its arguments and runs what follows "-e", so a real `tail -F <log file>` is what they find and end.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/commands.hpp"
#include "app/console_utils.hpp"
#include "support/dispatch.hpp"
#include "support/test_env.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::vector<std::string> lines_of(const fs::path& file) {
    std::vector<std::string> out;
    std::istringstream in(qv::test::read_file(file));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// A process is over once it has gone or is left as a zombie (the terminal is never reaped by us).
bool ended(int pid) {
    std::string stat = qv::test::read_file("/proc/" + std::to_string(pid) + "/stat");
    if (stat.empty()) return true;
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

// Waits for a condition on other processes, which send no event we could wait on.
template <class F>
bool eventually(F condition) {
    for (auto deadline = std::chrono::steady_clock::now() + 60s;
         std::chrono::steady_clock::now() < deadline;) {
        if (condition()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return condition();
}

struct Console : ::testing::Test {
    void SetUp() override {
        auto built = qv::shell::Builder().mode(qv::shell::Mode::Headless).build(qv::shell::Context{});
        ASSERT_TRUE(built);
        app = std::move(*built);
        const fs::path stub = bin / "x-terminal-emulator";
        qv::test::write_file(stub,
                             "#!/bin/sh\n"
                             "for a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$STUB_CALLS\"; done\n"
                             "echo $$ >> \"$STUB_PIDS\"\n"
                             "shift\n"
                             "exec \"$@\"\n");
        ::chmod(stub.c_str(), 0755);
        ::setenv("STUB_CALLS", calls.c_str(), 1);
        ::setenv("STUB_PIDS", pids.c_str(), 1);
        path_before = std::getenv("PATH");
        ::setenv("PATH", (bin.string() + ":" + path_before).c_str(), 1);
    }
    void TearDown() override { ::setenv("PATH", path_before.c_str(), 1); }

    qv::test::CallAnswer call(const std::string& name) {
        return qv::test::start_call(*table, *app, name, qv::Json::object()).get();
    }
    // The pids of the stubs started so far, once each runs its tail.
    std::vector<int> running_consoles(std::size_t n) {
        std::vector<int> out;
        EXPECT_TRUE(eventually([&] { return lines_of(pids).size() >= n; }));
        for (const auto& l : lines_of(pids)) out.push_back(std::stoi(l));
        EXPECT_TRUE(eventually([&] {
            auto found = app_lib::console_utils::find_consoles(app_lib::console_utils::log_file());
            return found && found->size() == n;
        }));
        return out;
    }

    fs::path dir = qv::test::make_temp_dir("console");
    fs::path bin = [d = dir] {
        fs::create_directories(d / "bin");
        return d / "bin";
    }();
    fs::path calls = dir / "calls.txt";
    fs::path pids = dir / "pids.txt";
    std::string path_before;
    std::unique_ptr<qv::shell::App> app;
    std::shared_ptr<const qv::shell::CommandTable> table = app_lib::build_command_table();
};

TEST_F(Console, ToggleOpensThenClosesEveryConsoleAndHideWithNoneStillAnswers) {
    const std::string opened = "\"Console opened in Terminal\"", closed = "\"Console closed\"";
    const std::string log_file = app_lib::console_utils::log_file().string();

    EXPECT_EQ(call("toggle_console"), std::make_pair(true, opened));  // none running: opens
    EXPECT_EQ(call("show_console"), std::make_pair(true, opened));
    const auto consoles = running_consoles(2);
    EXPECT_EQ(lines_of(calls),
              (std::vector<std::string>{"-e", "tail", "-F", log_file, "-e", "tail", "-F", log_file}));

    EXPECT_EQ(call("toggle_console"), std::make_pair(true, closed));  // both, not only the newest
    for (int pid : consoles) {
        EXPECT_TRUE(eventually([&] { return ended(pid); }))
            << pid << ": " << qv::test::read_file("/proc/" + std::to_string(pid) + "/stat") << "; consoles found now: "
            << [&] {
                   std::string out;
                   if (auto found = app_lib::console_utils::find_consoles(app_lib::console_utils::log_file()))
                       for (int p : *found) out += std::to_string(p) + " ";
                   return out;
               }();
    }

    EXPECT_EQ(call("hide_console"), std::make_pair(true, closed));
    EXPECT_EQ(lines_of(pids).size(), 2u);  // nothing more was started
}

TEST_F(Console, WithoutATerminalProgramShowIsRejected) {
    ::setenv("PATH", (dir / "empty").c_str(), 1);
    auto [ok, text] = call("show_console");
    EXPECT_FALSE(ok);
    EXPECT_NE(text.find("Failed to open console: "), std::string::npos) << text;
}

}  // namespace
