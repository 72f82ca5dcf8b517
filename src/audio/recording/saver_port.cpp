// The meeting folder's saver behind the recording manager's port: a forwarding task hands the
// samples of each mixed window to the saver's own channel and closes it once the pipeline has closed
// the mix, so the saver's accumulation ends after the last window.
#include "audio/recording/recording_saver.hpp"
#include "audio/recording_manager.hpp"
#include "rt/executor.hpp"

namespace qv::audio {
namespace {

class SaverPort final : public RecordingSaverPort {
public:
    explicit SaverPort(std::shared_ptr<recording::RecordingSaver> saver) : saver_(std::move(saver)) {}
    ~SaverPort() override {
        // The forwarder ends when the pipeline closes the mix; it owns only its two channels.
        if (forwarder_.joinable()) forwarder_.detach();
    }

    void start_accumulation(bool auto_save, AudioSender mixed_audio) override {
        auto audio = recording::SaverAudioChannel::unbounded();
        saver_->start_accumulation(auto_save, audio);
        if (forwarder_.joinable()) forwarder_.detach();
        forwarder_ = rt::spawn("recording-saver-forward", [mixed_audio, audio]() mutable {
            while (auto chunk = mixed_audio.recv()) (void)audio.send(std::move(chunk->samples));
            audio.close();
        });
    }
    void set_device_info(std::optional<std::string> microphone,
                         std::optional<std::string> system_audio) override {
        saver_->set_device_info(std::move(microphone), std::move(system_audio));
    }
    std::shared_ptr<recording::RecordingSaver> recording_saver() const override { return saver_; }

private:
    std::shared_ptr<recording::RecordingSaver> saver_;
    rt::JoinHandle forwarder_;
};

}  // namespace

std::shared_ptr<RecordingSaverPort> saver_port(std::shared_ptr<recording::RecordingSaver> saver) {
    return std::make_shared<SaverPort>(std::move(saver));
}

}  // namespace qv::audio
