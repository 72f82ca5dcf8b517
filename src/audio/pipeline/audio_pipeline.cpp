/*
 * Turns captured microphone and system chunks into speech segments for transcription and mixed
 * windows for the saver. The manager creates the input channel, hands it to the recording state
 * and runs the pipeline on a task of its own; closing that channel is what ends the run.
 * process_chunk passes a chunk through the metrics, mixing buffer, speaker client and voice
 * detector, and send_segment labels and dispatches what the detector cuts. With a streaming engine
 * attached, the engine is fed the audio and no segments are sent.
 */
#include "audio/pipeline/audio_pipeline.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <thread>

#include "util/log.hpp"

namespace qv::audio::pipeline {

namespace {

constexpr std::string_view TARGET = "app_lib::audio::pipeline";

std::string buffer_range(devices::InputDeviceKind kind) {
    auto [lo, hi] = devices::buffer_duration_range_ms(kind);
    return fmt::format("({}ms, {}ms)", lo, hi);
}

// Ids count down from the top of the 64-bit range, and run() gets the number back by the same
// subtraction: n = 2 is logged as signal #2.
AudioChunk flush_signal(std::uint64_t n) {
    AudioChunk c;
    c.sample_rate = 16000;
    c.chunk_id = std::numeric_limits<std::uint64_t>::max() - n;
    c.device_type = DeviceType::Microphone;
    return c;
}

}  // namespace

qv::expected<std::unique_ptr<AudioPipeline>, std::string> AudioPipeline::create(
    AudioSender input, AudioSender transcription, std::shared_ptr<RecordingState> state,
    std::uint32_t sample_rate, const DeviceDescription& mic, const DeviceDescription& system,
    PipelineNeighbours neighbours) {
    qv::log::info(TARGET, "🎛️ AudioPipeline initializing with device characteristics:");
    qv::log::info(TARGET, "   Mic: '{}' ({}) - Buffer: {}", mic.name, devices::to_string(mic.kind),
                  buffer_range(mic.kind));
    qv::log::info(TARGET, "   System: '{}' ({}) - Buffer: {}", system.name, devices::to_string(system.kind),
                  buffer_range(system.kind));

    std::unique_ptr<AudioPipeline> p(new AudioPipeline());
    const auto& source = neighbours.vad_source ? neighbours.vad_source : vad::silero_source_factory();
    // Each source has its own detector, so speech on one does not shape the segments of the other
    // and each keeps its own position in time.
    auto mic_vad = vad::ContinuousVadProcessor::create(sample_rate, VAD_REDEMPTION_MS, source);
    if (!mic_vad) return qv::unexpected(mic_vad.error());
    qv::log::info(TARGET, "VAD-driven pipeline: segments dispatched per speech burst (redemption_time={}ms)",
                  VAD_REDEMPTION_MS);
    auto sys_vad = vad::ContinuousVadProcessor::create(sample_rate, VAD_REDEMPTION_MS, source);
    if (!sys_vad) return qv::unexpected(sys_vad.error());
    qv::log::info(TARGET, "System-audio VAD created for interlocutor capture");

    p->ring_ = std::make_unique<AudioMixerRingBuffer>(sample_rate);
    // Listen mode needs a translation neighbour. In it the microphone may get a speaker client too
    // and falls back to the label "mic:unknown"; otherwise its label is plain "mic".
    const bool listen = neighbours.translation && neighbours.translation->listen_mode();
    if (neighbours.speaker_clients) {
        p->sys_.speaker = neighbours.speaker_clients(sample_rate, "system");
        if (listen) p->mic_.speaker = neighbours.speaker_clients(sample_rate, "mic");
    }
    p->mic_.type = DeviceType::Microphone;
    p->mic_.vad = std::move(*mic_vad);
    p->sys_.type = DeviceType::System;
    p->sys_.vad = std::move(*sys_vad);
    p->listen_mode_ = listen;
    p->mic_label_ = listen ? "mic:unknown" : "mic";
    p->mic_.label = p->mic_label_;
    p->sys_.label = "system";
    p->system_isolated_ = true;
    // Moved only now, because the detector source and the speaker clients above are still read
    // from it.
    p->neighbours_ = std::move(neighbours);
    p->input_ = std::move(input);
    p->transcription_ = std::move(transcription);
    p->state_ = std::move(state);
    p->sample_rate_ = sample_rate;
    return p;
}

AudioPipeline::~AudioPipeline() {
    // Dropping the pipeline ends its outputs: transcription and the saver see the end of their input.
    transcription_.close();
    if (mixed_) mixed_->close();
}

void AudioPipeline::run() {
    qv::log::info(TARGET,
                  "VAD-driven audio pipeline started - segments sent in real-time based on speech detection");
    while (true) {
        auto r = input_.recv_for(std::chrono::milliseconds(50));
        // A quiet input is not an end; the loop leaves only on a status other than these two and a
        // value.
        if (r.status == rt::RecvStatus::Timeout || r.status == rt::RecvStatus::Empty) continue;
        if (r.status != rt::RecvStatus::Value) break;
        const AudioChunk& chunk = *r;
        if (chunk.is_flush_signal()) {
            qv::log::info(TARGET, "📥 Received FLUSH signal #{} - flushing VAD processor",
                          std::numeric_limits<std::uint64_t>::max() - chunk.chunk_id);
            // Handled here and not passed on, so a signal is neither counted as a chunk nor added
            // to the mix.
            flush_remaining_audio();
            continue;
        }
        process_chunk(chunk);
    }
    qv::log::info(TARGET, "Audio pipeline: sender closed after processing {} chunks", chunks_received_);
    // Comes before the flush because the segments released there still look up their speakers in
    // the clients' timelines.
    finish_speaker_clients();
    flush_remaining_audio();
    if (streaming()) neighbours_.streaming->finish();
    qv::log::info(TARGET, "VAD-driven audio pipeline ended");
}

void AudioPipeline::finish_speaker_clients() {
    if (mic_.speaker) mic_.speaker->finish();
    if (sys_.speaker) sys_.speaker->finish();
}

// Call after the detector has processed the chunk, so that the position includes it. The marker
// pairs that position with the capture time; 16 samples make a millisecond, so 32000 samples give
// 2000 ms. A chunk without a capture time clears the marker, and segments sent then carry no
// speech end time.
void AudioPipeline::update_marker(Source& s, const AudioChunk& chunk) {
    if (chunk.captured_at_us) {
        s.marker.present = true;
        s.marker.position_ms =
            static_cast<double>(s.vad->pending_samples() + s.vad->processed_samples()) / 16.0;
        s.marker.captured_at_us = *chunk.captured_at_us;
    } else {
        s.marker.present = false;
    }
}

void AudioPipeline::process_chunk(const AudioChunk& chunk) {
    ++chunks_received_;
    const std::size_t n = chunk.samples.size();
    if (neighbours_.metrics) {
        AudioMetric m;
        m.instant = std::chrono::steady_clock::now();
        m.chunk_id = chunk.chunk_id;
        m.sample_count = n;
        // A sample rate of 0 gives a duration of 0 instead of a division by zero.
        m.duration_ms = chunk.sample_rate ? static_cast<double>(n) / chunk.sample_rate * 1000.0 : 0.0;
        float sum = 0.0f;
        for (float x : chunk.samples) sum += std::abs(x);
        m.mean_abs_amplitude = n ? sum / static_cast<float>(n) : 0.0f;
        neighbours_.metrics->record(m);
    }
    // The mix takes the samples as captured, even where the detector or the streaming engine gets
    // silence below.
    ring_->add_samples(chunk.device_type, chunk.samples);

    Source& s = chunk.device_type == DeviceType::Microphone ? mic_ : sys_;
    const bool to_streaming = streaming();
    // Starts as an empty success, so the path that does not run the detector falls through without
    // segments and without a warning.
    qv::expected<std::vector<vad::SpeechSegment>, std::string> result{std::vector<vad::SpeechSegment>{}};
    if (chunk.device_type == DeviceType::Microphone) {
        if (s.speaker) s.speaker->feed_audio(chunk.samples);
        result = s.vad->process_audio(chunk.samples);
        update_marker(s, chunk);
    } else {
        // Once a system chunk arrives without its own audio excluded this stays false, and later
        // system segments are sent as not isolated.
        system_isolated_ = system_isolated_ && chunk.own_audio_excluded;
        if (!listen_mode_ && !chunk.own_audio_excluded && outbound_tts_active()) {
            // The capture may hold the program's own voice: it is not cut into segments.
            if (s.speaker) s.speaker->feed_audio(chunk.samples);
            if (to_streaming) {
                // Silence of the same length keeps the detector's position moving along with the
                // engine, which gets zeros for this chunk as well.
                std::vector<float> zeros(n, 0.0f);
                result = s.vad->process_audio(zeros);
                update_marker(s, chunk);
            }
        } else {
            if (s.speaker) s.speaker->feed_audio(chunk.samples);
            result = s.vad->process_audio(chunk.samples);
            update_marker(s, chunk);
        }
    }

    // Asks for the state after this chunk, so speech that begins in it is reported with its
    // timestamp.
    if (s.vad->is_speech_active() && neighbours_.translation) {
        neighbours_.translation->observe_capture_speech(s.label, chunk.timestamp);
    }

    if (to_streaming) {
        // The timeline and any blanking belong to the engine's copy; the chunk itself is read
        // again further down.
        AudioChunk copy = chunk;
        copy.speaker_timeline = s.speaker ? s.speaker->timeline() : nullptr;
        if (chunk.device_type == DeviceType::System && !chunk.own_audio_excluded && outbound_tts_active()) {
            std::fill(copy.samples.begin(), copy.samples.end(), 0.0f);
        }
        neighbours_.streaming->feed(std::move(copy), false, s.vad->is_speech_active());
    }

    if (!result) {
        qv::log::warn(TARGET, "⚠️ {} VAD error: {}", s.label, result.error());
    } else {
        // Done before the segments are sent, since send_segment resolves their labels from the
        // same timeline.
        finalize_speakers(s, *result, to_streaming);
        if (to_streaming && !result->empty()) {
            // An empty chunk sent after the audio marks the segment boundary. One is enough
            // however many segments this chunk completed.
            AudioChunk boundary = chunk;
            boundary.samples.clear();
            boundary.speaker_timeline = s.speaker ? s.speaker->timeline() : nullptr;
            neighbours_.streaming->feed(std::move(boundary), true, false);
        }
        for (auto& seg : *result) {
            if (to_streaming) continue;  // the streaming engine recognises the audio it was fed
            // The limit of 800 samples named in the log is 50 ms at 16 kHz.
            if (seg.samples.size() < MIN_SEGMENT_SAMPLES) {
                qv::log::debug(TARGET, "⏭️ Dropping short {} VAD segment: {:.1f}ms ({} samples < 800)",
                               s.label, seg.end_ms - seg.start_ms, seg.samples.size());
                continue;
            }
            send_segment(s, std::move(seg), false);
        }
    }

    // A loop, because one chunk can complete several windows: with one source delivering alone at
    // 48 kHz, 7200 samples make three windows of 2400.
    while (ring_->can_extract_window()) {
        auto pair = ring_->extract_window();
        if (!pair) break;
        auto mixed = ProfessionalAudioMixer::mix_window(pair->first, pair->second);
        // The window has already been taken out, so the queues keep draining even when no saver is
        // attached.
        if (!mixed_) continue;
        AudioChunk w;
        w.samples = std::move(mixed);
        w.sample_rate = sample_rate_;
        // The time is that of the chunk that completed the window, not of the window's first
        // sample.
        w.timestamp = chunk.timestamp;
        // The counter moves with sent segments, not with windows, so successive windows can carry
        // the same id.
        w.chunk_id = speech_counter_;
        w.device_type = DeviceType::Microphone;
        (void)mixed_->send(std::move(w));  // a closed saver channel drops the window
    }
}

void AudioPipeline::finalize_speakers(Source& s, const std::vector<vad::SpeechSegment>& segments,
                                      bool to_streaming) {
    if (!s.speaker) return;
    // A negative value means that no segment counted, and then nothing is finalised. Segments
    // ending at 1200 and 2500 ms lead to one call just past 2.5 s.
    double end = -1;
    for (const auto& seg : segments) {
        // A segment too short to transcribe gets no line to label.
        if (!to_streaming && seg.samples.size() < MIN_SEGMENT_SAMPLES) continue;
        end = std::max(end, seg.end_ms / 1000.0);
    }
    // A millisecond past the end, so that rounding of the line's end never lands beyond the final time.
    if (end >= 0) s.speaker->finalize_through(end + FINALIZE_MARGIN_S);
}

void AudioPipeline::send_segment(Source& s, vad::SpeechSegment seg, bool final) {
    std::optional<std::string> label;
    std::shared_ptr<diarization::SpeakerTimeline> timeline;
    if (s.speaker) {
        timeline = s.speaker->timeline();
        if (timeline) label = timeline->resolve(seg.start_ms / 1000.0, seg.end_ms / 1000.0);
    }
    // Used when there is no speaker client, no timeline, or no speaker resolved for this stretch.
    if (!label) label = s.label;
    if (final) {
        qv::log::info(TARGET, "📤 Sending final {} VAD segment: {:.1f}ms, {} samples", *label,
                      seg.end_ms - seg.start_ms, seg.samples.size());
    } else {
        qv::log::info(TARGET, "📤 Sending {} VAD segment: {:.1f}ms, {} samples", *label,
                      seg.end_ms - seg.start_ms, seg.samples.size());
    }

    std::optional<std::uint64_t> speech_end_at;
    const auto& m = s.marker;
    // Speech end is turned into a capture time by stepping back from the marker. With a position
    // of 5000 ms captured at 9000000 µs, speech ending at 4400 ms lies 600000 µs earlier, at
    // 8400000. The finite checks must come before the rounding, and an end outside 0 to the
    // position leaves the time unset.
    if (m.present && std::isfinite(m.position_ms) && seg.speech_end_ms && std::isfinite(*seg.speech_end_ms) &&
        *seg.speech_end_ms >= 0.0 && *seg.speech_end_ms <= m.position_ms) {
        const long long diff = std::llround((m.position_ms - *seg.speech_end_ms) * 1000.0);
        // Keeps the unsigned subtraction from wrapping when the step back is longer than the
        // capture time itself.
        if (diff >= 0 && static_cast<std::uint64_t>(diff) <= m.captured_at_us) {
            speech_end_at = m.captured_at_us - static_cast<std::uint64_t>(diff);
        }
    }

    AudioChunk c;
    // Moved only after the log lines above have read the size.
    c.samples = std::move(seg.samples);
    c.sample_rate = 16000;
    c.timestamp = seg.start_ms / 1000.0;
    c.chunk_id = speech_counter_;
    c.device_type = s.type;
    c.speaker_label = std::move(label);
    c.speaker_timeline = std::move(timeline);
    // Always false for microphone segments; for system audio it covers the whole run so far, not
    // just this segment.
    c.own_audio_excluded = s.type == DeviceType::System ? system_isolated_ : false;
    c.dispatched_at_us = latency_now_us();
    c.speech_end_at_us = speech_end_at;
    // The counter advances only on success, so the ids of delivered segments have no gaps. After a
    // failure the segment is lost and the pipeline carries on.
    if (transcription_.send(std::move(c))) {
        ++speech_counter_;
    } else {
        if (final) {
            qv::log::warn(TARGET, "Failed to send final VAD segment: {}", "channel closed");
        } else {
            qv::log::warn(TARGET, "Failed to send VAD segment: {}", "channel closed");
        }
    }
}

void AudioPipeline::flush_remaining_audio() {
    qv::log::info(TARGET, "Flushing remaining audio from pipeline (processed {} chunks)", chunks_received_);
    // The engine already has the audio, so there are no segments to send; run() finishes it
    // separately.
    if (streaming()) return;
    for (Source* s : {&mic_, &sys_}) {
        auto segs = s->vad->flush();
        if (!segs) {
            qv::log::warn(TARGET, "Failed to flush {} VAD processor: {}", s->label, segs.error());
            // A failure in one detector does not keep the other from being flushed.
            continue;
        }
        for (auto& seg : *segs) {
            if (seg.samples.size() < MIN_SEGMENT_SAMPLES) {
                qv::log::info(TARGET, "⏭️ Skipping short final {} segment: {:.1f}ms ({} samples < 800)",
                              s->label, seg.end_ms - seg.start_ms, seg.samples.size());
                continue;
            }
            send_segment(*s, std::move(seg), true);
        }
    }
}

// Unlike stop(), this does not wait. The task holds its own reference to the pipeline and can
// finish after the manager is gone.
AudioPipelineManager::~AudioPipelineManager() {
    if (input_) input_->close();
    if (task_) task_->detach();
}

qv::expected<void, std::string> AudioPipelineManager::start(
    std::shared_ptr<RecordingState> state, AudioSender transcription, std::uint32_t sample_rate,
    std::optional<AudioSender> mixed_audio, const DeviceDescription& mic, const DeviceDescription& system,
    PipelineNeighbours neighbours) {
    qv::log::info(TARGET, "🎙️ Starting pipeline with device info:");
    qv::log::info(TARGET, "   Microphone: '{}' ({})", mic.name, devices::to_string(mic.kind));
    qv::log::info(TARGET, "   System Audio: '{}' ({})", system.name, devices::to_string(system.kind));
    auto input = AudioSender::unbounded();
    auto created = AudioPipeline::create(input, std::move(transcription), state, sample_rate, mic, system,
                                         std::move(neighbours));
    // Returns before any member changes, so a failed start leaves an earlier pipeline running and
    // the state's sender as it was.
    if (!created) return qv::unexpected(created.error());
    std::shared_ptr<AudioPipeline> pipeline(std::move(*created));
    pipeline->set_mixed_audio_sender(std::move(mixed_audio));
    // From here the recording's chunks go to the new channel, where they queue until the task
    // starts reading. The old channel is closed only afterwards.
    if (state) state->set_audio_sender(input);

    // An earlier task is left to end on its own once its input is closed.
    if (input_) input_->close();
    if (task_) task_->detach();
    // Written by the task and read by stop() after the join, so it needs no lock.
    auto failure = std::make_shared<std::optional<std::string>>();
    task_ = rt::spawn("audio-pipeline", [pipeline, failure]() mutable {
        try {
            pipeline->run();
        } catch (const std::exception& e) {
            *failure = e.what();
        } catch (...) {
            *failure = "unknown failure";
        }
        pipeline.reset();  // closes the transcription and mix channels
    });
    failure_ = failure;
    input_ = input;
    qv::log::info(TARGET, "Audio pipeline manager started with mixed audio recording");
    return {};
}

void AudioPipelineManager::stop() {
    // The channel has no sender count: closing it is what ends the task, after what is queued.
    if (input_) input_->close();
    input_.reset();
    if (!task_) return;
    // Blocks until the queued chunks are processed and the final flush is done.
    task_->join();
    task_.reset();
    if (failure_ && *failure_) qv::log::error(TARGET, "Pipeline task failed: {}", **failure_);
    failure_.reset();
}

// The signals queue behind the audio already sent, so that audio is processed before they take
// effect. The caller waits about 30 ms for the two pauses and then for stop(), after which run()
// flushes once more. Without an input this is just stop().
void AudioPipelineManager::force_flush_and_stop() {
    qv::log::info(TARGET, "🚀 Force flushing pipeline - processing ALL accumulated audio immediately");
    if (input_) {
        if (!input_->send(flush_signal(0))) {
            qv::log::warn(TARGET, "Failed to send flush signal: {}", "channel closed");
        } else {
            qv::log::info(TARGET, "📤 Sent flush signal to pipeline");
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            (void)input_->send(flush_signal(0));
            (void)input_->send(flush_signal(1));
            (void)input_->send(flush_signal(2));
            qv::log::info(TARGET, "📤 Sent additional flush signals for reliability");
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    stop();
}

}  // namespace qv::audio::pipeline
