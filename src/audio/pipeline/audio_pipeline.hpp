#pragma once
// The live pipeline of a recording: one task that owns the receiving end of the capture channel and,
// for every 48 kHz capture chunk, feeds the source's speaker client, runs the source's voice-activity
// processor, asks the speaker client to finalize its timeline through the end of each finished speech
// segment and sends the segment (16 kHz) to the transcription channel, tells
// translation when a source speaks, feeds the streaming engine when it is selected, and sends every
// 50 ms window of the two-source mix to the saver's channel.
//
// Flush signals (empty chunks numbered from FLUSH_SIGNAL_MIN_ID up) make it hand over the speech the
// processors still hold; the input channel's close ends it: it finishes the speaker clients, flushes
// once more and closes the transcription and mix channels.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/audio_chunk.hpp"
#include "audio/devices/device_kind.hpp"
#include "audio/mixer.hpp"
#include "audio/pipeline/neighbours.hpp"
#include "audio/recording_state.hpp"
#include "audio/vad/continuous_vad.hpp"
#include "rt/channel.hpp"
#include "rt/executor.hpp"
#include "util/expected.hpp"

namespace qv::audio::pipeline {

inline constexpr std::uint32_t VAD_REDEMPTION_MS = 500;
inline constexpr std::size_t MIN_SEGMENT_SAMPLES = 800;  // 50 ms at 16 kHz
inline constexpr std::chrono::milliseconds OUTBOUND_TTS_WINDOW{150};
// How far past a finished segment's end its speaker timeline is asked to be final.
inline constexpr double FINALIZE_MARGIN_S = 0.001;

struct DeviceDescription {
    std::string name;
    devices::InputDeviceKind kind = devices::InputDeviceKind::Unknown;
};

class AudioPipeline {
public:
    static qv::expected<std::unique_ptr<AudioPipeline>, std::string> create(
        AudioSender input, AudioSender transcription, std::shared_ptr<RecordingState> state,
        std::uint32_t sample_rate, const DeviceDescription& mic, const DeviceDescription& system,
        PipelineNeighbours neighbours);
    ~AudioPipeline();

    void set_mixed_audio_sender(std::optional<AudioSender> sender) { mixed_ = std::move(sender); }

    // The task body: runs until the input channel is closed and drained.
    void run();

    void process_chunk(const AudioChunk& chunk);
    void flush_remaining_audio();

    const std::string& mic_label() const { return mic_label_; }

private:
    AudioPipeline() = default;

    struct SpeechEndMarker {
        bool present = false;
        double position_ms = 0;
        std::uint64_t captured_at_us = 0;
    };
    struct Source {
        DeviceType type = DeviceType::Microphone;
        std::string label;
        std::unique_ptr<vad::ContinuousVadProcessor> vad;
        std::unique_ptr<SpeakerClient> speaker;
        SpeechEndMarker marker;
    };

    bool streaming() const { return neighbours_.streaming && neighbours_.streaming->routes_to_streaming(); }
    bool outbound_tts_active() const {
        return neighbours_.translation &&
               neighbours_.translation->is_outbound_tts_active(OUTBOUND_TTS_WINDOW);
    }
    void update_marker(Source& s, const AudioChunk& chunk);
    void send_segment(Source& s, vad::SpeechSegment segment, bool final);
    // Asks the source's speaker client to be final through the end of the latest segment that gets
    // a line, so that the line's label does not wait for the helper's next window.
    void finalize_speakers(Source& s, const std::vector<vad::SpeechSegment>& segments, bool to_streaming);
    void finish_speaker_clients();

    Source mic_;
    Source sys_;
    std::unique_ptr<AudioMixerRingBuffer> ring_;
    PipelineNeighbours neighbours_;
    AudioSender input_ = AudioSender::unbounded();
    AudioSender transcription_ = AudioSender::unbounded();
    std::optional<AudioSender> mixed_;
    std::shared_ptr<RecordingState> state_;
    std::uint64_t speech_counter_ = 0;
    std::uint64_t chunks_received_ = 0;
    std::uint32_t sample_rate_ = 48000;
    bool listen_mode_ = false;
    bool system_isolated_ = true;
    std::string mic_label_ = "mic";
};

// One per recording manager: starts the pipeline task and stops it.
class AudioPipelineManager {
public:
    AudioPipelineManager() = default;
    ~AudioPipelineManager();
    AudioPipelineManager(const AudioPipelineManager&) = delete;
    AudioPipelineManager& operator=(const AudioPipelineManager&) = delete;

    qv::expected<void, std::string> start(std::shared_ptr<RecordingState> state, AudioSender transcription,
                                          std::uint32_t sample_rate, std::optional<AudioSender> mixed_audio,
                                          const DeviceDescription& mic, const DeviceDescription& system,
                                          PipelineNeighbours neighbours = {});
    // Ends the input and waits for the task to finish what is queued.
    void stop();
    // Queues the flush signals behind what capture already sent, then stops.
    void force_flush_and_stop();

    bool running() const { return task_.has_value(); }
    // The input channel (for capture stages that are handed the sender directly).
    std::optional<AudioSender> input_sender() const { return input_; }

private:
    std::optional<AudioSender> input_;
    std::optional<rt::JoinHandle> task_;
    std::shared_ptr<std::optional<std::string>> failure_;  // what ended the task abnormally
};

}  // namespace qv::audio::pipeline
