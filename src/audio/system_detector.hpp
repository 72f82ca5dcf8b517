#pragma once
// The system-audio detector: tells its callback when other programs start playing on the default
// output (naming them) and when it stops. It does not capture audio; it listens to the output
// activity of the platform layer: a default-output listener and a running-state listener on the
// current default output. A change is accepted only when the running state differs from the last
// accepted one and at least 500 ms have passed since the last accepted change (counted from the
// detector thread's start at first).
//
// Threads: `start` spawns a supervising task, which starts the detector thread and waits for it to
// report that its listeners are in place, then waits in 500 ms steps for the stop. The detector
// thread installs the listeners and then waits until the stop. Each accepted start is delivered
// from a short-lived worker thread that names the programs; a stop is delivered on the listener's
// thread. Lock order: listener registration, change gate, callback holder.
//
// `stop` ends it all before it returns: the listeners are removed, the detector thread has ended and
// the callback is dropped, so nothing is delivered afterwards, and a later `start` begins anew.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/output_activity.hpp"
#include "rt/executor.hpp"
#include "rt/oneshot.hpp"
#include "shell/event_emitter.hpp"

namespace qv::audio {

// A start, with the names of the programs that play, or a stop.
struct SystemAudioEvent {
    enum class Kind { Started, Stopped };
    Kind kind = Kind::Stopped;
    std::vector<std::string> apps;  // for a start

    static SystemAudioEvent started(std::vector<std::string> apps) {
        return {Kind::Started, std::move(apps)};
    }
    static SystemAudioEvent stopped() { return {Kind::Stopped, {}}; }
    // "SystemAudioStarted([\"paplay\"])" / "SystemAudioStopped"
    std::string debug_string() const;
};

// Called from any thread, one call at a time.
using SystemAudioCallback = std::function<void(const SystemAudioEvent&)>;

inline constexpr std::chrono::milliseconds MIN_CHANGE_INTERVAL{500};
inline constexpr std::chrono::milliseconds SUPERVISOR_STEP{500};

using DetectorClock = std::function<std::chrono::steady_clock::time_point()>;

struct DetectorOptions {
    platform::OutputActivityOpener open_activity = [] { return platform::open_output_activity(); };
    DetectorClock now = [] { return std::chrono::steady_clock::now(); };
};

// The empty message of the detector's stop signal and ready channel.
struct DetectorSignal {};

class SystemAudioDetector {
public:
    virtual ~SystemAudioDetector() = default;
    // Does nothing when never started or already stopped.
    virtual void stop() = 0;
};

class MacOSSystemAudioDetector final : public SystemAudioDetector {
public:
    explicit MacOSSystemAudioDetector(DetectorOptions options = {});
    ~MacOSSystemAudioDetector() override;  // stops
    MacOSSystemAudioDetector(const MacOSSystemAudioDetector&) = delete;
    MacOSSystemAudioDetector& operator=(const MacOSSystemAudioDetector&) = delete;

    // Starts monitoring without waiting for the listeners; a second start (while started) does
    // nothing and drops the given callback.
    void start(SystemAudioCallback callback);
    void stop() override;

private:
    DetectorOptions options_;
    std::optional<rt::OneshotSender<DetectorSignal>> stop_sender_;
    rt::JoinHandle task_;
    std::shared_ptr<std::atomic<bool>> running_;
};

// The names of the programs playing now: each playing stream with a process id, in order, named by
// the name the program gave itself, else its process name, else "Process {pid}". Streams without a
// process id (system daemons) are left out; the same name may appear twice.
std::vector<std::string> list_system_audio_using_apps(platform::OutputActivity& activity);

// The callback the monitoring command installs: logs and emits "system-audio-started" (the names)
// or "system-audio-stopped" (null); a failed emit is dropped.
SystemAudioCallback system_audio_event_callback(std::shared_ptr<shell::EventEmitter> emitter);

// The managed slot of the monitoring commands: empty while monitoring is off.
class DetectorState {
public:
    explicit DetectorState(DetectorOptions options = {}) : options(std::move(options)) {}
    std::mutex mu;  // guards detector
    std::unique_ptr<SystemAudioDetector> detector;
    const DetectorOptions options;  // for the detectors the start command creates
};

}  // namespace qv::audio
