// The shipped program end to end, as a user runs it: synthetic models padded to the real files'
// exact sizes are served by the fake host named in HF_ENDPOINT; the headless program downloads,
// loads and runs the first catalogue model through its ordinary commands, the model list saying
// while the downloaded model is prepared for this processor.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "fakes/model_hosting_server.hpp"
#include "parakeet_engine/parakeet_engine.hpp"
#include "parakeet_engine/support/parakeet_fixture.hpp"
#include "support/headless_program.hpp"
#include "support/test_env.hpp"
#include "util/json.hpp"
#include "util/model_hosting.hpp"

namespace qv::parakeet_engine {
namespace {

namespace fs = std::filesystem;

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
    // The catalogue names its files under the hosting service the environment names at this moment.
    const std::string path_prefix = spec.base_url.substr(qv::hosting::hub_endpoint().size());
    for (const auto& f : spec.files) host.serve_file(path_prefix + "/" + f.name, served / f.name);
    ::setenv("HF_ENDPOINT", host.base_url().c_str(), 1);  // inherited by the program

    qv::test::HeadlessProgram program;
    ASSERT_NE(program.port(), 0) << program.log();
    auto expect_ok = [&](const std::string& command, const std::string& body, const std::string& answer) {
        auto r = program.post(command, body, 300);
        ASSERT_TRUE(r) << command;
        EXPECT_EQ(r->status, 200) << command << ": " << r->body;
        EXPECT_EQ(r->body, answer) << command;
    };
    expect_ok("parakeet_init", "{}", "null");
    auto models = program.post("parakeet_get_available_models");
    ASSERT_TRUE(models);
    auto list = nlohmann::ordered_json::parse(models->body);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]["status"], "Missing");
    EXPECT_EQ(list[0]["preparing"], false);

    const std::string name = R"({"modelName":")" + spec.name + R"("})";
    expect_ok("parakeet_download_model", name, "null");
    for (const auto& f : spec.files)
        EXPECT_EQ(
            fs::file_size(qv::test::test_home() / ".local/share/com.morvek.quorvantelix-v2/models/parakeet" /
                          spec.name / f.name),
            f.size);
    // The verified model is prepared for this processor in the background (seconds at this size), and
    // the model list says so while it is usable.
    bool preparing = false;
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
         !preparing && std::chrono::steady_clock::now() < until;) {
        auto answer = program.post("parakeet_get_available_models");
        ASSERT_TRUE(answer);
        const auto now = nlohmann::ordered_json::parse(answer->body);
        preparing = now[0]["preparing"] == true;
        if (preparing) {
            EXPECT_EQ(now[0]["status"], "Available");
        }
        EXPECT_EQ(now[1]["preparing"], false);
        if (!preparing) std::this_thread::sleep_for(std::chrono::milliseconds(20));  // no event tells it
    }
    EXPECT_TRUE(preparing) << program.log();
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

    auto refused = program.post("parakeet_load_model", "{}");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 400);
}

}  // namespace
}  // namespace qv::parakeet_engine
