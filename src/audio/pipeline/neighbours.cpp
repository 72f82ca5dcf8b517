/*
 * Puts the diarization helper behind the pipeline's SpeakerClient interface and reports a lost
 * helper to the page. The returned factory builds a config whose loss callback emits the message
 * payload, starts a client for the given rate and source, and wraps it in the adapter, which
 * forwards audio, finalize and finish calls to it. The adapter also shares out one timeline object
 * for as long as it or a caller holds it.
 */
#include "audio/pipeline/neighbours.hpp"

#include "audio/diarization/diarization_client.hpp"
#include "util/log.hpp"

namespace qv::audio::pipeline {

namespace {

constexpr std::string_view TARGET = "app_lib::audio::pipeline";

// What the page shows when a source's helper was lost: a plain message; labels fall back to
// "Unknown speaker" from the death on, until a fresh helper takes over.
Json helper_loss_payload(const diarization::HelperLoss& loss) {
    // Only the exact name "mic" is worded as the microphone; every other source name reads as the
    // system audio.
    const char* of = loss.source == "mic" ? "the microphone" : "the system audio";
    std::string message =
        loss.restarted
            ? fmt::format(
                  "Speaker identification of {} stopped and was restarted ({}). Speakers heard from "
                  "now on get new numbers; speech in between is labelled Unknown speaker.",
                  of, loss.reason)
            : fmt::format(
                  "Speaker identification of {} stopped ({}); speaker labels fall back to Unknown "
                  "speaker for the rest of the recording.",
                  of, loss.reason);
    return Json{{"actionable", false},
                {"error", fmt::format("Diarization helper for {} stopped during the recording: {}",
                                      loss.source, loss.reason)},
                {"phase", "speaker-identification"},
                {"restarted", loss.restarted},
                {"userMessage", std::move(message)}};
}

class DiarizationSpeakerClient final : public SpeakerClient {
public:
    explicit DiarizationSpeakerClient(std::unique_ptr<diarization::DiarizationClient> c)
        : client_(std::move(c)),
          timeline_(std::make_shared<diarization::SpeakerTimeline>(client_->timeline())) {}
    void feed_audio(std::span<const float> samples) override {
        client_->feed_audio(samples.data(), samples.size());
    }
    void finalize_through(double seconds) override { client_->finalize_through(seconds); }
    void finish() override { client_->finish(); }
    std::shared_ptr<diarization::SpeakerTimeline> timeline() const override { return timeline_; }

private:
    // Must stay declared before timeline_: members are initialised in declaration order, and
    // timeline_ is built by asking client_ for its timeline, so a null client cannot be wrapped.
    std::unique_ptr<diarization::DiarizationClient> client_;
    std::shared_ptr<diarization::SpeakerTimeline> timeline_;
};

}  // namespace

SpeakerClientFactory diarization_speaker_clients(std::shared_ptr<shell::EventEmitter> events) {
    return [events](std::uint32_t rate, const std::string& source) -> std::unique_ptr<SpeakerClient> {
        diarization::DiarizationClient::Config config;
        if (events) {
            // The callback holds its own reference to the emitter, so a loss can still be reported
            // after the factory is gone.
            config.on_loss = [events](const diarization::HelperLoss& loss) {
                shell::emit_or_log(*events, "transcription-error", helper_loss_payload(loss), TARGET,
                                   "Failed to emit the speaker identification loss: {}");
            };
        }
        auto c = diarization::DiarizationClient::start(rate, source, std::move(config));
        // A client that did not start becomes a null result, which the factory's contract reads as
        // no speaker identification for this source.
        if (!c) return nullptr;
        return std::make_unique<DiarizationSpeakerClient>(std::move(c));
    };
}

}  // namespace qv::audio::pipeline
