// `pull_ollama_model`: one streamed POST of /api/pull, read as JSON lines until the server ends it.
#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "summary/ollama/exchange.hpp"
#include "summary/ollama/ollama.hpp"
#include "util/http.hpp"
#include "util/http_client.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/unicode.hpp"

namespace qv::summary::ollama {

namespace {

// Gives nullopt for a missing key and for a negative, fractional or non-numeric value, so the
// caller can skip the progress step without treating the line as broken.
std::optional<std::uint64_t> non_negative(const Json& line, const char* key) {
    auto it = line.find(key);
    if (it == line.end()) return std::nullopt;
    // The unsigned read comes first because a count above the signed 64-bit maximum would turn
    // negative in the signed read below.
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(it->get<std::int64_t>());
    return std::nullopt;
}

// A failed emit is logged and goes no further, so a pull does not end because a listener could not
// be told.
void emit_logged(shell::EventEmitter& events, const char* event, const Json& payload) {
    if (auto sent = events.emit(event, payload); !sent)
        log::error(OLLAMA_LOG_TARGET, "Failed to emit {}: {}", event, sent.error());
}

// Reads the stream's lines: progress events on a new whole percentage, the server's error.
class PullStream {
public:
    // Keeps references to the name and the emitter, so both must outlive the stream; in
    // `pull_ollama_model` they are the caller's arguments.
    PullStream(const std::string& model, shell::EventEmitter& events) : model_(model), events_(events) {}

    // Feeds one piece of bytes; an error text when a line carried the server's error.
    std::optional<std::string> feed(std::string_view piece) {
        // A piece may end in the middle of a line or of a UTF-8 character, so bytes wait here
        // until their line feed arrives. The pieces `{"completed":5` and `0,"total":200}` plus a
        // line feed are read as one line, giving 25%.
        buffer_.append(piece);
        std::size_t start = 0;
        std::optional<std::string> error;
        // The first server error ends the loop; complete lines behind it in the buffer are not
        // read.
        while (!error) {
            const auto nl =
                static_cast<const char*>(std::memchr(buffer_.data() + start, '\n', buffer_.size() - start));
            if (!nl) break;
            const std::size_t end = static_cast<std::size_t>(nl - buffer_.data());
            error = line(std::string_view(buffer_).substr(start, end - start));
            start = end + 1;
        }
        // Consumed lines are erased once, after the loop, because `line` works on views into this
        // buffer and `start` is an offset into it.
        buffer_.erase(0, start);
        return error;
    }

private:
    std::optional<std::string> line(std::string_view bytes) {
        const std::string text = unicode::decode_lossy(bytes);
        const std::string_view trimmed = unicode::trim_unicode(text);
        if (trimmed.empty()) return std::nullopt;
        auto parsed = json::parse_strict(trimmed);
        // Lines that are blank, not JSON or not an object are passed over and do not fail the
        // pull.
        if (!parsed || !parsed->is_object()) return std::nullopt;
        const Json& v = *parsed;
        const auto completed = non_negative(v, "completed");
        const auto total = non_negative(v, "total");
        // A zero total is excluded because the share is a division by it.
        if (completed && total && *total != 0) {
            const double share = static_cast<double>(*completed) / static_cast<double>(*total) * 100.0;
            // The cast drops the fraction, so 1 of 3 bytes gives 33. The cap keeps the value in
            // range for the cast when `completed` is far above `total`.
            const auto percent = static_cast<unsigned>(std::min(255.0, share));
            // Events go out when the whole percentage changes in either direction, not per line.
            // As the last value starts at 0, a pull that begins at 0% sends nothing until it
            // reaches 1%.
            if (percent != last_percent_) {
                log::info(OLLAMA_LOG_TARGET, "Ollama download progress for {}: {}%", model_, percent);
                Json payload = {{"modelName", model_}, {"progress", percent}};
                emit_logged(events_, DOWNLOAD_PROGRESS_EVENT, payload);
                last_percent_ = percent;
            }
        }
        // Checked after the progress step, so a line carrying both sends its progress event before
        // the error ends the pull.
        auto error = v.find("error");
        if (error != v.end() && error->is_string())
            return fmt::format("Ollama error: {}", error->get<std::string>());
        return std::nullopt;
    }

