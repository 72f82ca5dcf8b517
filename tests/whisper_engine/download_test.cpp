// The download's finalisation where a command cannot reach it: a cancellation that lands after the
// last chunk, a canceller that stops waiting before the clean-up ends, and a registration replaced
// while its download still ran. The fake hosting service serves sparse files of the real size.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

#include "fakes/model_hosting_server.hpp"
#include "support/test_env.hpp"
#include "whisper_engine/support/scripted_backend.hpp"
#include "whisper_engine/whisper_engine.hpp"

namespace qv::whisper_engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qv::fakes::ModelHostingServer;

const qv::test::TerminalLog& LOG = qv::test::TerminalLog::get();

constexpr std::uint64_t TINY_Q5_1_MIN = 28'311'552;

struct WhisperDownload : ::testing::Test {
    ModelHostingServer host;
    fs::path models = qv::test::make_temp_dir("models");
    fs::path file = models / "ggml-tiny-q5_1.bin";
    std::shared_ptr<WhisperEngine> engine =
        qv::test::scripted_engine(models, std::make_shared<qv::test::ScriptedWhisperBackend>());

    void SetUp() override {
        ::setenv("HF_ENDPOINT", host.base_url().c_str(), 1);
        const fs::path served = qv::test::make_temp_dir("served") / "ggml-tiny-q5_1.bin";
        {
            std::ofstream out(served, std::ios::binary);
            out << "ggml";
        }
        fs::resize_file(served, TINY_Q5_1_MIN);
        host.serve_file(ModelHostingServer::file_path("ggerganov/whisper.cpp", "ggml-tiny-q5_1.bin"), served);
        engine->discover_models();
    }
    void TearDown() override { ::unsetenv("HF_ENDPOINT"); }
    ModelStatus status() {
        for (const auto& m : engine->discover_models())
            if (m.name == "tiny-q5_1") return m.status;
        return ModelStatus::error("absent");
    }
};

TEST_F(WhisperDownload, TheAddressTableFollowsTheHostAndTheCatalogue) {
    EXPECT_EQ(model_download_url("tiny"), host.base_url() + "/ggerganov/whisper.cpp/resolve/main/ggml-tiny.bin");
    ::unsetenv("HF_ENDPOINT");
    EXPECT_EQ(model_download_url("large-v3-turbo-q5_0"),
              "https://huggingface.co/ggerganov/whisper.cpp/resolve/main/ggml-large-v3-turbo-q5_0.bin");
    EXPECT_EQ(model_download_url("Tiny"), std::nullopt);
    const std::pair<const char*, std::uint64_t> minimums[] = {
        {"tiny", 69'206'016},          {"base", 133'169'152},           {"small", 439'353'344},
        {"medium", 1'379'926'016},     {"large-v3-turbo", 1'461'714'944}, {"large-v3", 2'783'969'280},
        {"tiny-q5_1", 28'311'552},     {"base-q5_1", 53'477'376},       {"small-q5_1", 169'869'312},
        {"medium-q5_0", 484'442'112},  {"large-v3-turbo-q5_0", 515'899'392}, {"large-v3-q5_0", 972'029'952}};
    for (const auto& [name, bytes] : minimums) EXPECT_EQ(minimum_download_bytes(name), bytes) << name;
    EXPECT_EQ(minimum_download_bytes("huge"), std::nullopt);
}

TEST_F(WhisperDownload, ACancelAfterTheLastChunkStillDiscardsTheFinishedFile) {
    std::optional<qv::expected<CancelDownloadOutcome, std::string>> outcome;
    std::vector<int> reports;
    auto result = engine->download_model("tiny-q5_1", [&](std::uint8_t pct) {
        reports.push_back(pct);
        // The final report comes after the body has ended; a canceller that does not wait sees the
        // clean-up still to come.
        if (pct == 100 && !outcome) outcome = engine->cancel_download_with_timeout("tiny-q5_1", 0ms);
    });
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().cancelled);
    EXPECT_EQ(result.error().message, "Download cancelled by user");
    ASSERT_TRUE(outcome && *outcome);
    EXPECT_EQ(**outcome, CancelDownloadOutcome::Pending);
    EXPECT_EQ(reports.back(), 100);
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(status(), ModelStatus::missing());
    EXPECT_TRUE(LOG.wait_for("Cleaned up cancelled download file: " + partial_download_path(file).string()));
    // The registration is gone: the model can be fetched again.
    EXPECT_TRUE(engine->download_model("tiny-q5_1", nullptr));
    EXPECT_EQ(status(), ModelStatus::available());
}

