/*
 * Turns audio samples into text with timestamps using three ONNX Runtime sessions.
 * ParakeetModel::create opens the sessions and reads the vocabulary; after that,
 * transcribe_samples passes through recognize_batch, which runs the preprocessor and the encoder
 * on the whole batch and then tdt_decode on one item at a time. tdt_decode drives the decoder
 * network through a TdtStepper, and make_result turns the token ids into text and times.
 * Exceptions of the runtime are caught close to the calls and returned as ParakeetError values.
 * The functions that check and prepare optimised model copies work apart from loading, which does
 * not create a missing copy.
 */
#include "parakeet_engine/model.hpp"

// Must stand before pcre2.h, which uses it to map the generic pcre2_ names to the 8-bit functions;
// the text here is UTF-8 in bytes.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <cpu_provider_factory.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <pcre2.h>

#include <charconv>
#include <fstream>
#include <sstream>
#include <thread>

#include "ml/session_cache.hpp"
#include "platform/system_info.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/unicode.hpp"

namespace qv::parakeet_engine {

namespace fs = std::filesystem;

// Runtime, I/O and shape errors give a fixed text without detail_, so this message does not show
// their cause. The other kinds name the input, output or file concerned.
std::string ParakeetError::message() const {
    switch (kind_) {
        case Kind::OnnxRuntime:
            return "ORT error";
        case Kind::Io:
            return "I/O error";
        case Kind::ArrayShape:
            return "array shape error";
        case Kind::InputNotFound:
            return fmt::format("Model input not found: {}", detail_);
        case Kind::OutputNotFound:
            return fmt::format("Model output not found: {}", detail_);
        case Kind::TensorShape:
            return fmt::format("Failed to get tensor shape for input: {}", detail_);
        case Kind::Damaged:
            return fmt::format("{} is damaged", detail_);
    }
    return "ORT error";
}

// ---------------------------------------------------------------------------------------------
// Vocabulary

namespace {

// An unsigned 64-bit decimal with an optional leading '+'.
std::optional<std::uint64_t> parse_u64(std::string_view s) {
    // One plus sign is removed by hand because from_chars does not accept it: "+12" gives 12,
    // while "++12" still fails.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // Requires the whole text to be used up, so "12x" is refused, as is a number too large for 64
    // bits.
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

std::string replace_word_marker(std::string_view token) {
    static constexpr std::string_view MARKER = "\xE2\x96\x81";  // U+2581
    std::string out;
    // The marker takes three bytes and becomes one space, so the result is never longer than the
    // token and this one reservation is enough.
    out.reserve(token.size());
    for (std::size_t i = 0; i < token.size();) {
        if (token.substr(i, MARKER.size()) == MARKER) {
            out += ' ';
            i += MARKER.size();
        } else {
            out += token[i++];
        }
    }
    return out;
}

}  // namespace

// Reads lines of the form "token id" and places each token at the index given by its id. A missing
// <blk> is not an error here; blank_idx stays empty and ParakeetModel::create refuses the
// vocabulary.
qv::expected<Vocabulary, ParakeetError> parse_vocabulary(std::string_view text) {
    struct Entry {
        // A view into the caller's text, valid during this call; the tokens are copied into
        // strings when the table is filled.
        std::string_view token;
        std::uint64_t id;
    };
    std::vector<Entry> entries;
    std::optional<std::uint64_t> max_id;
    std::optional<std::uint64_t> blank;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = unicode::trim_end_unicode(text.substr(pos, end - pos));
        pos = end + 1;
        const std::size_t sp = line.find(' ');
        // Lines without a space, or whose second field is not a number, are skipped and do not
        // fail the file.
        if (sp == std::string_view::npos) continue;
        std::string_view token = line.substr(0, sp);
        std::string_view rest = line.substr(sp + 1);
        // The id ends at the next space, so further fields on the line are ignored: "a 5 x" gives
        // token "a" with id 5.
        std::string_view id_text = rest.substr(0, rest.find(' '));
        auto id = parse_u64(id_text);
        if (!id) continue;
        // The table is sized by the largest id, so a single corrupt line could otherwise ask for
        // billions of strings. A table without gaps stays below this bound, as each entry takes
        // several bytes: "a 0" and "b 1" on two lines are 7 bytes, and ids up to 6 pass.
        if (*id >= text.size()) {
            return qv::unexpected(
                ParakeetError::io(fmt::format("Vocabulary id {} is beyond the file's length", *id)));
        }
        entries.push_back({token, *id});
        max_id = max_id ? std::max(*max_id, *id) : *id;
        if (token == "<blk>") blank = *id;
    }
    Vocabulary v;
    // The size follows the largest id and not the number of lines: ids 0, 1 and 4 give 5 places,
    // with empty strings at 2 and 3. An empty vocabulary has size 0.
    v.vocab_size = max_id ? *max_id + 1 : 0;
    v.tokens.assign(v.vocab_size, std::string());
    // Entries are written in file order, so of two lines with the same id the later one stays.
    for (const auto& e : entries) v.tokens[e.id] = replace_word_marker(e.token);
    if (blank) v.blank_idx = static_cast<std::int32_t>(*blank);
    return v;
}

// ---------------------------------------------------------------------------------------------
// Text assembly

namespace {

// Holds the compiled pattern that cleans up spaces. Its first two branches match white space to be
// dropped, at the start of the text or before something that is not a word character. The third
// captures white space before a word character, which is kept as one plain space.
struct SpaceRegex {
    pcre2_code* code = nullptr;
    SpaceRegex() {
        // Word characters: letters, combining marks, decimal digits and connector punctuation.
        static constexpr const char* PATTERN =
            R"(\A\s|\s(?![\p{L}\p{M}\p{Nd}\p{Pc}])|(\s)(?=[\p{L}\p{M}\p{Nd}\p{Pc}]))";
        int err = 0;
        PCRE2_SIZE off = 0;
        // UCP makes \s follow Unicode, and MATCH_INVALID_UTF lets matching go on past bytes that
        // are not valid UTF-8 instead of failing. If compilation fails, code stays null and
        // assemble_text returns the text uncleaned.
        code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(PATTERN), PCRE2_ZERO_TERMINATED,
                             PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &err, &off, nullptr);
    }
};

const SpaceRegex& decode_space_re() {
    static const SpaceRegex re;  // compiled once, kept for the life of the program
    return re;
}

}  // namespace

