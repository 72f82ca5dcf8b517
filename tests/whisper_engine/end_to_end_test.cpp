// A new user's road to a first transcript, through the shipped program: the fake hosting service that
// HF_ENDPOINT names serves the generated random-weight model as "ggml-tiny-q5_1.bin"; the headless
// program downloads it with its ordinary commands, lists it, loads it into the real whisper.cpp and
// transcribes real speech with it. The model is random: this proves the download, load and decoding
// road, not what is recognised.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "fakes/model_hosting_server.hpp"
#include "support/headless_program.hpp"
#include "support/test_env.hpp"
#include "support/wav_file.hpp"
#include "whisper_engine/support/scripted_backend.hpp"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using qv::fakes::ModelHostingServer;

TEST(WhisperProgram, DownloadsLoadsAndTranscribesWithTheDownloadedModel) {
    ModelHostingServer host;
    const std::string path = ModelHostingServer::file_path("ggerganov/whisper.cpp", "ggml-tiny-q5_1.bin");
    // The hosting service has to know this path before the program asks for it, and the same path
    // comes back in the recorded request further down.
    host.serve_file(path, qv::test::generated_tiny_q5_1());
    ::setenv("HF_ENDPOINT", host.base_url().c_str(), 1);  // inherited by the program

    // The child takes its copy of the environment as it starts, so HF_ENDPOINT must be set before
    // this line; a later setenv would not reach it.
    qv::test::HeadlessProgram program;
    ASSERT_NE(program.port(), 0) << program.log();
    // The event stream is opened before the first command, because the progress check below
    // expects the very first report, 0.
    auto events = program.events();
    auto call = [&](const std::string& command, const Json& body) {
        auto r = program.post(command, body.dump(), 600);
        EXPECT_TRUE(r) << command;
        // A post without an answer becomes status 0 with an empty body, which equals none of the
        // expected answers, so the caller's comparison fails instead of reading a missing
        // response.
        if (!r) return std::pair<int, std::string>{0, ""};
        return std::pair<int, std::string>{r->status, r->body};
    };
    const Json tiny = {{"modelName", "tiny-q5_1"}};
    using Answer = std::pair<int, std::string>;
    EXPECT_EQ(call("whisper_init", Json::object()), (Answer{200, "null"}));

    EXPECT_EQ(call("whisper_download_model", tiny), (Answer{200, "null"})) << program.log();
    const auto requests = host.requests();
    // One request exactly: the file is fetched directly, with no probing request before it. The
    // assertion also guards the indexing that follows.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, "/ggerganov/whisper.cpp/resolve/main/ggml-tiny-q5_1.bin");
    EXPECT_EQ(requests[0].header("User-Agent"), "Quorvantelix/2.0.0");

    ASSERT_TRUE(events->wait_for_event("model-download-complete"));
    std::vector<int> progress;
    std::vector<std::string> order;
    for (const auto& e : events->events()) {
        if (e.name == "model-download-progress") {
            EXPECT_EQ(e.payload["modelName"], "tiny-q5_1");
            progress.push_back(e.payload["progress"]);
        }
        if (e.name.starts_with("model-download-")) order.push_back(e.name);
    }
    // Guards front() and back() against an empty list, and makes the first and last report two
    // different events.
    ASSERT_GE(progress.size(), 2u);
    EXPECT_EQ(progress.front(), 0);
    EXPECT_EQ(progress.back(), 100);
    // Repeated percentages are allowed, falling ones are not: 0, 40, 40, 100 passes and 0, 40, 30
    // fails.
    for (std::size_t i = 1; i < progress.size(); ++i) EXPECT_GE(progress[i], progress[i - 1]);
    EXPECT_EQ(order.back(), "model-download-complete");
    EXPECT_EQ(*events->wait_for_event("model-download-complete"), tiny);
    EXPECT_EQ(events->count("model-download-error"), 0u);

    auto list = call("whisper_get_available_models", Json::object());
    ASSERT_EQ(list.first, 200);
    // Without this flag the loop would pass quietly if the list did not contain the model.
    bool listed = false;
    for (const auto& m : Json::parse(list.second))
        if (m["name"] == "tiny-q5_1") {
            EXPECT_EQ(m["status"], "Available");
            listed = true;
        }
    EXPECT_TRUE(listed);

    // The count is taken before the command, so the wait looks past what the download has already
    // sent.
    const std::size_t before_load = events->events().size();
    EXPECT_EQ(call("whisper_load_model", tiny), (Answer{200, "null"})) << program.log();
    ASSERT_TRUE(events->wait_for_event("model-loading-completed", std::chrono::seconds(30), before_load));
    std::vector<std::string> loading;
    // Reads the events from the beginning, not from before_load, so a loading event sent during
    // the initialisation or the download would also break the equality.
    for (const auto& e : events->events())
        if (e.name.starts_with("model-loading-")) loading.push_back(e.name);
    EXPECT_EQ(loading, (std::vector<std::string>{"model-loading-started", "model-loading-completed"}));

    auto wav = qv::test::read_wav(qv::test::jfk_wav());
    ASSERT_TRUE(wav);
    ASSERT_EQ(wav->sample_rate, 16000u);
    auto text = call("whisper_transcribe_audio", Json{{"audioData", wav->samples}});
    ASSERT_EQ(text.first, 200) << text.second;
    // The type alone is checked; an empty transcript would pass as well.
    EXPECT_TRUE(Json::parse(text.second).is_string()) << text.second;
    // The body is JSON, so the quotation marks belong to the expected text.
    EXPECT_EQ(call("whisper_get_current_model", Json::object()), (Answer{200, "\"tiny-q5_1\""}));
    ::unsetenv("HF_ENDPOINT");
}

}  // namespace
