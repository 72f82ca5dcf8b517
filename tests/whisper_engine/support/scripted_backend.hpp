#pragma once
// A scripted whisper.cpp for tests of the Whisper engine and of everything that decodes through it
// (live transcription, import, re-transcription, batches). It loads nothing and decodes nothing:
//
//   auto backend = std::make_shared<qv::test::ScriptedWhisperBackend>();
//   backend->set_segments({" Hello there.", std::nullopt});  // what every decoding answers
//   backend->fail_loads("invalid model data (bad magic)");   // or fail_decodings(...)
//   auto engine = qv::test::scripted_engine(models_dir, backend);
//   ... engine->load_model("tiny"); engine->transcribe_audio(samples, "en");
//   backend->decodings().back().params.beam_search.beam_size;  // the parameters the engine built
//
// It records every load and decoding with the library's own parameter records (text fields copied,
// since the engine's pointers are valid only during the call), fails on demand and, when held,
// blocks each load or decoding until released, so a test can act while one runs. Every wait is
// bounded. Safe to call from several threads.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "audio/devices/hardware_profile.hpp"
#include "whisper_engine/backend.hpp"
#include "whisper_engine/whisper_engine.hpp"

namespace qv::test {

class ScriptedWhisperBackend final : public qv::whisper_engine::WhisperBackend {
public:
    struct Load {
        std::string path;
        whisper_context_params params;
    };
    struct Decoding {
        whisper_full_params params;  // pointer fields dangle after the call: use the copies below
        std::optional<std::string> language;
        std::optional<std::string> initial_prompt;
        const char* initial_prompt_address = nullptr;  // to tell a reused prompt copy from a new one
        std::size_t samples = 0;
    };

    qv::expected<std::shared_ptr<Context>, std::string> init_from_file(
        const std::string& path, const whisper_context_params& params) override;
    qv::expected<qv::whisper_engine::SegmentTexts, std::string> full_with_state(
        Context& context, const whisper_full_params& params, std::span<const float> samples) override;

    // What every later decoding answers (by default one segment, " scripted words").
    void set_segments(qv::whisper_engine::SegmentTexts segments);
    // Later loads or decodings fail with this text; none makes them succeed again.
    void fail_loads(std::optional<std::string> error);
    void fail_decodings(std::optional<std::string> error);

    // While held, each load waits (after it has been recorded) until release_loads(): a model that
    // takes long to load.
    void hold_loads();
    void release_loads();
    // While held, each decoding waits (after it has been recorded) until release().
    void hold_decodings();
    void release_decodings();
    // Waits until `n` decodings are waiting on the hold; false after `limit`.
    bool wait_for_held(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(30));

    std::vector<Load> loads() const;
    std::vector<Decoding> decodings() const;
    // Contexts handed out and not yet freed by their last owner.
    std::size_t live_contexts() const;

private:
    void set_held(bool& flag, bool held);  // flag is one of the two below, guarded by mutex_

    class ScriptedContext;
    struct Live;
    mutable std::mutex mutex_;  // guards every field below
    std::condition_variable changed_;
    qv::whisper_engine::SegmentTexts segments_{std::string(" scripted words")};
    std::optional<std::string> load_error_;
    std::optional<std::string> decode_error_;
    bool held_ = false;
    bool loads_held_ = false;
    std::size_t waiting_ = 0;
    std::vector<Load> loads_;
    std::vector<Decoding> decodings_;
    struct Live {
        std::mutex mutex;
        std::size_t count = 0;  // guarded by mutex
    };
    std::shared_ptr<Live> live_ = std::make_shared<Live>();  // outlives the backend if a context does
};

// A file that passes discovery's size and header rules for `size_mb` of the catalogue: the GGML
// magic, then a hole up to 90 % of the size (sparse, so it costs no disk).
void make_model_stub(const std::filesystem::path& path, std::uint32_t size_mb);
// The same for a catalogue name, in `models_dir`.
void make_catalogue_stub(const std::filesystem::path& models_dir, const std::string& name);

// An engine over `models_dir` decoding through `backend`, with the given hardware (default: 8 cores,
// MEMORY_GB unset, so the High tier).
std::shared_ptr<qv::whisper_engine::WhisperEngine> scripted_engine(
    const std::filesystem::path& models_dir, std::shared_ptr<ScriptedWhisperBackend> backend,
    qv::audio::devices::HardwareProfile hardware = qv::audio::devices::HardwareProfile::from_inputs(8,
                                                                                                    nullptr));

// The generated random-weight model (tools/gen_whisper_test_model.py) sized for "tiny-q5_1", and
// the words it emits in order whatever the audio.
std::filesystem::path generated_tiny_q5_1();
inline constexpr const char* GENERATED_MODEL_TEXT = "quiet river river lantern morning";
// Real speech: 11 s of 16 kHz mono from the library's package.
std::filesystem::path jfk_wav();

}  // namespace qv::test

namespace qv::test {

// Every log line of this test process, info lines included: on first use, standard error becomes a
// pseudo-terminal read by a thread, so the logger (installed afterwards) writes in terminal mode.
// Must be called before anything in the process logs; fails the test otherwise.
class TerminalLog {
public:
    static TerminalLog& get();
    std::string text() const;
    // Waits until the log holds `needle`; false after `limit`.
    bool wait_for(const std::string& needle,
                  std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
    // Waits until `needle` occurs at least `n` times, then answers how often it occurs.
    std::size_t count(const std::string& needle, std::size_t n,
                      std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

private:
    TerminalLog();
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace qv::test