// Joins the token texts and cleans the spaces that came from word markers. The pieces " hello", "
// world" and " ," join to " hello world ,": the first space is dropped, the second is kept, the
// one before the comma is dropped, and the result is "hello world,".
std::string assemble_text(const std::vector<std::string>& token_texts) {
    std::string joined;
    for (const auto& t : token_texts) joined += t;
    const auto& re = decode_space_re();
    if (re.code == nullptr) return joined;
    // The compiled pattern is shared and not changed by matching, while the match data is written
    // to, so each call makes its own.
    pcre2_match_data* md = pcre2_match_data_create_from_pattern(re.code, nullptr);
    std::string out;
    out.reserve(joined.size());
    PCRE2_SIZE start = 0;
    const auto* subject = reinterpret_cast<PCRE2_SPTR>(joined.data());
    while (start <= joined.size()) {
        // The whole text is passed with an offset, not a shortened text, so that \A matches at the
        // true beginning alone and the lookahead sees what follows.
        const int rc = pcre2_match(re.code, subject, joined.size(), start, 0, md, nullptr);
        if (rc < 0) break;
        const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
        out.append(joined, start, ov[0] - start);
        // The return value is one more than the highest group that took part, so 2 means the
        // capturing branch matched. Otherwise the white space is left out.
        const bool group1 = rc >= 2 && ov[2] != PCRE2_UNSET;
        if (group1) out += ' ';
        start = ov[1] > ov[0] ? ov[1] : ov[1] + 1;  // the pattern never matches empty; guard anyway
    }
    // Adds what follows the last match; with no match at all this is the complete text.
    if (start < joined.size()) out.append(joined, start, std::string::npos);
    pcre2_match_data_free(md);
    return out;
}

// ---------------------------------------------------------------------------------------------
// Decoding

namespace {

// Arg-max where a later value wins unless the best so far is strictly greater (so ties and NaNs
// go to the later index).
std::size_t argmax(std::span<const float> v) {
    // For {0.2, 0.9, 0.9} the best moves to 1 and then, on the tie, to 2. An empty span also gives
    // 0, so a caller must make sure there is something to choose from.
    std::size_t best = 0;
    for (std::size_t i = 1; i < v.size(); ++i)
        if (!(v[best] > v[i])) best = i;
    return best;
}

}  // namespace

// Greedy decoding over the encoder frames. Each step scores the current frame with the last
// emitted token, takes the best token, and moves forward by the predicted duration. t is the frame
// and emitted counts the tokens taken on it without moving on. An error from the stepper discards
// what was decoded so far.
qv::expected<TdtDecoded, ParakeetError> tdt_decode(std::size_t encoded_length, std::uint64_t vocab_size,
                                                   std::int32_t blank_idx, TdtStepper& stepper) {
    TdtDecoded out;
    std::vector<float> logits;
    std::size_t t = 0;
    std::uint32_t emitted = 0;
    while (t < encoded_length) {
        const std::int32_t previous = out.ids.empty() ? blank_idx : out.ids.back();
        if (auto r = stepper.step(t, previous, logits); !r) return qv::unexpected(r.error());
        const std::size_t n = logits.size();
        // A row holds vocab_size token scores, followed by the duration scores if the network has
        // them. With a vocabulary of 1000, a row of 1005 splits into 1000 and 5; a row of 1000 or
        // fewer is all tokens.
        const bool has_durations = n > vocab_size;
        const std::size_t token_count = has_durations ? static_cast<std::size_t>(vocab_size) : n;
        std::span<const float> all(logits);
        const std::int32_t token =
            token_count == 0 ? blank_idx : static_cast<std::int32_t>(argmax(all.first(token_count)));
        const bool blank = token == blank_idx;
        // The decoder's new state is kept only when a token is emitted. After a blank, the next
        // frame is scored from the same state as before.
        if (!blank) {
            stepper.keep_state();
            out.ids.push_back(token);
            out.frames.push_back(t);
            ++emitted;
        }
        // Without durations the decoder stays on a frame until a blank comes or the limit of
        // tokens per frame is reached.
        if (!has_durations) {
            if (blank || emitted >= MAX_TOKENS_PER_FRAME) {
                ++t;
                emitted = 0;
            }
            continue;
        }
        auto durations = all.subspan(token_count);
        // Chooses the duration with the same tie rule as the tokens. The result is an index into
        // TDT_DURATIONS, and one beyond that table counts as a single frame.
        const std::size_t d = durations.size() == 1 ? 0 : argmax(durations);
        std::size_t step = d < std::size(TDT_DURATIONS) ? TDT_DURATIONS[d] : 1;
        // A zero duration means more tokens may follow on this frame. After a blank nothing would
        // have changed, so the same step could repeat forever; the blank therefore moves on by
        // one. The token limit ends a run of non-blank tokens in the same way.
        if (step == 0) {
            if (blank) {
                step = 1;
            } else if (emitted < MAX_TOKENS_PER_FRAME) {
                continue;  // stay on this frame
            } else {
                step = 1;
            }
        }
        // The step may carry t past encoded_length, which simply ends the loop. The count starts
        // again because it belongs to one frame.
        t += step;
        emitted = 0;
    }
    return out;
}

