#include "audio/capture/system.hpp"

#include <unistd.h>

#include <array>

#include "util/log.hpp"

namespace qv::audio::capture {

namespace {

constexpr std::string_view TARGET = "app_lib::audio::capture::system";

// How long one wait for samples lasts before the stop is checked again.
constexpr std::chrono::milliseconds SAMPLE_WAIT{50};

// The forwarding task: samples into blocks of 1,024 until the stop, the end of the stream or a failed
// send; then the rest as a last block.
void forward(std::unique_ptr<CoreAudioStream> stream, rt::OneshotReceiver<CaptureStop> stop,
             rt::Channel<std::vector<float>> blocks) {
    std::vector<float> block;
    block.reserve(SYSTEM_CAPTURE_BLOCK);
    std::array<float, SYSTEM_CAPTURE_BLOCK> taken{};
    for (;;) {
        if (stop.try_recv().status == rt::RecvStatus::Value) break;
        const std::size_t n = stream->next(taken.data(), SYSTEM_CAPTURE_BLOCK - block.size(), SAMPLE_WAIT);
        if (n == 0) {
            if (stream->ended()) break;
            continue;
        }
        block.insert(block.end(), taken.begin(), taken.begin() + static_cast<std::ptrdiff_t>(n));
        if (block.size() < SYSTEM_CAPTURE_BLOCK) continue;
        if (!blocks.send(block)) {
            block.clear();
            break;
        }
        block.clear();
    }
    if (!block.empty()) (void)blocks.send(std::move(block));
    stream.reset();  // tears the tap down
    blocks.close();
}

}  // namespace

SystemAudioStream::SystemAudioStream(rt::OneshotSender<CaptureStop> stop,
                                     rt::Channel<std::vector<float>> blocks, std::uint32_t sample_rate,
                                     rt::JoinHandle task)
    : stop_(std::move(stop)), blocks_(std::move(blocks)), sample_rate_(sample_rate), task_(std::move(task)) {}

SystemAudioStream::~SystemAudioStream() {
    stop_.send(CaptureStop{});
    blocks_.close();
    if (task_.joinable()) task_.join();
}

std::optional<std::vector<float>> SystemAudioStream::next_block(std::chrono::milliseconds wait) {
    auto r = blocks_.recv_for(wait);
    if (!r) return std::nullopt;
    return std::move(*r);
}

qv::expected<std::unique_ptr<SystemAudioStream>, std::string> SystemAudioCapture::start_system_audio_capture(
    TapOpener opener, pid_t own_pid) {
    qv::log::info(TARGET, "Starting Core Audio system capture (macOS)");
    auto capture = CoreAudioCapture::create(opener ? std::move(opener) : pulse_tap_opener(),
                                            own_pid > 0 ? own_pid : ::getpid());
    if (!capture) return qv::unexpected(capture.error());
    auto stream = std::move(*capture).stream();
    if (!stream) return qv::unexpected(stream.error());
    const std::uint32_t rate = (*stream)->sample_rate();
    auto [stop_tx, stop_rx] = rt::oneshot<CaptureStop>();
    auto blocks = rt::Channel<std::vector<float>>::unbounded();
    // The task owns the stream; a shared handle carries it into the std::function.
    auto owned = std::make_shared<std::unique_ptr<CoreAudioStream>>(std::move(*stream));
    auto task = rt::spawn("system audio capture", [owned, stop_rx = stop_rx, blocks]() mutable {
        forward(std::move(*owned), stop_rx, blocks);
    });
    return std::make_unique<SystemAudioStream>(stop_tx, blocks, rate, std::move(task));
}

}  // namespace qv::audio::capture
