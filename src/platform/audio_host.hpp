#pragma once
// The audio device layer: devices with their directions, names and native stream configurations, the
// server's defaults, input (record) and output (playback) streams and change notifications. One
// interface for the Linux backend (PulseAudio) and the scripted double of the tests.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/expected.hpp"

namespace qv::platform {

enum class SampleFormat { I8, I16, I32, U16, U32, F32, Other };

constexpr std::string_view to_string(SampleFormat f) {
    switch (f) {
        case SampleFormat::I8:
            return "i8";
        case SampleFormat::I16:
            return "i16";
        case SampleFormat::I32:
            return "i32";
        case SampleFormat::U16:
            return "u16";
        case SampleFormat::U32:
            return "u32";
        case SampleFormat::F32:
            return "f32";
        case SampleFormat::Other:
            break;
    }
    return "other";
}

struct StreamConfig {
    std::uint32_t sample_rate = 48000;
    std::uint16_t channels = 1;
    SampleFormat format = SampleFormat::F32;
    std::string format_name;  // the layer's own name of the format, for messages
};

// One endpoint of the audio server: a recording source or a playback sink.
struct HostDevice {
    std::string id;           // the server's identifier, used to open streams
    std::string name;         // what users see (the description)
    bool is_input = false;    // a source (true) or a sink (false)
    bool is_monitor = false;  // a source that is the monitor of a sink
    bool is_aggregate = false;
    std::string bus;      // transport as the server reports it ("usb", "bluetooth", "pci", ...), or empty
    std::string card;     // the card the endpoint belongs to, or empty
    StreamConfig config;  // the native configuration
};

// One delivered buffer of interleaved samples in the stream's format.
struct InputBuffer {
    SampleFormat format = SampleFormat::F32;
    const void* data = nullptr;
    std::size_t samples = 0;  // frames x channels
};

// One buffer of interleaved samples in the stream's format that an output stream wants filled.
struct OutputBuffer {
    SampleFormat format = SampleFormat::F32;
    void* data = nullptr;
    std::size_t samples = 0;  // frames x channels
};

using InputDataCallback = std::function<void(const InputBuffer&)>;
// Fills the whole buffer (it arrives zeroed); runs on the layer's thread and must not block.
using OutputDataCallback = std::function<void(const OutputBuffer&)>;
using StreamErrorCallback = std::function<void(const std::string&)>;

// The text the layer reports when a stream's device has gone away.
inline constexpr std::string_view DEVICE_NOT_AVAILABLE =
    "The requested device is no longer available. For example, it has been unplugged.";

// A record stream. Dropping it closes it; callbacks never run after the destructor returns.
class InputStream {
public:
    virtual ~InputStream() = default;
    virtual qv::expected<void, std::string> play() = 0;
    virtual qv::expected<void, std::string> pause() = 0;
};

// A playback stream. Dropping it closes it; callbacks never run after the destructor returns.
class OutputStream {
public:
    virtual ~OutputStream() = default;
    virtual qv::expected<void, std::string> play() = 0;
    virtual qv::expected<void, std::string> pause() = 0;
};

struct OutputOptions {
    // How much audio the server should keep queued ahead of the device.
    std::chrono::microseconds latency{20'000};
    // A stream whose device goes away fails (the error callback hears of it) instead of being moved
    // to another device by the server.
    bool stay_on_device = true;
};

// A registration for change notifications; dropping it unregisters.
class Subscription {
public:
    virtual ~Subscription() = default;
};

class AudioHost {
public:
    virtual ~AudioHost() = default;

    // Sources and sinks in the server's order (sources first).
    virtual qv::expected<std::vector<HostDevice>, std::string> devices() = 0;
    // The server's default source (never a monitor: a monitor default resolves to the first other
    // source) and default sink.
    virtual std::optional<HostDevice> default_input() = 0;
    virtual std::optional<HostDevice> default_output() = 0;

    // Opens a record stream on a source, paused until play(). Callbacks run on the layer's thread.
    virtual qv::expected<std::unique_ptr<InputStream>, std::string> open_input(
        const HostDevice& device, const StreamConfig& config, InputDataCallback on_data,
        StreamErrorCallback on_error) = 0;

    // Opens a playback stream on a sink in `config` (its sample format included), paused until play().
    // The fill and error callbacks run on the layer's threads.
    virtual qv::expected<std::unique_ptr<OutputStream>, std::string> open_output(
        const HostDevice& device, const StreamConfig& config, const OutputOptions& options,
        OutputDataCallback fill, StreamErrorCallback on_error) = 0;

    // Calls on_change (on the layer's thread) whenever a device appears, disappears or changes.
    virtual std::unique_ptr<Subscription> subscribe(std::function<void()> on_change) = 0;
};

// The process-wide host of the running program (PulseAudio on Linux).
std::shared_ptr<AudioHost> default_audio_host();

}  // namespace qv::platform