// An id outside the vocabulary is never used as an index. The text is assembled from all tokens
// together, because whether a space stays depends on the character after it, which may belong to
// the next token.
TimestampedResult make_result(const TdtDecoded& decoded, const std::vector<std::string>& vocab) {
    TimestampedResult r;
    for (const auto id : decoded.ids)
        if (id >= 0 && static_cast<std::size_t>(id) < vocab.size()) r.tokens.push_back(vocab[id]);
    r.text = assemble_text(r.tokens);
    r.timestamps.reserve(decoded.frames.size());
    // The time is that of the frame on which the token was emitted, counted from the start of the
    // audio: frame 10 gives 10 times FRAME_SECONDS.
    for (const auto f : decoded.frames) r.timestamps.push_back(static_cast<float>(f) * FRAME_SECONDS);
    return r;
}

// ---------------------------------------------------------------------------------------------
// Sessions

namespace {

std::string element_type_name(ONNXTensorElementDataType t) {
    switch (t) {
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT:
            return "f32";
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64:
            return "i64";
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32:
            return "i32";
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16:
            return "f16";
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT8:
            return "i8";
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT8:
            return "u8";
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL:
            return "bool";
        default:
            // Types without a short name appear by number, so the log line stays useful for an
            // unexpected model.
            return fmt::format("type {}", static_cast<int>(t));
    }
}

// Describes an input for the log. A fixed dimension shows its size, an open one its symbolic name,
// or "?" when it has none: sizes {-1, 128, -1} with the first named "batch" give "f32 [batch, 128,
// ?]".
std::string describe_input(const Ort::TypeInfo& info) {
    if (info.GetONNXType() != ONNX_TYPE_TENSOR) return "non-tensor";
    auto tensor = info.GetTensorTypeAndShapeInfo();
    auto dims = tensor.GetShape();
    auto names = tensor.GetSymbolicDimensions();
    std::vector<std::string> parts;
    for (std::size_t i = 0; i < dims.size(); ++i) {
        if (dims[i] >= 0)
            parts.push_back(std::to_string(dims[i]));
        else if (i < names.size() && names[i] && *names[i])
            parts.emplace_back(names[i]);
        else
            parts.emplace_back("?");
    }
    return fmt::format("{} [{}]", element_type_name(tensor.GetElementType()), fmt::join(parts, ", "));
}

// The error_code form does not throw for file system errors; a path that cannot be examined counts
// as absent.
bool file_exists(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

}  // namespace

// Sets thread counts only when the process may use fewer processors than the machine has: 4 of 8
// gives 4 threads within an operator and 1 across operators. With 8 of 8, or when either number is
// unknown and comes as 0, the result is empty and the runtime's defaults stay.
std::optional<SessionThreads> session_threads(unsigned usable, unsigned machine) {
    if (usable == 0 || usable >= machine) return std::nullopt;
    return SessionThreads{static_cast<int>(usable), 1};
}

namespace {

// The file of network `base` in `dir`: the quantised one when asked for and present.
std::string network_file(const fs::path& dir, const std::string& base, bool quantized) {
    // init_session makes the same choice with log lines. The two must agree, or copies would be
    // prepared for a file that loading does not open.
    if (quantized && file_exists(dir / (base + ".int8.onnx"))) return base + ".int8.onnx";
    return base + ".onnx";
}

// The engine's sessions, and the optimised copies they open. A session for `background` work (making a
// copy) runs on one thread: it is meant for processors nothing else wants.
qv::ml::CachedSessionRequest session_request(const fs::path& model, bool encoder, bool background = false) {
    qv::ml::CachedSessionRequest request;
    request.model = model;
    // Captures background by value because the function is stored in the request and can run after
    // this call has returned.
    request.configure = [background](Ort::SessionOptions& options) {
        options.SetGraphOptimizationLevel(ORT_ENABLE_ALL);
        // The C function returns a status instead of throwing, so ThrowOnError is needed to notice
        // a failure. The 0 turns off the provider's memory arena.
        Ort::ThrowOnError(OrtSessionOptionsAppendExecutionProvider_CPU(options, 0));
        // The pools' threads sleep while they wait for work instead of spinning. Live, the networks
        // run on short pieces of speech with gaps between them, and a spinning thread burns its
        // processor through every gap: on 2 processors spinning cost a third more processor time per
        // second of conversation with no shorter lag, on 8 over three times as much with a longer one.
        options.AddConfigEntry("session.intra_op.allow_spinning", "0");
        options.AddConfigEntry("session.inter_op.allow_spinning", "0");
        if (background) {
            options.SetExecutionMode(ORT_SEQUENTIAL);
            options.SetIntraOpNumThreads(1);
            options.SetInterOpNumThreads(1);
        } else {
            options.SetExecutionMode(ORT_PARALLEL);
            if (const auto threads =
                    session_threads(qv::platform::usable_processors(), std::thread::hardware_concurrency())) {
                options.SetIntraOpNumThreads(threads->intra_op);
                options.SetInterOpNumThreads(threads->inter_op);
            }
        }
    };
    // The encoder holds nearly all of the weights: their repacked forms are made once and kept in the
    // mapped copy, so it runs at repacked speed without private copies of 600 MB. The small networks
    // run once per frame and repack their weights on every load.
    request.packing = encoder ? qv::ml::WeightPacking::InCopy : qv::ml::WeightPacking::OnLoad;
    return request;
}

// The base names shared by the two functions that deal with copies. They must match the names
// ParakeetModel::create loads, and the encoder's name also selects its weight packing.
const char* const NETWORKS[] = {"encoder-model", "decoder_joint-model", "nemo128"};

// Opens one network, preferring the quantised file when asked and falling back to the regular one.
// A missing regular file is not tested for here and shows up as a failure to open the session.
qv::expected<std::unique_ptr<Ort::Session>, ParakeetError> init_session(const fs::path& dir,
                                                                        const std::string& base,
                                                                        bool quantized) {
    std::string file;
    if (quantized) {
        file = base + ".int8.onnx";
        if (file_exists(dir / file)) {
            qv::log::info(MODEL_LOG_TARGET, "Loading quantized Parakeet model from {}...", file);
        } else {
            file = base + ".onnx";
            qv::log::info(MODEL_LOG_TARGET,
                          "Quantized model not found, loading regular Parakeet model from {}...", file);
        }
    } else {
        file = base + ".onnx";
        qv::log::info(MODEL_LOG_TARGET, "Loading Parakeet model from {}...", file);
    }
    try {
        // A missing copy is not made here: a recording may be waiting for this load. The engine makes
        // it in the background (prepare_model_copies).
        auto request = session_request(dir / file, base == "encoder-model");
        request.make_copy = false;
        auto session = qv::ml::create_cached_session(request);
        const auto names = session->GetInputNames();
        for (std::size_t i = 0; i < names.size(); ++i) {
            qv::log::info(MODEL_LOG_TARGET, "Parakeet Model '{}' input: name={}, type={}", file, names[i],
                          describe_input(session->GetInputTypeInfo(i)));
        }
        return session;
    } catch (const Ort::Exception& e) {
        // A file whose bytes are no model (its size may still be right): damaged, not a runtime fault.
        const OrtErrorCode code = e.GetOrtErrorCode();
        // These three codes say that the content could not be taken as a model. The damaged error
        // carries the file name so that the caller knows which file is concerned.
        if (code == ORT_INVALID_PROTOBUF || code == ORT_NO_MODEL || code == ORT_INVALID_GRAPH) {
            qv::log::warn(MODEL_LOG_TARGET, "Parakeet model file {} cannot be read as a model: {}", file,
                          e.what());
            return qv::unexpected(ParakeetError::damaged(file));
        }
        // Other failures, such as lack of memory, say nothing certain about the file and must not
        // mark it as damaged.
        return qv::unexpected(ParakeetError::onnx(e.what()));
    }
}

bool has_name(const std::vector<std::string>& names, std::string_view name) {
    for (const auto& n : names)
        if (n == name) return true;
    return false;
}

// Runs a session and returns the named outputs; a name the session does not declare is
// OutputNotFound (checked in the order given).
qv::expected<std::vector<Ort::Value>, ParakeetError> run(Ort::Session& session,
                                                         const std::vector<const char*>& input_names,
                                                         std::vector<Ort::Value>& inputs,
                                                         const std::vector<const char*>& output_names) {
    // The output names go to the runtime as they are; the callers run require_outputs first, which
    // yields OutputNotFound. Inputs are matched to names by position, and the buffers behind them
    // must live until Run returns.
    try {
        std::vector<Ort::Value> outputs =
            session.Run(Ort::RunOptions{nullptr}, input_names.data(), inputs.data(), inputs.size(),
                        output_names.data(), output_names.size());
        return outputs;
    } catch (const Ort::Exception& e) {
        return qv::unexpected(ParakeetError::onnx(e.what()));
    }
}

// Reports the first requested name that the session does not declare. Without this check, a model
// with other output names would fail inside Run with a general runtime error.
qv::expected<void, ParakeetError> require_outputs(Ort::Session& session,
                                                  const std::vector<const char*>& names) {
    std::vector<std::string> declared;
    try {
        declared = session.GetOutputNames();
    } catch (const Ort::Exception& e) {
        return qv::unexpected(ParakeetError::onnx(e.what()));
    }
    for (const char* n : names)
        if (!has_name(declared, n)) return qv::unexpected(ParakeetError::output_not_found(n));
    return {};
}

// Copies shape and elements out of a tensor, so the result no longer depends on the runtime's
// value.
template <class T>
qv::expected<std::pair<std::vector<std::int64_t>, std::vector<T>>, ParakeetError> copy_out(Ort::Value& v) {
    try {
        auto info = v.GetTensorTypeAndShapeInfo();
        const auto want = Ort::TypeToTensorType<T>::type;
        // Checked before the data is read, because the typed pointer converts nothing: reading
        // float data as 64-bit integers would give wrong numbers and run past the buffer.
        if (info.GetElementType() != want)
            return qv::unexpected(ParakeetError::onnx("unexpected element type"));
        auto shape = info.GetShape();
        const std::size_t count = info.GetElementCount();
        const T* p = v.GetTensorData<T>();
        return std::pair{shape, std::vector<T>(p, p + count)};
    } catch (const Ort::Exception& e) {
        return qv::unexpected(ParakeetError::onnx(e.what()));
    }
}

const Ort::MemoryInfo& cpu_memory() {
    // Describes ordinary processor memory to the runtime. It is created on first use and shared by
    // the tensors made in view.
    static const Ort::MemoryInfo info = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    return info;
}

// Wraps the caller's buffer as a tensor without copying, so the buffer must outlive the value. The
// const_cast is there because CreateTensor takes a mutable pointer; these tensors serve as inputs
// only. It throws if count is too small for the shape, so callers build their inputs inside a try
// block.
template <class T>
Ort::Value view(const T* data, std::size_t count, const std::vector<std::int64_t>& shape) {
    return Ort::Value::CreateTensor<T>(cpu_memory(), const_cast<T*>(data), count, shape.data(), shape.size());
}

}  // namespace

// True when each of the three networks has a current copy; the first one without ends the check.
bool model_copies_current(const fs::path& model_dir, bool quantized) {
    for (const char* base : NETWORKS) {
        const bool encoder = std::string_view(base) == "encoder-model";
        // The preprocessor is taken in its regular form even when quantised networks are wanted,
        // just as ParakeetModel::create loads it.
        const std::string file =
            network_file(model_dir, base, quantized && std::string_view(base) != "nemo128");
        if (!qv::ml::cached_copy_is_current(session_request(model_dir / file, encoder))) return false;
    }
    return true;
}

// Makes the copies that are not current, one network after another. Copies already made are
// skipped, so a call after an interruption carries on with the first one still needed.
CopyPreparation prepare_model_copies(const fs::path& model_dir, bool quantized,
                                     const std::function<bool()>& may_go_on) {
    for (const char* base : NETWORKS) {
        const bool encoder = std::string_view(base) == "encoder-model";
        const std::string file =
            network_file(model_dir, base, quantized && std::string_view(base) != "nemo128");
        const auto request = session_request(model_dir / file, encoder, true);
        if (qv::ml::cached_copy_is_current(request)) continue;
        // Asked just before a copy is begun, so a copy under way is not broken off by it. An empty
        // function means there is no objection.
        if (may_go_on && !may_go_on()) return CopyPreparation::Interrupted;
        // A failure ends the work at once, and the networks after it are not tried in this call.
        if (!qv::ml::prepare_cached_copy(request)) return CopyPreparation::Failed;
    }
    return CopyPreparation::Done;
}

// Loads the three sessions and the vocabulary, and returns a model only when all of them are
// usable. On an early return the unique_ptr destroys the partly filled object together with the
// sessions opened so far.
qv::expected<std::unique_ptr<ParakeetModel>, ParakeetError> ParakeetModel::create(const fs::path& model_dir,
                                                                                  bool quantized) {
    std::unique_ptr<ParakeetModel> m(new ParakeetModel());
    auto encoder = init_session(model_dir, "encoder-model", quantized);
    if (!encoder) return qv::unexpected(encoder.error());
    m->encoder_ = std::move(*encoder);
    auto decoder = init_session(model_dir, "decoder_joint-model", quantized);
    if (!decoder) return qv::unexpected(decoder.error());
    m->decoder_joint_ = std::move(*decoder);
    auto pre = init_session(model_dir, "nemo128", false);
    if (!pre) return qv::unexpected(pre.error());
    m->preprocessor_ = std::move(*pre);

    std::ifstream in(model_dir / "vocab.txt", std::ios::binary);
    // An empty file passes the checks here and in the parser, and is refused below because it has
    // no <blk>.
    if (!in) return qv::unexpected(ParakeetError::io("cannot open vocab.txt"));
    std::ostringstream buf;
    buf << in.rdbuf();
    if (in.bad()) return qv::unexpected(ParakeetError::io("cannot read vocab.txt"));
    const std::string text = buf.str();
    if (!qv::text::valid_utf8(text))
        return qv::unexpected(ParakeetError::io("stream did not contain valid UTF-8"));
    auto vocab = parse_vocabulary(text);
    if (!vocab) return qv::unexpected(vocab.error());
    // Decoding cannot do without the blank: it stands for the previous token at the start and
    // marks the steps that emit nothing.
    if (!vocab->blank_idx) return qv::unexpected(ParakeetError::io("Missing <blk> token in vocabulary"));
    m->vocab_ = std::move(vocab->tokens);
    m->vocab_size_ = vocab->vocab_size;
    m->blank_idx_ = *vocab->blank_idx;
    qv::log::info(MODEL_LOG_TARGET, "Loaded Parakeet vocabulary with {} tokens, blank_idx={}", m->vocab_size_,
                  m->blank_idx_);
    return m;
}

ParakeetModel::~ParakeetModel() {
    // Logged before the members are released, while the vocabulary size can still be read.
    qv::log::debug(MODEL_LOG_TARGET, "Dropping ParakeetModel with {} vocab tokens", vocab_.size());
    encoder_.reset();
    decoder_joint_.reset();
    preprocessor_.reset();
    vocab_.clear();
}

// Turns samples into features. waveforms holds the items one after another, all with the same
// number of samples, and lengths gives the valid count of each.
qv::expected<std::pair<ParakeetModel::Tensor, ParakeetModel::Lengths>, ParakeetError>
ParakeetModel::preprocess(std::span<const float> waveforms, std::size_t batch,
                          std::span<const std::int64_t> lengths) {
    qv::log::trace(MODEL_LOG_TARGET, "Running Parakeet preprocessor inference...");
    const std::vector<const char*> in_names{"waveforms", "waveforms_lens"};
    const std::vector<const char*> out_names{"features", "features_lens"};
    if (auto r = require_outputs(*preprocessor_, out_names); !r) return qv::unexpected(r.error());
    // Guards the division for an empty batch. With 2 items, 32000 samples in all give the shape
    // [2, 16000].
    const std::int64_t samples = batch == 0 ? 0 : static_cast<std::int64_t>(waveforms.size() / batch);
    const std::vector<std::int64_t> wshape{static_cast<std::int64_t>(batch), samples};
    const std::vector<std::int64_t> lshape{static_cast<std::int64_t>(lengths.size())};
    // These are views on the caller's samples and lengths, which must stay unchanged until the run
    // is over.
    std::vector<Ort::Value> inputs;
    try {
        inputs.push_back(view(waveforms.data(), waveforms.size(), wshape));
        inputs.push_back(view(lengths.data(), lengths.size(), lshape));
    } catch (const Ort::Exception& e) {
        return qv::unexpected(ParakeetError::onnx(e.what()));
    }
    auto outs = run(*preprocessor_, in_names, inputs, out_names);
    if (!outs) return qv::unexpected(outs.error());
    // The results follow the order of out_names, so 0 is the features and 1 their lengths.
    auto f = copy_out<float>((*outs)[0]);
    if (!f) return qv::unexpected(f.error());
    auto l = copy_out<std::int64_t>((*outs)[1]);
    if (!l) return qv::unexpected(l.error());
    return std::pair{Tensor{std::move(f->first), std::move(f->second)},
                     Lengths{std::move(l->first), std::move(l->second)}};
}

qv::expected<std::pair<ParakeetModel::Tensor, ParakeetModel::Lengths>, ParakeetError> ParakeetModel::encode(
    const Tensor& features, const Lengths& lengths) {
    qv::log::trace(MODEL_LOG_TARGET, "Running Parakeet encoder inference...");
    const std::vector<const char*> in_names{"audio_signal", "length"};
    const std::vector<const char*> out_names{"outputs", "encoded_lengths"};
    if (auto r = require_outputs(*encoder_, out_names); !r) return qv::unexpected(r.error());
    std::vector<Ort::Value> inputs;
    try {
        inputs.push_back(view(features.data.data(), features.data.size(), features.shape));
        inputs.push_back(view(lengths.data.data(), lengths.data.size(), lengths.shape));
    } catch (const Ort::Exception& e) {
        return qv::unexpected(ParakeetError::onnx(e.what()));
    }
    auto outs = run(*encoder_, in_names, inputs, out_names);
    if (!outs) return qv::unexpected(outs.error());
    auto o = copy_out<float>((*outs)[0]);
    if (!o) return qv::unexpected(o.error());
    auto l = copy_out<std::int64_t>((*outs)[1]);
    if (!l) return qv::unexpected(l.error());
    const auto& shape = o->first;
    // The loops below take their limits from these three sizes, so rank and sign are checked
    // first.
    if (shape.size() != 3 || shape[0] < 0 || shape[1] < 0 || shape[2] < 0)
        return qv::unexpected(ParakeetError::array_shape("encoder output is not of rank 3"));
    // [batch, hidden, frames] -> [batch, frames, hidden]
    const auto b = static_cast<std::size_t>(shape[0]), h = static_cast<std::size_t>(shape[1]),
               t = static_cast<std::size_t>(shape[2]);
    // The axes are swapped so that the values of one frame lie side by side, which lets the
    // decoder take a frame as a plain slice. With 1 item, 2 hidden values and 3 frames, the order
    // a0 a1 a2 b0 b1 b2 becomes a0 b0 a1 b1 a2 b2; a1 moves from index 1 to index 2.
    std::vector<float> moved(o->second.size());
    const auto& src = o->second;
    for (std::size_t i = 0; i < b; ++i)
        for (std::size_t k = 0; k < h; ++k)
            for (std::size_t j = 0; j < t; ++j) moved[(i * t + j) * h + k] = src[(i * h + k) * t + j];
    return std::pair{Tensor{{shape[0], shape[2], shape[1]}, std::move(moved)},
                     Lengths{std::move(l->first), std::move(l->second)}};
}

// Builds the all-zero state with which decoding of an item starts. The sizes are read from the
// decoder's declared inputs, so they are not fixed in this code.
qv::expected<ParakeetModel::DecoderState, ParakeetError> ParakeetModel::create_decoder_state() {
    DecoderState state;
    try {
        const auto names = decoder_joint_->GetInputNames();
        for (const char* want : {"input_states_1", "input_states_2"}) {
            // The number of names serves as the mark for "not found", as no valid index can reach
            // it.
            std::size_t index = names.size();
            for (std::size_t i = 0; i < names.size(); ++i)
                if (names[i] == want) index = i;
            if (index == names.size()) return qv::unexpected(ParakeetError::input_not_found(want));
            auto info = decoder_joint_->GetInputTypeInfo(index);
            if (info.GetONNXType() != ONNX_TYPE_TENSOR)
                return qv::unexpected(ParakeetError::tensor_shape(want));
            auto dims = info.GetTensorTypeAndShapeInfo().GetShape();
            // The first and third sizes must be fixed, because they decide how much to allocate.
            // The second is the batch and may be open; it is set to 1 since items are decoded
            // singly. Declared sizes {2, -1, 640} give the shape {2, 1, 640} and 1280 zeros.
            if (dims.size() < 3 || dims[0] <= 0 || dims[2] <= 0)
                return qv::unexpected(ParakeetError::tensor_shape(want));
            Tensor& s = std::string_view(want) == "input_states_1" ? state.s1 : state.s2;
            s.shape = {dims[0], 1, dims[2]};
            s.data.assign(static_cast<std::size_t>(dims[0] * dims[2]), 0.0f);
        }
    } catch (const Ort::Exception& e) {
        return qv::unexpected(ParakeetError::onnx(e.what()));
    }
    return state;
}

// Runs the decoder for one frame and one previous token, and returns the scores with the new
// state. The state passed in is not changed, so the caller can drop the new one and repeat from
// the old.
qv::expected<std::pair<std::vector<float>, ParakeetModel::DecoderState>, ParakeetError>
ParakeetModel::decode_step(const std::vector<std::int32_t>& ids, const DecoderState& state,
                           std::span<const float> frame) {
    qv::log::trace(MODEL_LOG_TARGET, "Running Parakeet decoder inference...");
    const std::int32_t previous = ids.empty() ? blank_idx_ : ids.back();
    const std::vector<const char*> in_names{"encoder_outputs", "targets", "target_length", "input_states_1",
                                            "input_states_2"};
    const std::vector<const char*> out_names{"outputs", "output_states_1", "output_states_2"};
    if (auto r = require_outputs(*decoder_joint_, out_names); !r) return qv::unexpected(r.error());
    // One item, all hidden values, one frame: the network takes the frame with the hidden axis
    // before the time axis, unlike the swapped layout encode returns.
    const std::vector<std::int64_t> frame_shape{1, static_cast<std::int64_t>(frame.size()), 1};
    const std::vector<std::int64_t> targets_shape{1, 1};
    const std::vector<std::int64_t> length_shape{1};
    const std::int32_t target_length = 1;
    std::vector<Ort::Value> inputs;
    try {
        inputs.push_back(view(frame.data(), frame.size(), frame_shape));
        // This tensor and the next point at local variables, which stay in place until the run
        // below has finished.
        inputs.push_back(view(&previous, 1, targets_shape));
        inputs.push_back(view(&target_length, 1, length_shape));
        inputs.push_back(view(state.s1.data.data(), state.s1.data.size(), state.s1.shape));
        inputs.push_back(view(state.s2.data.data(), state.s2.data.size(), state.s2.shape));
    } catch (const Ort::Exception& e) {
        return qv::unexpected(ParakeetError::onnx(e.what()));
    }
    auto outs = run(*decoder_joint_, in_names, inputs, out_names);
    if (!outs) return qv::unexpected(outs.error());
    auto logits = copy_out<float>((*outs)[0]);
    if (!logits) return qv::unexpected(logits.error());
    qv::log::trace(MODEL_LOG_TARGET, "Parakeet Logits shape: [{}], vocab_size: {}",
                   fmt::join(logits->first, ", "), vocab_size_);
    DecoderState next;
    for (int k = 0; k < 2; ++k) {
        // The two states follow the scores in out_names, hence the index 1 + k.
        auto s = copy_out<float>((*outs)[1 + k]);
        if (!s) return qv::unexpected(s.error());
        if (s->first.size() != 3) return qv::unexpected(ParakeetError::array_shape("state is not of rank 3"));
        (k == 0 ? next.s1 : next.s2) = Tensor{std::move(s->first), std::move(s->second)};
    }
    const auto& lshape = logits->first;
    // Excludes a division by zero in the next step.
    if (lshape.empty() || lshape[0] <= 0)
        return qv::unexpected(ParakeetError::array_shape("logits have an empty first axis"));
    // Keeps the part that belongs to the first entry of the first axis: a shape of [1, 1, 1, 1030]
    // leaves all 1030 scores, as a flat row for tdt_decode.
    const std::size_t row = logits->second.size() / static_cast<std::size_t>(lshape[0]);
    logits->second.resize(row);
    return std::pair{std::move(logits->second), std::move(next)};
}

namespace {

// Feeds encoder rows to the decoder-joint network; the previous token goes in as the only id (the
// network reads the last one, and blank is never emitted, so blank means "nothing yet").
class ModelStepper final : public TdtStepper {
public:
    // Keeps a reference to the model and a view of the frames, so both must outlive the stepper.
    // The state is taken over and changes from step to step, so a stepper serves one item.
    ModelStepper(ParakeetModel& model, std::span<const float> frames, std::size_t hidden,
                 ParakeetModel::DecoderState state)
        : model_(model), frames_(frames), hidden_(hidden), state_(std::move(state)) {}

