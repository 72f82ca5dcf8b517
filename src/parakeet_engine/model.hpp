#pragma once
// One loaded Parakeet model: three ONNX Runtime sessions (feature extractor, acoustic encoder and the
// combined prediction-and-joint network) and the token vocabulary of one model folder. It turns one
// utterance of 16 kHz mono samples into text with greedy token-and-duration (TDT) decoding.
//
// Every operation that runs a network needs exclusive access to the model; the engine's model slot
// provides it.
#include <onnxruntime_cxx_api.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/expected.hpp"

namespace qv::parakeet_engine {

inline constexpr const char* MODEL_LOG_TARGET = "app_lib::parakeet_engine::model";

// Encoder frames to advance for duration index 0 to 4.
inline constexpr std::uint32_t TDT_DURATIONS[] = {0, 1, 2, 3, 4};
inline constexpr std::uint32_t MAX_TOKENS_PER_FRAME = 3;
inline constexpr float FRAME_SECONDS = 0.08f;

class ParakeetError {
public:
    enum class Kind { OnnxRuntime, Io, ArrayShape, InputNotFound, OutputNotFound, TensorShape, Damaged };

    static ParakeetError onnx(std::string inner) { return {Kind::OnnxRuntime, std::move(inner)}; }
    static ParakeetError io(std::string inner) { return {Kind::Io, std::move(inner)}; }
    static ParakeetError array_shape(std::string inner) { return {Kind::ArrayShape, std::move(inner)}; }
    static ParakeetError input_not_found(std::string name) { return {Kind::InputNotFound, std::move(name)}; }
    static ParakeetError output_not_found(std::string name) {
        return {Kind::OutputNotFound, std::move(name)};
    }
    static ParakeetError tensor_shape(std::string name) { return {Kind::TensorShape, std::move(name)}; }
    // A model file the runtime cannot read as a model (its bytes are not one): `file` is its name.
    static ParakeetError damaged(std::string file) { return {Kind::Damaged, std::move(file)}; }

