// The translation warm-up through the built-in generation call against the fake local LLM server:
// the line it sends, and no second generation once the server runs that model file.
#include <gtest/gtest.h>

#include "summary/summary_engine/model_manager.hpp"
#include "summary/summary_engine/sidecar_fixture.hpp"
#include "translation/engine.hpp"

namespace qv::translation::engine {
namespace {

namespace fs = std::filesystem;
namespace se = summary::summary_engine;
using namespace std::chrono_literals;

// Runs the warm-up twice against one holder and then reads the fake server's own record, so the
// claim of a single generation rests on what the server received and not on what the client
// reports.
TEST(TranslationWarmup, SendsTheShortOkRequestOnceAndNotWhileTheModelIsLoaded) {
    qv::test::FakeServerEnv fake;
    const fs::path app_dir = qv::test::make_temp_dir("warmup-app");
    se::SidecarLimits limits;
    // Both intervals are far longer than the test runs, so neither comes due between the two
    // warm-ups.
    limits.health_interval = 1h;
    limits.idle_interval = 1h;
    limits.shutdown_grace = 500ms;
    se::SidecarHolder holder(limits);

    const std::string model = "qwen3.5:4b";
    const fs::path path = qv::test::install_finished_model(app_dir, model);

    auto generator = builtin_generator(holder);
    // The watch exists before the thread starts, so the message cannot slip by unseen.
    qv::test::StderrWatch watch;
    auto first = start_translation_warmup(app_dir, generator);
    ASSERT_TRUE(first.joinable());
    // The first warm-up must be over before the second starts, because the second is meant to find
    // the model already loaded.
    first.join();
    EXPECT_TRUE(watch.wait_for("Translation model warmed in ")) << watch.text();

    auto second = start_translation_warmup(app_dir, generator);
    ASSERT_TRUE(second.joinable());
    second.join();

    std::vector<Json> generations;
    for (const auto& e : fake.entries()) {
        // Only entries starting with "recv " carry a request, and substr(5) cuts exactly that
        // prefix off before the rest is parsed as JSON.
        if (e.rfind("recv ", 0) != 0) continue;
        Json j = Json::parse(e.substr(5));
        if (j.value("type", "") == "generate") generations.push_back(std::move(j));
    }
    ASSERT_EQ(generations.size(), 1u) << "the second warm-up finds the model loaded";
    const Json& g = generations[0];
    EXPECT_EQ(g["prompt"], *se::format_prompt(se::QWEN_TEMPLATE, "Reply with OK.", "OK"));
    EXPECT_EQ(g["max_tokens"], 16);
    EXPECT_EQ(g["model_path"], path.string());
    // Read back as float because 0.1f widened to double is not the double 0.1.
    EXPECT_EQ(g["temperature"].get<float>(), 0.1f);
    EXPECT_EQ(g["top_k"], 20);
    EXPECT_EQ(g["top_p"].get<float>(), 0.9f);
    EXPECT_EQ(g["presence_penalty"].get<float>(), 0.0f);
    EXPECT_EQ(g["frequency_penalty"].get<float>(), 0.0f);
    EXPECT_EQ(g["repeat_penalty"].get<float>(), 1.0f);
    EXPECT_EQ(g["penalty_last_n"], 0);
    EXPECT_EQ(g["stop_tokens"], Json::array({"<|im_end|>"}));
    (void)holder.force_shutdown();
}

}  // namespace
}  // namespace qv::translation::engine
