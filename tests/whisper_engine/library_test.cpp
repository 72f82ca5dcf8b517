// The engine on the real whisper.cpp with the generated random-weight model: the library loads it
// with the tier's settings, its log lines reach the project's logger, a file of noise fails to load,
// and decoding real speech yields the model's scripted words through the engine's segment reading
// and cleaning. None of this says anything about recognition accuracy.
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "support/test_env.hpp"
#include "support/wav_file.hpp"
#include "whisper_engine/support/scripted_backend.hpp"
#include "whisper_engine/whisper_engine.hpp"

namespace qv::whisper_engine {
namespace {

namespace fs = std::filesystem;
using qv::audio::devices::HardwareProfile;

const qv::test::TerminalLog& LOG = qv::test::TerminalLog::get();

// A models folder holding the generated model under the catalogue name it is sized for.
fs::path models_with_generated_model() {
    const fs::path dir = qv::test::make_temp_dir("models");
    fs::create_symlink(qv::test::generated_tiny_q5_1(), dir / "ggml-tiny-q5_1.bin");
    return dir;
}

std::shared_ptr<WhisperEngine> library_engine(const fs::path& models, HardwareProfile hw) {
    auto engine = WhisperEngine::new_with_models_dir(models, {nullptr, hw, {}});
    EXPECT_TRUE(engine);
    return engine ? *engine : nullptr;
}

std::vector<float> jfk() {
    auto wav = qv::test::read_wav(qv::test::jfk_wav());
    EXPECT_TRUE(wav) << qv::test::jfk_wav();
    if (!wav) return {};
    EXPECT_EQ(wav->sample_rate, 16000u);
    return wav->samples;
}

TEST(WhisperLibrary, LoadsTheGeneratedModelWithTheTierSettings) {
    const fs::path models = models_with_generated_model();
    auto high = library_engine(models, HardwareProfile::from_inputs(8, nullptr));
    EXPECT_EQ(high->discover_models()[6].status, ModelStatus::available());
    ASSERT_TRUE(high->load_model("tiny-q5_1"));
    EXPECT_EQ(high->get_current_model(), "tiny-q5_1");
    EXPECT_TRUE(
        LOG.wait_for("Whisper acceleration decision: compiled_backend=CPU runtime_detected_gpu=Metal "
                     "use_gpu=true flash_attn=true gpu_device=0"));
    EXPECT_TRUE(
        LOG.wait_for("Successfully loaded model: tiny-q5_1 with CPU with Flash Attention "
                     "(Performance Tier: High, Beam Size: 3, Threads: Some(6))"));

    auto ultra = library_engine(models, HardwareProfile::from_inputs(8, "16"));
    ultra->discover_models();
    ASSERT_TRUE(ultra->load_model("tiny-q5_1"));
    EXPECT_TRUE(LOG.wait_for("(Performance Tier: Ultra, Beam Size: 5, Threads: Some(8))"));
    EXPECT_TRUE(high->unload_model());
    EXPECT_TRUE(ultra->unload_model());
}

TEST(WhisperLibrary, AFileOfNoiseFailsToLoadAndLeavesNoModel) {
    const fs::path models = qv::test::make_temp_dir("models");
    {
        std::ofstream out(models / "ggml-tiny-q5_1.bin", std::ios::binary);
        out << "ggml";  // passes the engine's header check, not the library's
        std::mt19937 rng(28);
        for (int i = 0; i < 65536; ++i) out.put(static_cast<char>(rng()));
    }
    fs::resize_file(models / "ggml-tiny-q5_1.bin", 27 * 1'048'576);
    auto engine = library_engine(models, HardwareProfile::from_inputs(2, nullptr));
    EXPECT_EQ(engine->discover_models()[6].status, ModelStatus::available());
    auto r = engine->load_model("tiny-q5_1");
    ASSERT_FALSE(r);
    EXPECT_EQ(
        r.error(),
        "Failed to load model tiny-q5_1: whisper_model_load: invalid model data (bad magic). The model is "
        "damaged: download it again from the Models settings.");
    EXPECT_EQ(engine->discover_models()[6].status.kind(), ModelStatus::Kind::Corrupted);
    EXPECT_FALSE(engine->is_model_loaded());
    EXPECT_EQ(engine->get_current_model(), std::nullopt);
    // The library's own line came through the project's logger, under its target.
    EXPECT_TRUE(LOG.wait_for("whisper_cpp] whisper_model_load: invalid model data (bad magic)"));
    std::istringstream lines(LOG.text());
    for (std::string line; std::getline(lines, line);) {
        if (line.find("whisper_model_load") != std::string::npos) {
            EXPECT_NE(line.find("whisper_cpp]"), std::string::npos) << line;
        }
    }
}

TEST(WhisperLibrary, DecodesRealSpeechIntoTheModelsWords) {
    auto engine = library_engine(models_with_generated_model(), HardwareProfile::from_inputs(2, nullptr));
    engine->discover_models();
    ASSERT_TRUE(engine->load_model("tiny-q5_1"));
    const std::vector<float> speech = jfk();
    ASSERT_GT(speech.size(), 10u * 16000);

    // The model says "quiet river river lantern morning"; the engine's cleaning drops the repeat.
    auto detected = engine->transcribe_audio_with_confidence(speech, "auto");
    ASSERT_TRUE(detected) << detected.error();
    EXPECT_EQ(detected->text, "quiet river lantern morning");
    EXPECT_NEAR(detected->confidence, 0.44f, 1e-5);  // one segment of 34 bytes

    // Two decodings at once on one model, each on its own state, in English and translated.
    qv::expected<std::string, std::string> english = qv::unexpected(std::string("not run"));
    std::thread other([&] { english = engine->transcribe_audio(speech, "en"); });
    auto translated = engine->transcribe_audio_with_confidence_and_prompt(speech, "auto-translate", "de");
    other.join();
    ASSERT_TRUE(english) << english.error();
    EXPECT_EQ(*english, "quiet river lantern morning");
    ASSERT_TRUE(translated) << translated.error();
    EXPECT_EQ(translated->text, "quiet river lantern morning");
    EXPECT_TRUE(engine->unload_model());
}

}  // namespace
}  // namespace qv::whisper_engine
