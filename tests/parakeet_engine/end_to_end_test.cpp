// The shipped catalogue end to end: synthetic models padded to the real files' exact sizes are
// served by the fake host through HF_ENDPOINT, downloaded, loaded and run through the commands.
#include <gtest/gtest.h>

#include <cstdlib>

#include "fakes/model_hosting_server.hpp"
#include "parakeet_engine/commands.hpp"
#include "parakeet_engine/support/parakeet_fixture.hpp"
#include "platform/paths.hpp"
#include "support/test_env.hpp"

namespace qv::parakeet_engine {
namespace {

namespace fs = std::filesystem;

struct Emitter : EventEmitter {
    std::vector<std::string> names;
    qv::expected<void, std::string> emit(const std::string& event, const Json&) override {
        names.push_back(event);
        return {};
    }
};

TEST(ParakeetEndToEnd, DownloadsLoadsAndTranscribesTheShippedCatalogueModel) {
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
    ::setenv("HF_ENDPOINT", host.base_url().c_str(), 1);

    set_models_directory(*qv::platform::app_data_dir());
    ASSERT_TRUE(parakeet_init());
    Emitter events;
    auto r = parakeet_download_model(spec.name, events);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(events.names.back(), "parakeet-model-download-complete");
    EXPECT_EQ((*parakeet_get_available_models())[0]["status"], "Available");

    ASSERT_TRUE(parakeet_load_model(spec.name, events));
    EXPECT_EQ(events.names.back(), "parakeet-model-loading-completed");
    // Encoder frame j reads its token from sample 1280 j and its duration index from the next one.
    std::vector<float> audio(16000 * 2, 0.0f);
    const float script[][2] = {{0, 1}, {1, 1}, {2, 1}, {3, 1}};
    for (std::size_t j = 0; j < 25; ++j) {
        audio[1280 * j] = j < 4 ? script[j][0] : 8192.0f;
        audio[1280 * j + 1] = j < 4 ? script[j][1] : 1.0f;
    }
    auto text = parakeet_transcribe_audio(audio);
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text, Json("Hello, world."));
}

}  // namespace
}  // namespace qv::parakeet_engine