    qv::expected<void, ParakeetError> step(std::size_t t, std::int32_t previous,
                                           std::vector<float>& logits) override {
        // Refuses a frame that is not fully inside the data, before the slice is taken: with 3
        // frames of 4 values, t = 3 would need 16 of the 12 values.
        if ((t + 1) * hidden_ > frames_.size())
            return qv::unexpected(ParakeetError::array_shape("encoded length exceeds the encoder frames"));
        last_.assign(1, previous);
        auto r = model_.decode_step(last_, state_, frames_.subspan(t * hidden_, hidden_));
        if (!r) return qv::unexpected(r.error());
        logits = std::move(r->first);
        // The new state waits here until the caller decides. If keep_state is not called, the next
        // step overwrites it and starts from the old state_ again.
        pending_ = std::move(r->second);
        return {};
    }
    // Moves the waiting state, so it is to be called at most once after a successful step, as
    // tdt_decode does for an emitted token.
    void keep_state() override { state_ = std::move(pending_); }

private:
    ParakeetModel& model_;
    std::span<const float> frames_;
    std::size_t hidden_;
    ParakeetModel::DecoderState state_, pending_;
    std::vector<std::int32_t> last_;
};

}  // namespace

// Runs the first two networks on the batch as a whole and decodes the items in order. An error in
// one item fails the call, and results of earlier items are not returned.
qv::expected<std::vector<TimestampedResult>, ParakeetError> ParakeetModel::recognize_batch(
    std::span<const float> waveforms, std::size_t batch, std::span<const std::int64_t> lengths) {
    auto features = preprocess(waveforms, batch, lengths);
    if (!features) return qv::unexpected(features.error());
    auto encoded = encode(features->first, features->second);
    if (!encoded) return qv::unexpected(encoded.error());
    const auto& frames = encoded->first;  // [batch, frames, hidden]
    const auto& lens = encoded->second.data;
    // Takes the smaller count so that neither the frames nor the lengths are read past their end.
    const auto items = std::min(static_cast<std::size_t>(frames.shape[0]), lens.size());
    const auto t_count = static_cast<std::size_t>(frames.shape[1]);
    const auto hidden = static_cast<std::size_t>(frames.shape[2]);
    std::vector<TimestampedResult> results;
    for (std::size_t i = 0; i < items; ++i) {
        const std::int64_t len = lens[i];
        // The length comes from the network, so it is checked before it is used as the number of
        // frames to decode. Frames after it are not decoded.
        if (len < 0 || static_cast<std::size_t>(len) > t_count)
            return qv::unexpected(ParakeetError::array_shape("encoded length exceeds the encoder frames"));
        // Each item gets a fresh zero state, so nothing from one recording influences the next.
        auto state = create_decoder_state();
        if (!state) return qv::unexpected(state.error());
        // Items lie one after another in equal blocks: with 100 frames of 1024 values, item 1
        // starts at 102400.
        std::span<const float> item(frames.data.data() + i * t_count * hidden, t_count * hidden);
        ModelStepper stepper(*this, item, hidden, std::move(*state));
        auto decoded = tdt_decode(static_cast<std::size_t>(len), vocab_size_, blank_idx_, stepper);
        if (!decoded) return qv::unexpected(decoded.error());
        // Silence is a normal outcome: the item still gets a result, with empty text and no
        // timestamps.
        if (decoded->ids.empty()) {
            qv::log::debug(
                MODEL_LOG_TARGET,
                "Parakeet decoded zero tokens (all blank) for audio with {} encoding timesteps - audio "
                "may be too short or low energy",
                len);
        }
        results.push_back(make_result(*decoded, vocab_));
    }
    return results;
}

// Runs a single recording as a batch of one, whose length is the full number of samples. samples
// is held by value here, so the views made during recognition stay valid throughout.
qv::expected<TimestampedResult, ParakeetError> ParakeetModel::transcribe_samples(std::vector<float> samples) {
    const std::int64_t n = static_cast<std::int64_t>(samples.size());
    const std::int64_t lens[] = {n};
    auto results = recognize_batch(samples, 1, lens);
    if (!results) return qv::unexpected(results.error());
    // Possible when the encoder returns no items or no lengths; front() on an empty vector would
    // be undefined.
    if (results->empty()) return qv::unexpected(ParakeetError::io("No transcription result returned"));
    return std::move(results->front());
}

}  // namespace qv::parakeet_engine
