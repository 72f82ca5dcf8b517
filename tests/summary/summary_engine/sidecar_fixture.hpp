#pragma once
// What the local LLM server tests share: the fake server's environment, a watch on this process's
// standard error (where the log and the fake's own notes go), and process checks.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "summary/summary_engine/model_manager.hpp"
#include "support/build_paths.hpp"
#include "support/stderr_watch.hpp"
#include "support/test_env.hpp"

namespace qv::test {

inline std::filesystem::path fake_tolvinard() { return qv::test::in_build(FAKE_TOLVINARD_BINARY); }

// A tiny file for a catalogue model with its completion receipt, as a finished download leaves it;
// the file's path.
inline std::filesystem::path install_finished_model(const std::filesystem::path& app_dir,
                                                    const std::string& model) {
    namespace se = qv::summary::summary_engine;
    const std::filesystem::path path = *se::get_model_path(app_dir, model);
    std::filesystem::create_directories(path.parent_path());
    write_file(path, std::string("GGUF\0\0\0\0", 8));
    se::CompletionReceipt receipt;
    receipt.url = se::get_model_by_name(model)->download_url;
    receipt.bytes = 8;
    receipt.modified = *se::modified_nanos(path);
    write_file(se::companion_path(path, "complete.json"), receipt.serialize());
    return path;
}

// Sets the fake server's variables for one test and restores the environment afterwards.
class FakeServerEnv {
public:
    explicit FakeServerEnv(const std::string& mode = "") : log_(make_temp_dir("tolvinard") / "fake.log") {
        set("QUORVANTELIX_TOLVINARD", fake_tolvinard().string());
        set("FAKE_TOLVINARD_LOG", log_.string());
        set("FAKE_TOLVINARD_MODE", mode);
    }
    ~FakeServerEnv() {
        for (const auto& name : names_) ::unsetenv(name.c_str());
    }
    void set(const std::string& name, const std::string& value) {
        ::setenv(name.c_str(), value.c_str(), 1);
        names_.push_back(name);
    }
    const std::filesystem::path& log_path() const { return log_; }
    // The fake's entries in order.
    std::vector<std::string> entries() const {
        std::vector<std::string> out;
        std::istringstream in(read_file(log_));
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
    int count(const std::string& prefix) const {
        int n = 0;
        for (const auto& e : entries()) n += e.rfind(prefix, 0) == 0;
        return n;
    }

private:
    std::filesystem::path log_;
    std::vector<std::string> names_;
};

// True when no process (not even a zombie) has this id any more.
inline bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// Waits for the process to end (exit or zombie); false when the limit passes first.
inline bool wait_exit(pid_t pid, std::chrono::seconds limit = std::chrono::seconds(60)) {
    int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) return errno == ESRCH;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(limit).count()));
    ::close(fd);
    return r > 0;
}

}  // namespace qv::test
