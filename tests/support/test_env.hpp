#pragma once
// Every test process runs with its own HOME, XDG_DATA_HOME, XDG_STATE_HOME, XDG_CONFIG_HOME and
// XDG_RUNTIME_DIR under a fresh temporary folder, so no test touches the user's files.
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>

namespace qv::test {

// The per-process root that HOME points at.
const std::filesystem::path& test_home();

// A fresh, empty folder below the test home.
std::filesystem::path make_temp_dir(const std::string& prefix = "tmp");

// The source tree and the build tree this test was built from.
std::filesystem::path source_dir();
std::filesystem::path binary_dir();

// Reads a whole file; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& content);

// Whether this run runs a test of one of these suites. The test files of a family share one program:
// a global test environment that changes the process (PATH, a stub on it) acts only for its own
// file's suites, and ends the same in every other test of the program.
bool runs_any_suite(std::initializer_list<std::string_view> suites);

// A loopback TCP port nothing listens on (bound once, then closed), for refused connections.
int refused_loopback_port();

}  // namespace qv::test
