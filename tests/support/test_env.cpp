#include "support/test_env.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace qv::test {
namespace {

constexpr const char* CLOSED_MODEL_HOST = "http://127.0.0.1:9";

fs::path create_home() {
    std::string tmpl = (fs::temp_directory_path() / "qv-test-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    fs::path home = tmpl;
    const std::pair<const char*, const char*> dirs[] = {
        {"XDG_DATA_HOME", ".local/share"}, {"XDG_STATE_HOME", ".local/state"}, {"XDG_CONFIG_HOME", ".config"},
        {"XDG_RUNTIME_DIR", "run"},        {"XDG_CACHE_HOME", ".cache"},
    };
    ::setenv("HOME", home.c_str(), 1);
    for (auto [var, sub] : dirs) {
        fs::create_directories(home / sub);
        ::setenv(var, (home / sub).c_str(), 1);
    }
    fs::permissions(home / "run", fs::perms::owner_all, fs::perm_options::replace);
    // No test reaches a model host outside the machine: unless the environment already names one
    // (a test's fake), every host a program could fetch from is a closed loopback port.
    for (const char* var : {"HF_ENDPOINT", "REGISTRY_URL", "MODEL_REGISTRY_URL"})
        ::setenv(var, CLOSED_MODEL_HOST, 0);
    return home;
}

// Set before main() runs, so static initialisers of the code under test already see it.
struct HomeGuard {
    fs::path home = create_home();
    ~HomeGuard() {
        if (std::getenv("QV_KEEP_TEST_HOME") == nullptr) {
            std::error_code ec;
            fs::remove_all(home, ec);
        }
    }
};
HomeGuard& guard() {
    static HomeGuard g;
    return g;
}
[[maybe_unused]] const bool INSTALLED = (guard(), true);

}  // namespace

const fs::path& test_home() { return guard().home; }

fs::path make_temp_dir(const std::string& prefix) {
    std::string tmpl = (test_home() / (prefix + "-XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    return tmpl;
}

bool runs_any_suite(std::initializer_list<std::string_view> suites) {
    const ::testing::UnitTest& run = *::testing::UnitTest::GetInstance();
    for (int i = 0; i < run.total_test_suite_count(); ++i) {
        const ::testing::TestSuite& suite = *run.GetTestSuite(i);
        if (!suite.should_run()) continue;
        for (std::string_view name : suites)
            if (name == suite.name()) return true;
    }
    return false;
}

fs::path source_dir() { return QV_TEST_SOURCE_DIR; }

fs::path binary_dir() { return QV_TEST_BINARY_DIR; }

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void write_file(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

int refused_loopback_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

}  // namespace qv::test