    ParakeetError() = default;
    Kind kind() const { return kind_; }
    // The inner error (runtime or I/O text) or the tensor name; never shown to the user for the first
    // three kinds, but kept for logs and tests.
    const std::string& detail() const { return detail_; }
    // The user-facing message.
    std::string message() const;

private:
    ParakeetError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
    Kind kind_ = Kind::OnnxRuntime;
    std::string detail_;
};

struct TimestampedResult {
    std::string text;
    std::vector<float> timestamps;  // seconds, one per emitted token id
    std::vector<std::string> tokens;
};

struct Vocabulary {
    std::vector<std::string> tokens;  // by id; the word-start marker already turned into a space
    std::uint64_t vocab_size = 0;
    std::optional<std::int32_t> blank_idx;
};

// Parses "vocab.txt" ("<token> <id>" per line). Refuses (Io) a largest id at or beyond the text's
// byte length: such a table would be mostly empty and could exhaust memory.
qv::expected<Vocabulary, ParakeetError> parse_vocabulary(std::string_view text);

// Joins token texts and normalises white space: a space is dropped at the start, before a non-word
// character and at the end, and kept as one space before a word character.
std::string assemble_text(const std::vector<std::string>& token_texts);

// One decoder-joint run, as the greedy decoder sees it.
class TdtStepper {
public:
    virtual ~TdtStepper() = default;
    // Scores frame t given the previous token; the new recurrent state stays pending.
    virtual qv::expected<void, ParakeetError> step(std::size_t t, std::int32_t previous_token,
                                                   std::vector<float>& logits) = 0;
    // Makes the pending state the current one (after a non-blank token).
    virtual void keep_state() = 0;
};

struct TdtDecoded {
    std::vector<std::int32_t> ids;
    std::vector<std::size_t> frames;  // the frame index at which each id was emitted
};

// Greedy TDT decoding over encoded_length frames: the token is the arg-max of the first vocab_size
// logits, the duration index the arg-max of the rest (ties go to the later index).
qv::expected<TdtDecoded, ParakeetError> tdt_decode(std::size_t encoded_length, std::uint64_t vocab_size,
                                                   std::int32_t blank_idx, TdtStepper& stepper);

// Builds the result of one utterance from decoded ids.
TimestampedResult make_result(const TdtDecoded& decoded, const std::vector<std::string>& vocab);

// The thread pools of the engine's sessions on a process that may use `usable` of the machine's
// `machine` processors. The runtime sizes its pools by the machine; held to fewer processors (a
// container's CPU limit, taskset), a session would run more busy-waiting threads than there are
// processors for them, which made a 10 s utterance take 10 s on 2 of 16 processors instead of under
// one. Then the work runs on one pool of `usable` threads (intra-op) and one inter-op thread, since
// a second pool only competes for the same processors; with every processor usable the runtime's
// own sizes stand (none returned).
struct SessionThreads {
    int intra_op = 0;
    int inter_op = 0;
    bool operator==(const SessionThreads&) const = default;
};
std::optional<SessionThreads> session_threads(unsigned usable, unsigned machine);

// The optimised copies of a model folder's networks (see ml/session_cache.hpp), which a load opens when
// they are current and otherwise leaves for this: making them takes several times as long as a load.
enum class CopyPreparation { Done, Interrupted, Failed };
// Whether every network of the folder has a current copy.
bool model_copies_current(const std::filesystem::path& model_dir, bool quantized);
// Makes the copies that are missing or stale, one network at a time on the calling thread and one
// runtime thread; before each it asks `may_go_on` and stops (Interrupted) when told not to. Failed
// when a copy could not be made (the load then keeps using the original).
CopyPreparation prepare_model_copies(const std::filesystem::path& model_dir, bool quantized,
                                     const std::function<bool()>& may_go_on = {});

class ParakeetModel {
public:
    static qv::expected<std::unique_ptr<ParakeetModel>, ParakeetError> create(
        const std::filesystem::path& model_dir, bool quantized);
    ~ParakeetModel();
    ParakeetModel(const ParakeetModel&) = delete;
    ParakeetModel& operator=(const ParakeetModel&) = delete;

    qv::expected<TimestampedResult, ParakeetError> transcribe_samples(std::vector<float> samples);
    // waveforms is row-major [batch, samples]; lengths holds one sample count per row.
    qv::expected<std::vector<TimestampedResult>, ParakeetError> recognize_batch(
        std::span<const float> waveforms, std::size_t batch, std::span<const std::int64_t> lengths);

    std::uint64_t vocab_size() const { return vocab_size_; }
    std::int32_t blank_idx() const { return blank_idx_; }
    const std::vector<std::string>& vocab() const { return vocab_; }

    struct Tensor {
        std::vector<std::int64_t> shape;
        std::vector<float> data;
    };
    struct Lengths {
        std::vector<std::int64_t> shape;
        std::vector<std::int64_t> data;
    };
    struct DecoderState {
        Tensor s1, s2;
    };

    // The steps of recognize_batch, exposed for benchmarks.
    qv::expected<std::pair<Tensor, Lengths>, ParakeetError> preprocess(std::span<const float> waveforms,
                                                                       std::size_t batch,
                                                                       std::span<const std::int64_t> lengths);
    qv::expected<std::pair<Tensor, Lengths>, ParakeetError> encode(const Tensor& features,
                                                                   const Lengths& lengths);
    qv::expected<DecoderState, ParakeetError> create_decoder_state();
    qv::expected<std::pair<std::vector<float>, DecoderState>, ParakeetError> decode_step(
        const std::vector<std::int32_t>& ids, const DecoderState& state, std::span<const float> frame);

private:
    ParakeetModel() = default;
    // Declared in the order they are released.
    std::unique_ptr<Ort::Session> encoder_;
    std::unique_ptr<Ort::Session> decoder_joint_;
    std::unique_ptr<Ort::Session> preprocessor_;
    std::vector<std::string> vocab_;
    std::uint64_t vocab_size_ = 0;
    std::int32_t blank_idx_ = 0;
};

}  // namespace qv::parakeet_engine
