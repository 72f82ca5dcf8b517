/*
 * Runs model loads and decodings through whisper.cpp and turns the library's own log lines into
 * the text of a failed call. The callback gathers pieces per thread in THREAD_LOG; while an
 * ErrorCapture lives on that thread, completed error lines are also copied into its vector, and a
 * failing call returns the first of them. The backend's constructor installs the callback, so the
 * bridge is in place before the backend's first load.
 */
#include "whisper_engine/backend.hpp"

#include <fmt/format.h>

#include <mutex>

#include "ggml-backend.h"
#include "util/log.hpp"

namespace qv::whisper_engine {

namespace {

// The library writes a line in pieces (GGML_LOG_LEVEL_CONT continues the previous one); each thread
// gathers its pieces until a line feed. While a load or a decoding runs on a thread, that thread
// also keeps its error lines: they become the text of the call's failure.
struct ThreadLog {
    ggml_log_level level = GGML_LOG_LEVEL_INFO;
    std::string pending;
    std::vector<std::string>* errors = nullptr;  // set by ErrorCapture
};
// One record per thread: an error logged from another thread is still logged, but it does not
// reach the capture of the thread that made the call.
thread_local ThreadLog THREAD_LOG;

void write_line(ggml_log_level level, const std::string& line) {
    if (line.empty()) return;
    switch (level) {
        case GGML_LOG_LEVEL_ERROR:
            qv::log::error(LIBRARY_LOG_TARGET, "{}", line);
            if (THREAD_LOG.errors) THREAD_LOG.errors->push_back(line);
            break;
        case GGML_LOG_LEVEL_WARN:
            qv::log::warn(LIBRARY_LOG_TARGET, "{}", line);
            break;
        default:
            qv::log::debug(LIBRARY_LOG_TARGET, "{}", line);
            break;
    }
}

void library_log(ggml_log_level level, const char* text, void*) {
    if (text == nullptr) return;
    ThreadLog& t = THREAD_LOG;
    if (level != GGML_LOG_LEVEL_CONT) {
        // A piece that is not a continuation ends an unfinished line, which must go out under its
        // old level before the level is replaced.
        if (!t.pending.empty()) write_line(t.level, t.pending);
        t.pending.clear();
        t.level = level;
    }
    t.pending += text;
    std::size_t nl;
    // One piece can complete several lines or none: "a\nb" writes "a" and keeps "b" until a later
    // piece brings its line feed.
    while ((nl = t.pending.find('\n')) != std::string::npos) {
        write_line(t.level, t.pending.substr(0, nl));
        t.pending.erase(0, nl + 1);
    }
}

// Collects the library's error lines on this thread for the scope of one call.
class ErrorCapture {
public:
    // Only one capture may live on a thread at a time, because the destructor sets null and does
    // not restore an earlier pointer.
    ErrorCapture() { THREAD_LOG.errors = &errors_; }
    ~ErrorCapture() { THREAD_LOG.errors = nullptr; }
    ErrorCapture(const ErrorCapture&) = delete;
    ErrorCapture& operator=(const ErrorCapture&) = delete;

    // The library's first error line (the cause; later ones report the failed call), or `fallback`
    // when it logged no error.
    std::string text(const std::string& fallback) {
        // Feeds in a line feed so that an error still waiting for its end is in errors_ before the
        // first one is picked.
        if (!THREAD_LOG.pending.empty()) library_log(GGML_LOG_LEVEL_CONT, "\n", nullptr);
        return errors_.empty() ? fallback : errors_.front();
    }

private:
    std::vector<std::string> errors_;
};

class LibraryContext final : public WhisperBackend::Context {
public:
    explicit LibraryContext(whisper_context* ctx) : ctx_(ctx) {}
    ~LibraryContext() override { whisper_free(ctx_); }
    // A copy would free the same whisper_context twice.
    LibraryContext(const LibraryContext&) = delete;
    LibraryContext& operator=(const LibraryContext&) = delete;
    whisper_context* get() const { return ctx_; }

private:
    whisper_context* ctx_;
};

class WhisperCppBackend final : public WhisperBackend {
public:
    WhisperCppBackend() { install_library_log(); }

    qv::expected<std::shared_ptr<Context>, std::string> init_from_file(
        const std::string& path, const whisper_context_params& params) override {
        ErrorCapture capture;
        // No default state: every decoding makes its own.
        whisper_context* ctx = whisper_init_from_file_with_params_no_state(path.c_str(), params);
        if (ctx == nullptr) return qv::unexpected(capture.text("failed to initialize whisper context"));
        return std::make_shared<LibraryContext>(ctx);
    }

    qv::expected<SegmentTexts, std::string> full_with_state(Context& context,
                                                            const whisper_full_params& params,
                                                            std::span<const float> samples) override {
        // The cast is unchecked, so the context must come from this backend's init_from_file.
        whisper_context* ctx = static_cast<LibraryContext&>(context).get();
        ErrorCapture capture;
        whisper_state* state = whisper_init_state(ctx);
        if (state == nullptr) return qv::unexpected(capture.text("failed to create the whisper state"));
        // The library takes the count as an int, so at most 2,147,483,647 samples fit, about 37
        // hours at 16 kHz.
        const int rc =
            whisper_full_with_state(ctx, state, params, samples.data(), static_cast<int>(samples.size()));
        if (rc != 0) {
            whisper_free_state(state);
            return qv::unexpected(
                capture.text(fmt::format("whisper_full_with_state failed with code {}", rc)));
        }
        SegmentTexts texts;
        const int n = whisper_full_n_segments_from_state(state);
        for (int i = 0; i < n; ++i) {
            // The text belongs to the state, so it is copied before the state is freed; a null
            // becomes an empty optional, which keeps later segments at their index.
            const char* text = whisper_full_get_segment_text_from_state(state, i);
            texts.push_back(text ? std::optional<std::string>(text) : std::nullopt);
        }
        whisper_free_state(state);
        return texts;
    }
};

}  // namespace

void install_library_log() {
    static std::once_flag once;
    std::call_once(once, [] { whisper_log_set(library_log, nullptr); });
}

std::shared_ptr<WhisperBackend> whisper_cpp_backend() {
    // Created on the first call and shared by later callers; the static keeps one reference until
    // the program ends.
    static const std::shared_ptr<WhisperBackend> backend = std::make_shared<WhisperCppBackend>();
    return backend;
}

ComputeBackends compute_backends() {
    ComputeBackends out;
    for (std::size_t i = 0; i < ggml_backend_reg_count(); ++i) {
        if (!out.names.empty()) out.names += ", ";
        out.names += ggml_backend_reg_name(ggml_backend_reg_get(i));
    }
    for (std::size_t i = 0; i < ggml_backend_dev_count(); ++i) {
        const auto type = ggml_backend_dev_type(ggml_backend_dev_get(i));
        // An integrated GPU counts as a GPU too, and one such device is enough.
        out.gpu = out.gpu || type == GGML_BACKEND_DEVICE_TYPE_GPU || type == GGML_BACKEND_DEVICE_TYPE_IGPU;
    }
    if (out.names.empty()) out.names = "none";
    return out;
}

}  // namespace qv::whisper_engine
