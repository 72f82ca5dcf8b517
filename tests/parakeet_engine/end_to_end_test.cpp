// The shipped program end to end, as a user runs it: synthetic models padded to the real files'
// exact sizes are served by the fake host named in HF_ENDPOINT; the headless program downloads,
// loads and runs the first catalogue model through its ordinary commands.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>

#include "fakes/model_hosting_server.hpp"
#include "parakeet_engine/parakeet_engine.hpp"
#include "parakeet_engine/support/parakeet_fixture.hpp"
#include "support/test_env.hpp"
#include "util/json.hpp"

namespace qv::parakeet_engine {
namespace {

namespace fs = std::filesystem;

// The headless program with standard output on a pipe; killed when the test ends.
class HeadlessProgram {
public:
    HeadlessProgram() {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) std::abort();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], 1);
            int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 2);
            ::setenv("QUORVANTELIX_HEADLESS", "1", 1);
            const std::string program = (qv::test::binary_dir() / "quorvantelix").string();
            ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(out[1]);
        out_ = out[0];
    }
    ~HeadlessProgram() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(out_);
    }
    // Reads the listening line: "Quorvantelix listening on http://127.0.0.1:<port>/?token=<hex>".
    bool connect() {
        std::string line;
        char c;
        while (true) {
            pollfd p{out_, POLLIN, 0};
            if (::poll(&p, 1, 60'000) <= 0 || ::read(out_, &c, 1) != 1) return false;
            if (c == '\n') break;
            line.push_back(c);
        }
        static const std::regex re(
            R"(^Quorvantelix listening on http://127\.0\.0\.1:(\d+)/\?token=([0-9a-f]{64})$)");
        std::smatch m;
        if (!std::regex_match(line, m, re)) return false;
        port_ = std::stoi(m[1]);
        token_ = m[2];
        return true;
    }
    httplib::Result call(const std::string& command, const std::string& body = "{}") const {
        httplib::Client c("127.0.0.1", port_);
        c.set_read_timeout(300, 0);
        return c.Post(("/ipc/" + command).c_str(), {{"Authorization", "Bearer " + token_}}, body,
                      "application/json");
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    int port_ = 0;
    std::string token_;
};

TEST(ParakeetProgram, DownloadsLoadsAndTranscribesTheShippedCatalogueModel) {
    const auto spec = parakeet_model_specs()[0];
    const fs::path served = qv::test::make_temp_dir("served");
    std::vector<std::string> args = {"--mel",         "128",
                                     "--hop",         "160",
                                     "--subsample",   "8",
                                     "--vocab-size",  "8193",
                                     "--state-width", "640",
                                     "--quantized",   "--token=0=▁Hello",
                                     "--token=1=,",   "--token=2=▁world",
                                     "--token=3=.",   "--pad-to"};
    for (const auto& f : spec.files) args.push_back(std::to_string(f.size));
    qv::test::generate_models(served, args);

    qv::fakes::ModelHostingServer host;
    const std::string path_prefix = spec.base_url.substr(std::string("https://huggingface.co").size());
    for (const auto& f : spec.files) host.serve_file(path_prefix + "/" + f.name, served / f.name);
    ::setenv("HF_ENDPOINT", host.base_url().c_str(), 1);  // inherited by the program

    HeadlessProgram program;
    ASSERT_TRUE(program.connect());
    auto expect_ok = [&](const std::string& command, const std::string& body, const std::string& answer) {
        auto r = program.call(command, body);
        ASSERT_TRUE(r) << command;
        EXPECT_EQ(r->status, 200) << command << ": " << r->body;
        EXPECT_EQ(r->body, answer) << command;
    };
    expect_ok("parakeet_init", "{}", "null");
    auto models = program.call("parakeet_get_available_models");
    ASSERT_TRUE(models);
    auto list = nlohmann::ordered_json::parse(models->body);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]["status"], "Missing");

    const std::string name = R"({"modelName":")" + spec.name + R"("})";
    expect_ok("parakeet_download_model", name, "null");
    for (const auto& f : spec.files)
        EXPECT_EQ(
            fs::file_size(qv::test::test_home() / ".local/share/com.morvek.quorvantelix-v2/models/parakeet" /
                          spec.name / f.name),
            f.size);
    expect_ok("parakeet_load_model", name, "null");

    // Encoder frame j reads its token from sample 1280 j and its duration index from the next one.
    std::vector<float> audio(16000 * 2, 0.0f);
    const float script[][2] = {{0, 1}, {1, 1}, {2, 1}, {3, 1}};
    for (std::size_t j = 0; j < 25; ++j) {
        audio[1280 * j] = j < 4 ? script[j][0] : 8192.0f;
        audio[1280 * j + 1] = j < 4 ? script[j][1] : 1.0f;
    }
    expect_ok("parakeet_transcribe_audio", nlohmann::ordered_json{{"audioData", audio}}.dump(),
              "\"Hello, world.\"");

    auto refused = program.call("parakeet_load_model", "{}");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 400);
}

}  // namespace
}  // namespace qv::parakeet_engine