TEST_F(WhisperDownload, AReplacedRegistrationIsNeitherFinalisedNorRemovedByTheOldDownload) {
    auto replacement = std::make_shared<ActiveDownload>();
    auto result = engine->download_model("tiny-q5_1", [&](std::uint8_t pct) {
        if (pct == 0) engine->register_active_download("tiny-q5_1", replacement);
    });
    EXPECT_TRUE(result);  // the transfer's own result, unchecked
    EXPECT_TRUE(LOG.wait_for("Download owner for tiny-q5_1 was no longer active during finalization"));
    EXPECT_FALSE(replacement->completed->is_set());
    // The replacement is still registered: a new download is refused by it, and discovery shows it.
    auto again = engine->download_model("tiny-q5_1", nullptr);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message, "Download already in progress for model: tiny-q5_1");
    EXPECT_EQ(status().kind(), ModelStatus::Kind::Downloading);
    EXPECT_TRUE(fs::exists(partial_download_path(file)));  // left as it was: no clean-up, no replacement
    EXPECT_FALSE(fs::exists(file));
    engine->unregister_active_download("tiny-q5_1");
}

// A re-download that ends in any way but success leaves the model file that was there untouched, and
// the model Available.
TEST_F(WhisperDownload, AFailedOrCancelledReDownloadKeepsTheGoodModel) {
    ASSERT_TRUE(engine->download_model("tiny-q5_1", nullptr));
    {
        std::ofstream mark(file, std::ios::binary | std::ios::in | std::ios::out);
        mark.seekp(100);
        mark << "the good model";
    }
    const auto good_size = fs::file_size(file);
    auto good_mark = [&] {
        std::ifstream in(file, std::ios::binary);
        in.seekg(100);
        std::string s(14, '\0');
        in.read(s.data(), 14);
        return s;
    };
    const std::string path = ModelHostingServer::file_path("ggerganov/whisper.cpp", "ggml-tiny-q5_1.bin");
    struct Case {
        const char* what;
        ModelHostingServer::Mode mode;
        bool cancel;
    } cases[] = {
        {"a refused request", ModelHostingServer::Mode::ServerError, false},
        {"a file one byte below the minimum size", ModelHostingServer::Mode::ShortByOne, false},
        {"a page instead of the model", ModelHostingServer::Mode::HtmlBody, false},
        {"a cancellation after the last chunk", ModelHostingServer::Mode::Normal, true},
    };
    for (const auto& c : cases) {
        host.set_mode(path, c.mode);
        auto result = engine->download_model("tiny-q5_1", [&](std::uint8_t pct) {
            if (c.cancel && pct == 100) (void)engine->cancel_download_with_timeout("tiny-q5_1", 0ms);
        });
        EXPECT_FALSE(result) << c.what;
        EXPECT_EQ(fs::file_size(file), good_size) << c.what;
        EXPECT_EQ(good_mark(), "the good model") << c.what;
        EXPECT_FALSE(fs::exists(partial_download_path(file))) << c.what;
        EXPECT_EQ(status(), ModelStatus::available()) << c.what;
    }
}

TEST_F(WhisperDownload, ACancellerSeesAClosedWatchWhenTheRegistrationGoesUnfinished) {
    auto registration = std::make_shared<ActiveDownload>();
    engine->register_active_download("base", registration);
    std::optional<qv::expected<CancelDownloadOutcome, std::string>> outcome;
    std::thread canceller([&] { outcome = engine->cancel_download_with_timeout("base", 30s); });
    registration->cancel_token.wait();
    engine->unregister_active_download("base");
    registration.reset();  // the last holder goes without setting `completed`
    canceller.join();
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->error(), "Download worker ended before completing cancellation cleanup");
}

}  // namespace
}  // namespace qv::whisper_engine
