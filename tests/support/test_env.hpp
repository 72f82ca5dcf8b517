#pragma once
// Every test process runs with its own HOME, XDG_DATA_HOME, XDG_STATE_HOME, XDG_CONFIG_HOME and
// XDG_RUNTIME_DIR under a fresh temporary folder, so no test touches the user's files.
#include <filesystem>
#include <string>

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

// A loopback TCP port nothing listens on (bound once, then closed), for refused connections.
int refused_loopback_port();

}  // namespace qv::test
