#include "audio/pipeline/neighbours.hpp"

#include "audio/diarization/diarization_client.hpp"

namespace qv::audio::pipeline {

namespace {

class DiarizationSpeakerClient final : public SpeakerClient {
public:
    explicit DiarizationSpeakerClient(std::unique_ptr<diarization::DiarizationClient> c)
        : client_(std::move(c)),
          timeline_(std::make_shared<diarization::SpeakerTimeline>(client_->timeline())) {}
    void feed_audio(std::span<const float> samples) override {
        client_->feed_audio(samples.data(), samples.size());
    }
    void finish() override { client_->finish(); }
    std::shared_ptr<diarization::SpeakerTimeline> timeline() const override { return timeline_; }

private:
    std::unique_ptr<diarization::DiarizationClient> client_;
    std::shared_ptr<diarization::SpeakerTimeline> timeline_;
};

}  // namespace

SpeakerClientFactory diarization_speaker_clients() {
    return [](std::uint32_t rate, const std::string& source) -> std::unique_ptr<SpeakerClient> {
        auto c = diarization::DiarizationClient::start(rate, source);
        if (!c) return nullptr;
        return std::make_unique<DiarizationSpeakerClient>(std::move(c));
    };
}

}  // namespace qv::audio::pipeline