    const std::string& model_;
    shell::EventEmitter& events_;
    std::string buffer_;  // bytes after the last line feed
    unsigned last_percent_ = 0;
};

}  // namespace

// Test and insertion share one exclusive lock, so of two simultaneous calls with the same name
// exactly one gets true.
bool DownloadingModels::try_insert(const std::string& name) {
    std::unique_lock lock(mutex_);
    return names_.insert(name).second;
}

void DownloadingModels::remove(const std::string& name) {
    std::unique_lock lock(mutex_);
    names_.erase(name);
}

bool DownloadingModels::contains(const std::string& name) const {
    std::shared_lock lock(mutex_);
    return names_.count(name) > 0;
}

expected<void, std::string> pull_ollama_model(const std::string& model_name,
                                              const std::optional<std::string>& endpoint,
                                              const OllamaConfig& config, DownloadingModels& downloading,
                                              shell::EventEmitter& events) {
    // This exit must not go through `fail`, which would remove the name that belongs to the pull
    // already running.
    if (!downloading.try_insert(model_name)) {
        log::warn(OLLAMA_LOG_TARGET, "Model {} is already being downloaded, ignoring duplicate request",
                  model_name);
        return unexpected(fmt::format("Model {} is already being downloaded", model_name));
    }
    log::info(OLLAMA_LOG_TARGET, "Started download tracking for model: {}", model_name);
    // Ends a pull this call has registered. The name is removed before the event goes out, so a
    // listener that starts the pull again at once is not refused as a duplicate.
    auto fail = [&](std::string message, bool with_event) -> expected<void, std::string> {
        downloading.remove(model_name);
        if (with_event)
            emit_logged(events, DOWNLOAD_ERROR_EVENT, Json{{"error", message}, {"modelName", model_name}});
        return unexpected(std::move(message));
    };

    const std::string& base = endpoint ? *endpoint : config.default_endpoint;
    auto sent = send("POST", base + "/api/pull", Json{{"name", model_name}, {"stream", true}},
                     config.pull_limit, config.pull_stall_limit);
    const auto stalled = [&] {
        return fmt::format(
            "The Ollama server sent nothing for {} seconds while pulling {}. Check that it is "
            "running and try again.",
            text::seconds_count(config.pull_stall_limit), model_name);
    };
    // No answer has arrived in these cases, so the error event is left out and the returned text
    // alone carries the failure.
    if (!sent) {
        switch (sent.error().kind) {
            case SendFailure::Kind::Timeout:
                return fail(
                    fmt::format("Download timed out. The model may be large, please try using the Ollama "
                                "CLI: ollama pull {}",
                                model_name),
                    false);
            case SendFailure::Kind::Connect:
                return fail(cannot_reach_server(base), false);
            case SendFailure::Kind::Stalled:
                return fail(stalled(), false);
            case SendFailure::Kind::Other:
                break;
        }
        return fail(fmt::format("Failed to download model: {}", sent.error().detail), false);
    }
    // Event and return value are worded differently here, while `fail` uses one text for both, so
    // the same steps are written out.
    if (!sent->success()) {
        const std::string text = sent->body_text();
        downloading.remove(model_name);
        emit_logged(
            events, DOWNLOAD_ERROR_EVENT,
            Json{{"error", fmt::format("HTTP {}: {}", sent->status(), text)}, {"modelName", model_name}});
        return unexpected(fmt::format("Failed to pull model (HTTP {}): {}", sent->status(), text));
    }

    PullStream stream(model_name, events);
    std::string piece;
    http::TransferError error;
    for (;;) {
        switch (sent->transfer->next(piece, error)) {
            case http::Transfer::Item::Chunk:
                if (auto server_error = stream.feed(piece)) return fail(std::move(*server_error), true);
                break;
            // From here on failures are also sent as events, as listeners may already have seen
            // progress. A stall gets its own advice; other transfer errors show their detail.
            case http::Transfer::Item::Error:
                if (error.kind == http::TransferError::Kind::Stalled) return fail(stalled(), true);
                return fail(fmt::format("Failed to read stream: {}", error.detail), true);
            case http::Transfer::Item::End:
                // The name is released before the completion event, in the same order as in
                // `fail`.
                downloading.remove(model_name);
                log::info(OLLAMA_LOG_TARGET, "Removed {} from downloading set", model_name);
                emit_logged(events, DOWNLOAD_COMPLETE_EVENT, Json{{"modelName", model_name}});
                log::info(OLLAMA_LOG_TARGET, "Ollama model {} downloaded successfully", model_name);
                return {};
        }
    }
}

}  // namespace qv::summary::ollama
