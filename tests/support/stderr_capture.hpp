#pragma once
// Standard error of this test process into a file for as long as the capture lives, so a test can
// wait for the log lines the code under test writes there (the logger's default in tests). Restores
// the original descriptor when it goes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/headless_program.hpp"
#include "support/test_env.hpp"

namespace qv::test {

class StderrCapture {
public:
    StderrCapture() {
        path_ = make_temp_dir("stderr") / "stderr.log";
        fd_ = ::open(path_.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
        saved_ = ::dup(2);
        ::dup2(fd_, 2);
    }
    ~StderrCapture() {
        ::dup2(saved_, 2);
        ::close(saved_);
        ::close(fd_);
    }
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;

    std::string text() const { return read_file(path_); }

    std::size_t count(const std::string& needle) const {
        const std::string t = text();
        std::size_t n = 0;
        for (auto at = t.find(needle); at != std::string::npos; at = t.find(needle, at + needle.size())) ++n;
        return n;
    }

    // Waits until `needle` has been written `times` times; false when the limit passes first.
    bool wait_for(const std::string& needle, std::size_t times = 1,
                  std::chrono::milliseconds limit = std::chrono::seconds(30)) const {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (count(needle) < times) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

    // Whether each needle occurs after the one before it; the log in the message when not.
    ::testing::AssertionResult in_order(const std::vector<std::string>& needles) const {
        return qv::test::in_order(text(), needles);
    }

private:
    std::filesystem::path path_;
    int fd_ = -1;
    int saved_ = -1;
};

}  // namespace qv::test
