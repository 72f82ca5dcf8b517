#pragma once
// A folder holding the fake text-to-speech server (tests/fakes/glimvoran/server.py) as the program
// finds a real one: `server.py` and `venv/bin/python` (or `runtime/bin/python3.11`), both links.
// The test steers it through control.json and reads what it was asked from requests.jsonl and what
// it was started with from started.jsonl.
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/test_env.hpp"
#include "util/json.hpp"

namespace qv::test {

class FakeGlimvoran {
public:
    struct Layout {
        bool venv = true;
        bool runtime = false;  // runtime/bin/python3.11
        bool hf = false;       // an `hf` folder
    };

    FakeGlimvoran() : FakeGlimvoran(Layout{}) {}
    explicit FakeGlimvoran(Layout layout) : dir_(make_temp_dir("glimvoran")) {
        namespace fs = std::filesystem;
        fs::create_symlink(source_dir() / "tests" / "fakes" / "glimvoran" / "server.py", dir_ / "server.py");
        if (layout.venv) {
            fs::create_directories(dir_ / "venv" / "bin");
            fs::create_symlink("/usr/bin/python3", dir_ / "venv" / "bin" / "python");
        }
        if (layout.runtime) {
            fs::create_directories(dir_ / "runtime" / "bin");
            fs::create_symlink("/usr/bin/python3", dir_ / "runtime" / "bin" / "python3.11");
        }
        if (layout.hf) fs::create_directories(dir_ / "hf");
    }

    const std::filesystem::path& dir() const { return dir_; }

    // Points the program at this folder on a free port (written "+<port>").
    int use(int port = refused_loopback_port()) {
        ::setenv("QUORVANTELIX_GLIMVORAN", dir_.c_str(), 1);
        ::setenv("QUORVANTELIX_TTS_PORT", ("+" + std::to_string(port)).c_str(), 1);
        return port;
    }

    // Replaces the server's switches (read at its next request).
    void control(const Json& c) const {
        const auto tmp = dir_ / "control.json.tmp";
        write_file(tmp, c.dump());
        std::filesystem::rename(tmp, dir_ / "control.json");
    }

    std::vector<Json> requests() const { return lines("requests.jsonl"); }
    std::vector<Json> starts() const { return lines("started.jsonl"); }

    // Waits until the server has logged `n` requests; false after `limit`.
    bool wait_requests(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(30)) const {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (requests().size() < n) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

private:
    std::vector<Json> lines(const char* name) const {
        std::vector<Json> out;
        std::istringstream in(read_file(dir_ / name));
        std::string line;
        while (std::getline(in, line)) {
            if (line.empty()) continue;
            try {
                out.push_back(Json::parse(line));
            } catch (...) {
                // a line still being written
            }
        }
        return out;
    }

    std::filesystem::path dir_;
};

inline bool pid_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

}  // namespace qv::test
