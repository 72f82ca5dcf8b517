/*
 * Keeps the shared state of one recording behind atomics and small locks, so that several threads
 * can use it at once. Chunks enter through send_audio_chunk, are dropped while paused, shown to
 * the tap and then moved into the sender, and the stats count those that went through. Errors
 * enter through report_error, which counts and logs them, stops the recording when the kind or the
 * count calls for it, and then runs the callback. A state used for a second recording needs
 * cleanup in between, because start_recording renews only the start time, the error fields and the
 * recording flag.
 */
#include "audio/recording_state.hpp"

#include "util/log.hpp"

namespace qv::audio {

namespace {
constexpr std::string_view TARGET = "app_lib::audio::recording_state";

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The seconds from `start` to now, or none without a start.
std::optional<double> seconds_since(const std::optional<std::chrono::steady_clock::time_point>& start) {
    if (!start) return std::nullopt;
    return seconds(std::chrono::steady_clock::now() - *start);
}
}  // namespace

std::string_view to_string(AudioError e) {
    switch (e) {
        case AudioError::DeviceDisconnected:
            return "DeviceDisconnected";
        case AudioError::StreamFailed:
            return "StreamFailed";
        case AudioError::ProcessingFailed:
            return "ProcessingFailed";
        case AudioError::TranscriptionFailed:
            return "TranscriptionFailed";
        case AudioError::ChannelClosed:
            return "ChannelClosed";
        case AudioError::InitializationFailed:
            return "InitializationFailed";
        case AudioError::ConfigurationError:
            return "ConfigurationError";
        case AudioError::PermissionDenied:
            return "PermissionDenied";
        case AudioError::BufferOverflow:
            return "BufferOverflow";
        case AudioError::SampleRateUnsupported:
            return "SampleRateUnsupported";
    }
    // Reached only by a value that matches no enumerator, such as a cast number. The switch has no
    // default on purpose of coverage: a compiler can then warn when a new kind lacks its case.
    return "StreamFailed";
}

std::string_view user_text(AudioError e) {
    switch (e) {
        case AudioError::DeviceDisconnected:
            return "Audio device was disconnected";
        case AudioError::StreamFailed:
            return "Audio stream encountered an error";
        case AudioError::ProcessingFailed:
            return "Audio processing failed";
        case AudioError::TranscriptionFailed:
            return "Speech transcription failed";
        case AudioError::ChannelClosed:
            return "Audio channel was closed unexpectedly";
        case AudioError::InitializationFailed:
            return "Failed to initialize audio system";
        case AudioError::ConfigurationError:
            return "Audio configuration error";
        case AudioError::PermissionDenied:
            return "Microphone permission denied";
        case AudioError::BufferOverflow:
            return "Audio buffer overflow";
        case AudioError::SampleRateUnsupported:
            return "Audio sample rate not supported";
    }
    // Same fallback as in to_string: a value outside the enum reads as StreamFailed.
    return "Audio stream encountered an error";
}

// Decides in report_error whether an error uses up the recoverable budget or stops the recording
// at once. A kind that is not listed here falls to the default and counts as non-recoverable.
bool is_recoverable(AudioError e) {
    switch (e) {
        case AudioError::DeviceDisconnected:
        case AudioError::StreamFailed:
        case AudioError::ProcessingFailed:
        case AudioError::TranscriptionFailed:
        case AudioError::BufferOverflow:
            return true;
        default:
            return false;
    }
}

void AudioBufferPool::clear() {
    std::lock_guard g(lock_);
    buffers_.clear();
}

std::size_t AudioBufferPool::size() const {
    std::lock_guard g(lock_);
    return buffers_.size();
}

RecordingState::RecordingState() = default;

void RecordingState::start_recording() {
    recording_start_.set(std::chrono::steady_clock::now());
    error_count_ = 0;
    recoverable_error_count_ = 0;
    last_error_.set(std::nullopt);
    // Stored last and with release order: a thread that reads true through is_recording also sees
    // the new start time and the zeroed error counters.
    is_recording_.store(true, std::memory_order_release);
}

// Can run again on a stopped recording without further effect, which report_error relies on. It
// takes sender_lock_, so it waits for a chunk that is just being sent and must not be called from
// the chunk tap, which runs under that lock. The last error and the counters stay readable
// afterwards.
void RecordingState::stop_recording() {
    is_recording_.store(false, std::memory_order_release);
    is_paused_.store(false, std::memory_order_release);
    pause_start_.set(std::nullopt);
    {
        std::lock_guard g(sender_lock_);
        audio_sender_.reset();
    }
    microphone_device_.set(nullptr);
    system_device_.set(nullptr);
    qv::log::info(TARGET, "Recording stopped, device references cleared");
}

qv::expected<void, std::string> RecordingState::pause_recording() {
    if (!is_recording()) return qv::unexpected(std::string("Cannot pause when not recording"));
    if (is_paused()) return qv::unexpected(std::string("Recording is already paused"));
    is_paused_.store(true, std::memory_order_release);
    pause_start_.set(std::chrono::steady_clock::now());
    qv::log::info(TARGET, "Recording paused");
    return {};
}

qv::expected<void, std::string> RecordingState::resume_recording() {
    if (!is_recording()) return qv::unexpected(std::string("Cannot resume when not recording"));
    if (!is_paused()) return qv::unexpected(std::string("Recording is not paused"));
    // Only a pause with a known start adds to the total. Pauses of 2 s and 3 s leave total_pause_
    // at 5 s.
    if (const auto started = pause_start_.take()) {
        auto elapsed = std::chrono::steady_clock::now() - *started;
        total_pause_.update([&](std::chrono::steady_clock::duration& total) { total += elapsed; });
        qv::log::info(TARGET, "Recording resumed after pause of {:.2f}s", seconds(elapsed));
    }
    // Cleared after the pause has been added, so chunks pass the gate again only once the
    // bookkeeping is done.
    is_paused_.store(false, std::memory_order_release);
    return {};
}

qv::expected<void, std::string> RecordingState::send_audio_chunk(AudioChunk chunk) {
    // A chunk that arrives during a pause is dropped and reported as success, so the capturing
    // side does not take a pause for a failure.
    if (is_paused()) return {};
    // Held until the chunk is counted, so the sender cannot be swapped or reset between the check
    // and the send. A tap that calls set_audio_sender or stop_recording would deadlock here.
    std::lock_guard g(sender_lock_);
    if (!audio_sender_) return qv::unexpected(std::string("Audio pipeline not ready - no sender available"));
    {
        std::lock_guard t(tap_lock_);
        // The tap has to run before the send, which moves the chunk away. It therefore also sees a
        // chunk whose send then fails.
        if (chunk_tap_) chunk_tap_(chunk);
    }
    if (!audio_sender_->send(std::move(chunk)))
        return qv::unexpected(std::string("Failed to send audio chunk"));
    // Reached only after a successful send, so refused and dropped chunks leave both the count and
    // the time untouched.
    stats_.update([](RecordingStats& stats) {
        ++stats.chunks_sent;
        stats.last_chunk_time = std::chrono::steady_clock::now();
    });
    return {};
}

void RecordingState::set_chunk_tap(ChunkTap tap) {
    std::lock_guard t(tap_lock_);
    chunk_tap_ = std::move(tap);
}

void RecordingState::set_audio_sender(AudioSender sender) {
    std::lock_guard g(sender_lock_);
    audio_sender_ = std::move(sender);
}

SharedDevice RecordingState::get_microphone_device() const { return microphone_device_.get(); }
SharedDevice RecordingState::get_system_device() const { return system_device_.get(); }
void RecordingState::set_microphone_device(SharedDevice d) { microphone_device_.set(std::move(d)); }
void RecordingState::set_system_device(SharedDevice d) { system_device_.set(std::move(d)); }

void RecordingState::set_error_callback(ErrorCallback cb) {
    std::lock_guard g(callback_lock_);
    error_callback_ = std::move(cb);
}

// Both counters grow until start_recording or cleanup zeroes them; successful chunks in between do
// not lower them. Recoverable errors one to nine are just logged, and the tenth gives recoverable
// = 10 > 9 and stops.
void RecordingState::report_error(AudioError error) {
    const std::uint32_t total = ++error_count_;
    if (is_recoverable(error)) {
        const std::uint32_t recoverable = ++recoverable_error_count_;
        qv::log::warn(TARGET, "Recoverable audio error ({}): {}", recoverable, to_string(error));
        if (recoverable > 9) {
            qv::log::error(TARGET, "Too many recoverable errors ({}), stopping recording", recoverable);
            stop_recording();
        }
    } else {
        qv::log::error(TARGET, "Non-recoverable audio error: {}", to_string(error));
        stop_recording();
    }
    // Set before the callback runs, so a callback that asks last_error gets this error. Any stop
    // decided above has already happened by then, and is_recording tells the callback so.
    last_error_.set(error);
    {
        std::lock_guard g(callback_lock_);
        if (error_callback_) error_callback_(error);
    }
    if (total > 14) {
        qv::log::error(TARGET, "Too many total audio errors ({}), stopping recording", total);
        stop_recording();
    }
}

std::optional<AudioError> RecordingState::last_error() const { return last_error_.get(); }

// Judged by the latest reported error alone, not by the history of the recording.
bool RecordingState::has_fatal_error() const {
    auto e = last_error();
    return e && !is_recoverable(*e) && error_count_.load() != 0;
}

std::optional<double> RecordingState::get_recording_duration() const {
    return seconds_since(recording_start_.get());
}

double RecordingState::get_total_pause_duration() const { return seconds(total_pause_.get()); }

std::optional<double> RecordingState::get_current_pause_duration() const {
    if (!is_paused()) return std::nullopt;
    return seconds_since(pause_start_.get());
}

// Elapsed time less the finished pauses and the running one. With 60 s since the start, 10 s of
// earlier pauses and 5 s in the current one the result is 45 s. Without a start there is no value,
// and outside a pause the last term is 0.
std::optional<double> RecordingState::get_active_recording_duration() const {
    const auto elapsed = get_recording_duration();
    if (!elapsed) return std::nullopt;
    const double paused = get_total_pause_duration();
    return *elapsed - paused - get_current_pause_duration().value_or(0.0);
}

RecordingStats RecordingState::get_stats() const { return stats_.get(); }

// Brings the durations, the stats and the error fields back to their initial values; total_pause_
// and stats_ are zeroed nowhere else. It takes the sender, tap and callback locks one after the
// other, so it must not run inside the tap or the error callback.
void RecordingState::cleanup() {
    stop_recording();
    set_microphone_device(nullptr);
    set_system_device(nullptr);
    {
        std::lock_guard g(sender_lock_);
        audio_sender_.reset();
    }
    last_error_.set(std::nullopt);
    set_error_callback(nullptr);
    set_chunk_tap(nullptr);
    stats_.set(RecordingStats{});
    recording_start_.set(std::nullopt);
    pause_start_.set(std::nullopt);
    total_pause_.set({});
    error_count_ = 0;
    recoverable_error_count_ = 0;
    buffer_pool_.clear();
}

}  // namespace qv::audio
