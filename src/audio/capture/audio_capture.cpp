/*
 * Turns raw device buffers of one source into numbered 48 kHz mono chunks and hands them to the
 * recording state. The setup step picks the processing stages once, from the source and the device
 * rate, and each buffer then runs through whichever stages exist. A buffer may yield no chunk,
 * because resampling works on whole blocks and keeps the remainder for the next call. Each stage
 * with memory has its own mutex, while the counters are atomic. Stream failures arrive separately
 * as text and are mapped to an error kind.
 */
#include "audio/capture/audio_capture.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>

#include "audio/devices/device_kind.hpp"
#include "util/log.hpp"

namespace qv::audio::capture {

namespace {

constexpr std::string_view TARGET = "app_lib::audio::capture";

// Root mean square, summed in double so that long blocks do not lose small samples to rounding. An
// empty block gives 0 instead of dividing by zero.
float rms(const std::vector<float>& v) {
    if (v.empty()) return 0.0f;
    double s = 0;
    for (float x : v) s += static_cast<double>(x) * x;
    return static_cast<float>(std::sqrt(s / static_cast<double>(v.size())));
}

const char* strategy_text(double ratio) {
    if (ratio >= 2.0) return "High-quality upsampling (sinc_len=512, Cubic interpolation)";
    if (ratio >= 1.5) return "Moderate upsampling (sinc_len=384, Cubic)";
    if (ratio > 1.0) return "Small upsampling (sinc_len=256, Linear)";
    if (ratio > 0.5) return "Moderate downsampling (sinc_len=384, Linear)";
    return "Anti-aliased downsampling (sinc_len=512, Cubic)";
}

}  // namespace

// The constructor is private, so this is the way to get an instance, and it is held by shared_ptr
// from the start. The optional stages are filled in here and stay as they are afterwards;
// process_audio_data checks each one for presence.
std::shared_ptr<AudioCapture> AudioCapture::create(SharedDevice device, std::shared_ptr<RecordingState> state,
                                                   std::uint32_t sample_rate, std::uint16_t channels,
                                                   DeviceType source,
                                                   std::optional<AudioSender> pipeline_sender,
                                                   platform::AudioHost* host,
                                                   std::shared_ptr<OriginalAudioRoute> route) {
    std::shared_ptr<AudioCapture> c(new AudioCapture());
    c->device_ = std::move(device);
    c->state_ = std::move(state);
    c->sample_rate_ = sample_rate;
    c->channels_ = channels;
    c->source_ = source;
    c->route_ = std::move(route);
    c->pipeline_sender_ = std::move(pipeline_sender);
    c->resampling_needed_ = sample_rate != PIPELINE_RATE;
    // A zero rate gets the neutral ratio 1.0 instead of a division by zero.
    c->ratio_ = sample_rate ? static_cast<double>(PIPELINE_RATE) / static_cast<double>(sample_rate) : 1.0;
    const std::string name = c->device_ ? c->device_->name : "";

    // The kind is used in the log lines below and has no effect on processing.
    auto kind = devices::detect_input_device_kind(host, name, RESAMPLER_BLOCK, sample_rate);
    if (c->resampling_needed_) {
        qv::log::warn(TARGET, "⚠️ SAMPLE RATE MISMATCH DETECTED ⚠️");
        qv::log::warn(TARGET, "🔄 [{}] Audio device '{}' ({}) reports {} Hz (pipeline expects {} Hz)",
                      to_string(source), name, devices::to_string(kind), sample_rate, PIPELINE_RATE);
        qv::log::warn(TARGET, "🔄 Automatic resampling will be applied: {} Hz → {} Hz", sample_rate,
                      PIPELINE_RATE);
        qv::log::info(TARGET, "   Resampling strategy: {}", strategy_text(c->ratio_));
    } else {
        qv::log::info(TARGET, "✅ [{}] Audio device '{}' ({}) uses {} Hz (matches pipeline)",
                      to_string(source), name, devices::to_string(kind), sample_rate);
    }

    if (source == DeviceType::System) {
        qv::log::info(TARGET, "ℹ️ System audio '{}' captured raw (no enhancement)", name);
    } else {
        qv::log::info(TARGET,
                      "ℹ️ RNNoise noise suppression DISABLED for microphone '{}' (flag: "
                      "RNNOISE_APPLY_ENABLED=false)",
                      name);
        // Built for the pipeline rate, not the device rate, because filtering and normalisation
        // run after resampling.
        c->high_pass_.emplace(80.0f, static_cast<float>(PIPELINE_RATE));
        qv::log::info(TARGET, "✅ High-pass filter initialized for microphone '{}' (cutoff: 80 Hz)", name);
        auto n = transcription::LoudnessNormalizer::create(1, PIPELINE_RATE);
        if (!n) {
            qv::log::warn(TARGET,
                          "⚠️ Failed to create normalizer for microphone: {}, normalization disabled",
                          n.error());
        } else {
            c->normalizer_.emplace(std::move(*n));
            qv::log::info(TARGET, "✅ EBU R128 normalizer initialized for microphone '{}' (target: -23 LUFS)",
                          name);
        }
    }

    if (c->resampling_needed_) {
        auto choice = transcription::choose_sinc_parameters(c->ratio_);
        // The fixed input size must match the blocks that process_audio_data cuts from its queue.
        // On failure resampler_ stays empty and each buffer is resampled on its own instead.
        auto r = transcription::SincResampler::create(c->ratio_, 2.0, choice.params, RESAMPLER_BLOCK);
        if (!r) {
            qv::log::warn(TARGET, "⚠️ Failed to create persistent resampler: {}, will use fallback",
                          r.error());
        } else {
            c->resampler_.emplace(std::move(*r));
            qv::log::info(TARGET, "✅ Persistent resampler initialized for '{}' ({}Hz → {}Hz, chunk_size={})",
                          name, sample_rate, PIPELINE_RATE, RESAMPLER_BLOCK);
            qv::log::info(TARGET,
                          "   Buffering enabled for variable-size chunks (e.g., 320, 512, 1024, etc.)");
        }
    }
    c->input_buffer_.reserve(1024);
    return c;
}

// Runs one device buffer through all stages. `len` counts interleaved samples over all channels,
// not frames. Buffers that arrive while no recording runs are dropped before they touch the queue
// or the chunk counter.
void AudioCapture::process_audio_data(const float* samples, std::size_t len) {
    // Read before any work, so the latency measured from this stamp includes the processing below.
    const std::uint64_t captured_at = latency_now_us();
    if (!state_->is_recording()) return;

    // With one channel the samples are copied as they are; the stages below modify the block in
    // place, and the caller's buffer is const.
    std::vector<float> block = channels_ <= 1 ? std::vector<float>(samples, samples + len)
                                              : transcription::audio_to_mono(samples, len, channels_);
    std::uint32_t block_rate = sample_rate_;

    if (resampling_needed_) {
        const float in_rms = rms(block);
        const std::size_t in_len = block.size();
        std::vector<float> out;
        bool failed = false;
        if (resampler_) {
            // Held over the whole loop, so that no other call can append or erase while blocks are
            // read through a pointer into the buffer.
            std::lock_guard in(input_lock_);
            input_buffer_.insert(input_buffer_.end(), block.begin(), block.end());
            std::lock_guard rs(resampler_lock_);
            std::size_t consumed = 0;
            // Takes whole blocks only. With 300 samples queued and 480 arriving, 780 are held: one
            // block of 512 is consumed and 268 wait for the next call.
            while (input_buffer_.size() - consumed >= RESAMPLER_BLOCK) {
                auto r = resampler_->process_into(input_buffer_.data() + consumed, RESAMPLER_BLOCK, out);
                // Advanced before the result is checked, so a block that fails is removed from the
                // queue too and cannot fail again on the next call.
                consumed += RESAMPLER_BLOCK;
                if (!r) {
                    qv::log::warn(TARGET, "⚠️ Persistent resampler processing failed: {}", r.error());
                    failed = true;
                    break;
                }
            }
            // One erase after the loop moves the remainder to the front once, instead of once per
            // block.
            input_buffer_.erase(input_buffer_.begin(),
                                input_buffer_.begin() + static_cast<std::ptrdiff_t>(consumed));
        }
        if (!out.empty()) {
            // The counter has not been advanced yet, so this is the number the present block will
            // get if it is delivered.
            const std::uint64_t n = chunk_counter_.load();
            if (n % 100 == 0) {
                std::size_t queued;
                {
                    // The lock taken for resampling has been released by now, so it is taken again
                    // to read the queue length.
                    std::lock_guard in(input_lock_);
                    queued = input_buffer_.size();
                }
                const float out_rms = rms(out);
                qv::log::info(TARGET, "🔄 [{}] Persistent buffered resampler: {}Hz → {}Hz (ratio: {:.2f}x)",
                              to_string(source_), sample_rate_, PIPELINE_RATE, ratio_);
                qv::log::info(TARGET, "   Chunk {}: {} → {} samples, RMS preservation: {:.1f}%, buffer: {}",
                              n, in_len, out.size(), in_rms > 0 ? out_rms / in_rms * 100.0f : 100.0f, queued);
            }
            block = std::move(out);
        } else if (resampler_ && !failed) {
            return;  // queued until a whole resampler block is there
        } else {
            // Reached when there is no persistent resampler, or when it failed before giving any
            // output. This call keeps no state between blocks.
            block = transcription::resample_audio(block, sample_rate_, PIPELINE_RATE);
        }
        block_rate = PIPELINE_RATE;
    }

    if (route_ && route_->enabled() && state_->is_recording()) {
        std::uint64_t expected = 0;
        // The first block fed replaces the initial 0 with the route's current generation. Later
        // exchanges fail because the value is no longer 0, so this capture keeps feeding under its
        // first generation even after the route has moved on.
        route_generation_.compare_exchange_strong(expected, route_->current_generation());
        // Set for system audio alone, and only while the state says this program's own playback is
        // left out.
        const bool isolated = source_ == DeviceType::System && state_->own_audio_excluded();
        route_->feed(route_generation_.load(), source_, block, block_rate, isolated);
    }

    if (source_ == DeviceType::Microphone) {
        {
            // The inner scope releases the filter lock before the normaliser lock is taken, so the
            // two are never held together.
            std::lock_guard g(filter_lock_);
            if (high_pass_) high_pass_->process_in_place(block);
        }
        std::lock_guard g(normalizer_lock_);
        if (normalizer_) {
            normalizer_->normalize_in_place(block);
            const std::uint64_t n = chunk_counter_.load();
            if (n % 200 == 0) {
                float peak = 0;
                for (float x : block) peak = std::max(peak, std::abs(x));
                qv::log::debug(TARGET, "🎤 After normalization chunk {}: RMS={:.4f}, Peak={:.4f}", n,
                               rms(block), peak);
            }
        }
    }

    // Numbers are taken only here, so buffers that were dropped or merely queued leave no gap. A
    // chunk that the state then refuses has still used up its number.
    const std::uint64_t id = chunk_counter_.fetch_add(1);
    AudioChunk chunk;
    chunk.samples = std::move(block);
    // True on both paths: the block was either resampled to this rate or already had it.
    chunk.sample_rate = PIPELINE_RATE;
    chunk.timestamp = state_->get_recording_duration().value_or(0.0);
    chunk.chunk_id = id;
    chunk.device_type = source_;
    chunk.own_audio_excluded = source_ == DeviceType::System && state_->own_audio_excluded();
    chunk.captured_at_us = captured_at;
    // Read before the move, since the log line below still needs the size.
    const std::size_t n_samples = chunk.samples.size();
    auto sent = state_->send_audio_chunk(std::move(chunk));
    if (sent) {
        qv::log::debug(TARGET, "Sent audio chunk {} ({} samples)", id, n_samples);
    } else if (sent.error().find("Audio pipeline not ready") != std::string::npos) {
        qv::log::debug(TARGET, "Audio pipeline not ready yet, skipping chunk {}", id);
    } else {
        qv::log::warn(TARGET, "Failed to send audio chunk: {}", sent.error());
        state_->report_error(AudioError::ProcessingFailed);
    }
}

// Matches lower-cased fragments in order, and the first hit wins: "Stream failed: device
// disconnected" counts as a disconnect, not as a stream failure. `known` may be null.
AudioError AudioCapture::classify_stream_error(const std::string& error, bool* known) {
    std::string l = error;
    for (auto& c : l) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto has = [&](const char* s) { return l.find(s) != std::string::npos; };
    if (known) *known = true;
    if (has("device is no longer available") || has("device disconnected") || has("device not found") ||
        has("no such device") || has("device unavailable") || has("device removed"))
        return AudioError::DeviceDisconnected;
    if (has("permission") || has("access denied")) return AudioError::PermissionDenied;
    if (has("channel closed")) return AudioError::ChannelClosed;
    // Unmatched text still becomes StreamFailed. `known` is true only if both words occur, so
    // "stream setup failed" is known and "timeout" is not.
    if (known) *known = has("stream") && has("failed");
    return AudioError::StreamFailed;
}

// Reports exactly one error to the state for each call; the extra warnings only help to read the
// log.
void AudioCapture::handle_stream_error(const std::string& error) {
    const std::string name = device_ ? device_->name : "";
    qv::log::error(TARGET, "Audio stream error for {}: {}", name, error);
    bool known = true;
    AudioError kind = classify_stream_error(error, &known);
    if (kind == AudioError::DeviceDisconnected)
        qv::log::warn(TARGET, "🔌 Device disconnect detected for: {}", name);
    if (kind == AudioError::StreamFailed && !known) qv::log::warn(TARGET, "Unknown audio error: {}", error);
    state_->report_error(kind);
}

}  // namespace qv::audio::capture
