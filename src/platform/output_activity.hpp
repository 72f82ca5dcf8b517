#pragma once
// What other programs do with the audio output: which device is the default output, whether a device
// is running (some program plays on it), which programs play, and notices when either changes. The
// notices arrive on the layer's own notification thread, one at a time, so a listener may query the
// layer. One interface for the Linux backend (PulseAudio: the default sink, its RUNNING state, the
// sink inputs) and the scripted double of the tests.
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio_host.hpp"
#include "util/expected.hpp"

namespace qv::platform {

// The layer's identifier of an output device.
using OutputDeviceId = std::uint32_t;

// One playing stream of another program.
struct PlayingStream {
    std::optional<pid_t> pid;      // the owning process, when the stream names one
    std::string application_name;  // the name the program gave itself, or empty
};

class OutputActivity {
public:
    virtual ~OutputActivity() = default;

    // Listeners: `on_change` runs on the notification thread after each notice. Dropping the
    // subscription unregisters; once its destructor has returned the listener never runs again
    // (a listener may drop its own or another subscription from inside a notice).
    virtual qv::expected<std::unique_ptr<Subscription>, std::string> add_default_output_listener(
        std::function<void()> on_change) = 0;
    virtual qv::expected<std::unique_ptr<Subscription>, std::string> add_running_listener(
        OutputDeviceId device, std::function<void()> on_change) = 0;

    // The current default output; nothing when there is none or it cannot be read.
    virtual std::optional<OutputDeviceId> default_output() = 0;
    // Whether any program plays on the device; nothing when it cannot be read.
    virtual std::optional<bool> is_running(OutputDeviceId device) = 0;
    // The streams that play right now (not paused), in the layer's order.
    virtual qv::expected<std::vector<PlayingStream>, std::string> playing_streams() = 0;
    // The name of a running process by its id, or nothing when none is known.
    virtual std::optional<std::string> process_name(pid_t pid) = 0;
};

using OutputActivityOpener = std::function<qv::expected<std::shared_ptr<OutputActivity>, std::string>()>;

// A fresh connection of this program's audio server (PulseAudio on Linux); fails when the server
// cannot be reached.
qv::expected<std::shared_ptr<OutputActivity>, std::string> open_output_activity();

}  // namespace qv::platform
