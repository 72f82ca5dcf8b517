#include "audio/vad/silero_model.hpp"

#include <onnxruntime_cxx_api.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "ml/onnx_env.hpp"

// The model bytes, placed in read-only data by the assembler (the path comes from the build).
extern "C" const unsigned char qv_silero_vad_model_start[];
extern "C" const unsigned char qv_silero_vad_model_end[];
asm(".pushsection .rodata.qv_silero_vad_model, \"a\", @progbits\n"
    ".balign 64\n"
    ".global qv_silero_vad_model_start\n"
    ".type qv_silero_vad_model_start, @object\n"
    "qv_silero_vad_model_start:\n"
    ".incbin \"" QV_SILERO_VAD_MODEL
    "\"\n"
    ".global qv_silero_vad_model_end\n"
    ".type qv_silero_vad_model_end, @object\n"
    "qv_silero_vad_model_end:\n"
    ".popsection\n");

namespace qv::audio::vad {

std::span<const unsigned char> silero_model_bytes() {
    return {qv_silero_vad_model_start,
            static_cast<std::size_t>(qv_silero_vad_model_end - qv_silero_vad_model_start)};
}

namespace {
constexpr std::array<std::int64_t, 2> INPUT_SHAPE{
    1, SileroSpeechProbability::CONTEXT + SileroSpeechProbability::WINDOW};
constexpr std::array<std::int64_t, 3> STATE_SHAPE{2, 1, 128};
constexpr std::array<std::int64_t, 2> OUTPUT_SHAPE{1, 1};
constexpr std::size_t STATE_SIZE = 2 * 1 * 128;
const char* const INPUT_NAMES[] = {"input", "state", "sr"};
const char* const OUTPUT_NAMES[] = {"output", "stateN"};

// Every detector runs the one session: a run is safe from several threads at once and keeps no state
// of its own (the recurrent state and the context travel with each detector), so the graph is
// optimised once per process instead of twice per recording start. A failed build is retried by the
// next detector.
struct SharedSession {
    std::mutex mu;
    Ort::Session* session = nullptr;  // guarded by mu; never destroyed, as the environment
    bool ended = false;               // guarded by mu; no build begins once set
};
SharedSession& shared() {
    static SharedSession s;
    return s;
}

qv::expected<Ort::Session*, std::string> shared_session() {
    SharedSession& s = shared();
    std::lock_guard lock(s.mu);
    if (s.session) return s.session;
    if (s.ended) return qv::unexpected(std::string("The program is ending"));
    try {
        Ort::SessionOptions options;
        options.SetIntraOpNumThreads(1);
        options.SetInterOpNumThreads(1);
        options.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_ALL);
        auto bytes = silero_model_bytes();
        s.session =
            std::make_unique<Ort::Session>(ml::ort_env(), bytes.data(), bytes.size(), options).release();
    } catch (const Ort::Exception& e) {
        return qv::unexpected(std::string(e.what()));
    }
    return s.session;
}

}  // namespace

void prepare_silero_session() { (void)shared_session(); }

void end_silero_session_builds() {
    SharedSession& s = shared();
    std::lock_guard lock(s.mu);
    s.ended = true;
}

struct SileroSpeechProbability::Impl {
    Ort::Session* session = nullptr;
    Ort::MemoryInfo memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    std::array<float, CONTEXT + WINDOW> input{};  // context followed by the window
    std::array<float, STATE_SIZE> state{};
    std::array<float, STATE_SIZE> state_out{};
    std::int64_t sr = 16000;
    float output = 0.0f;
};

SileroSpeechProbability::SileroSpeechProbability() : impl_(std::make_unique<Impl>()) {}
SileroSpeechProbability::~SileroSpeechProbability() = default;

qv::expected<std::unique_ptr<SileroSpeechProbability>, std::string> SileroSpeechProbability::create() {
    auto session = shared_session();
    if (!session) return qv::unexpected(session.error());
    std::unique_ptr<SileroSpeechProbability> p(new SileroSpeechProbability());
    p->impl_->session = *session;
    return p;
}

qv::expected<float, std::string> SileroSpeechProbability::probability(std::span<const float> window) {
    if (window.size() != WINDOW) return qv::unexpected(std::string("window must hold 512 samples"));
    Impl& m = *impl_;
    std::copy(window.begin(), window.end(), m.input.begin() + CONTEXT);
    try {
        Ort::Value inputs[] = {
            Ort::Value::CreateTensor<float>(m.memory, m.input.data(), m.input.size(), INPUT_SHAPE.data(),
                                            INPUT_SHAPE.size()),
            Ort::Value::CreateTensor<float>(m.memory, m.state.data(), m.state.size(), STATE_SHAPE.data(),
                                            STATE_SHAPE.size()),
            Ort::Value::CreateTensor<std::int64_t>(m.memory, &m.sr, 1, nullptr, 0),
        };
        Ort::Value outputs[] = {
            Ort::Value::CreateTensor<float>(m.memory, &m.output, 1, OUTPUT_SHAPE.data(), OUTPUT_SHAPE.size()),
            Ort::Value::CreateTensor<float>(m.memory, m.state_out.data(), m.state_out.size(),
                                            STATE_SHAPE.data(), STATE_SHAPE.size()),
        };
        m.session->Run(Ort::RunOptions{nullptr}, INPUT_NAMES, inputs, 3, OUTPUT_NAMES, outputs, 2);
    } catch (const Ort::Exception& e) {
        // The window is not taken as context: the next one starts from the same state.
        return qv::unexpected(std::string(e.what()));
    }
    m.state = m.state_out;
    std::copy(m.input.end() - CONTEXT, m.input.end(), m.input.begin());
    return m.output;
}

}  // namespace qv::audio::vad
