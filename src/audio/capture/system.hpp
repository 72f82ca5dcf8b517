#pragma once
// A standalone system-audio capture: the process tap (excluding this program's playback) and a
// forwarding task that hands its samples on in blocks of 1,024. Dropping the stream stops the task,
// which tears the tap down before the destructor returns.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/capture/core_audio.hpp"
#include "rt/channel.hpp"
#include "rt/executor.hpp"
#include "rt/oneshot.hpp"
#include "util/expected.hpp"

namespace qv::audio::capture {

inline constexpr std::size_t SYSTEM_CAPTURE_BLOCK = 1024;

struct CaptureStop {};

class SystemAudioStream {
public:
    SystemAudioStream(rt::OneshotSender<CaptureStop> stop, rt::Channel<std::vector<float>> blocks,
                      std::uint32_t sample_rate, rt::JoinHandle task);
    ~SystemAudioStream();  // sends the stop and waits for the forwarding task to end
    SystemAudioStream(const SystemAudioStream&) = delete;
    SystemAudioStream& operator=(const SystemAudioStream&) = delete;

    // The next block; nothing when none came within `wait` or the capture has ended and been drained.
    std::optional<std::vector<float>> next_block(std::chrono::milliseconds wait);
    std::uint32_t sample_rate() const { return sample_rate_; }

private:
    rt::OneshotSender<CaptureStop> stop_;
    rt::Channel<std::vector<float>> blocks_;
    std::uint32_t sample_rate_;
    rt::JoinHandle task_;
};

struct SystemAudioCapture {
    // The tap opener and the process to exclude; by default PulseAudio and this process.
    static qv::expected<std::unique_ptr<SystemAudioStream>, std::string> start_system_audio_capture(
        TapOpener opener = {}, pid_t own_pid = 0);
};

}  // namespace qv::audio::capture
