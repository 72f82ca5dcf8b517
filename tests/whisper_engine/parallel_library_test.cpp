// The parallel batch processor on the real whisper.cpp with the generated random-weight model, over
// the models folder set at start-up: the queue order of one worker and the results' model name, and
// (through the default engine factory) a model file of noise that no worker can load.
// Chunks are cut from real speech; none of this says anything about recognition accuracy.
#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "support/test_env.hpp"
#include "support/wav_file.hpp"
#include "whisper_engine/commands.hpp"
#include "whisper_engine/parallel_processor.hpp"
#include "whisper_engine/support/parallel_support.hpp"

namespace qv::whisper_engine {
namespace {

namespace fs = std::filesystem;
using qv::test::next_event;

struct ParallelLibrary : ::testing::Test {
    fs::path models;
    std::shared_ptr<SystemMonitor> monitor =
        qv::test::scripted_monitor(qv::test::scripted_machine(16384, 4096, 4));

    void SetUp() override {
        const fs::path data = qv::test::make_temp_dir("data");
        set_models_directory(data);
        ASSERT_TRUE(get_models_directory());
        models = *get_models_directory();
    }

    // Three 2 s chunks of the speech, ids 0, 1, 2.
    static std::vector<AudioChunk> speech_chunks() {
        auto wav = qv::test::read_wav(qv::test::jfk_wav());
        EXPECT_TRUE(wav);
        std::vector<AudioChunk> out;
        for (std::uint32_t i = 0; wav && i < 3; ++i) {
            AudioChunk c;
            c.id = i;
            c.data.assign(wav->samples.begin() + i * 32000, wav->samples.begin() + (i + 1) * 32000);
            c.sample_rate = 16000;
            c.start_time_ms = i * 2000.0;
            c.duration_ms = 2000.0;
            out.push_back(std::move(c));
        }
        return out;
    }
    static ParallelConfig one_worker() {
        ParallelConfig c;
        c.max_workers = 1;
        return c;
    }
};

TEST_F(ParallelLibrary, OneWorkerTranscribesTheChunksFromTheEnd) {
    fs::create_symlink(qv::test::generated_tiny_q5_1(), models / "ggml-tiny-q5_1.bin");
    // Two decoding threads, as the engine's own library tests use: a loaded machine stalls more.
    EngineFactory two_threads = [] {
        return WhisperEngine::new_with_models_dir(
            get_models_directory(), {nullptr, qv::audio::devices::HardwareProfile::from_inputs(2, nullptr), {}});
    };
    auto [processor, events] = ParallelProcessor::create(one_worker(), monitor, two_threads);
    ASSERT_TRUE(processor->start_processing(speech_chunks(), "tiny-q5_1"));
    std::vector<std::uint32_t> order;
    for (int i = 0; i < 3; ++i) {
        auto done = next_event<ChunkCompleted>(*events, nullptr, std::chrono::minutes(2));
        ASSERT_TRUE(done) << i;
        order.push_back(done->result.chunk_id);
        EXPECT_EQ(done->result.model_name, "tiny-q5_1");
        EXPECT_EQ(done->result.start_time_ms, done->result.chunk_id * 2000.0);
        EXPECT_FALSE(done->result.text.empty());
    }
    EXPECT_EQ(order, (std::vector<std::uint32_t>{2, 1, 0}));
    ASSERT_TRUE(next_event<WorkerStopped>(*events));
    processor->stop_processing();
    EXPECT_EQ(processor->get_processing_status().completed_chunks, 3u);
}

TEST_F(ParallelLibrary, AModelFileOfNoiseLeavesEveryChunkFailed) {
    {
        std::ofstream out(models / "ggml-tiny-q5_1.bin", std::ios::binary);
        out << "ggml";  // passes discovery's header check, not the library's
        std::mt19937 rng(46);
        for (int i = 0; i < 65536; ++i) out.put(static_cast<char>(rng()));
    }
    fs::resize_file(models / "ggml-tiny-q5_1.bin", 31 * 1'048'576);  // sparse: full size, no disk
    ParallelConfig two = one_worker();
    two.max_workers = 2;
    auto [processor, events] = ParallelProcessor::create(two, monitor);
    ASSERT_TRUE(processor->start_processing(speech_chunks(), "tiny-q5_1"));
    for (int i = 0; i < 3; ++i) {
        auto failed = next_event<ChunkFailed>(*events);
        ASSERT_TRUE(failed) << i;
        EXPECT_EQ(failed->failure.error.rfind("Failed to load model tiny-q5_1: ", 0), 0u)
            << failed->failure.error;
        EXPECT_FALSE(failed->failure.will_retry);
    }
    processor->stop_processing();
    auto st = processor->get_processing_status();
    EXPECT_EQ(st.failed_chunks, 3u);
    EXPECT_EQ(st.pending_chunks, 0u);
}

}  // namespace
}  // namespace qv::whisper_engine
