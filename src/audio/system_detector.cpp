/*
 * Turns notices about output activity into started and stopped events for a single callback.
 * Listeners read the device state and pass it through a gate, which drops repeats and changes that
 * come too soon; accepted changes then go to the callback. Registration, gate and callback live in
 * one Shared block, each under its own mutex. The detector thread owns the subscriptions, a
 * supervising task owns that thread, and the detector object owns the task, so stopping runs down
 * this chain and waits at each link.
 */
#include "audio/system_detector.hpp"

#include <fmt/format.h>

#include <condition_variable>
#include <system_error>
#include <thread>

#include "rt/channel.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace qv::audio {

namespace {

constexpr std::string_view TARGET = "app_lib::audio::system_detector";

using Clock = std::chrono::steady_clock;
using platform::OutputActivity;
using platform::OutputDeviceId;

// What the detector thread shares with its listeners and workers.
struct Shared {
    Shared(std::shared_ptr<OutputActivity> a, DetectorClock clock)
        : activity(std::move(a)), now(std::move(clock)) {}

    const std::shared_ptr<OutputActivity> activity;  // null when the layer could not be opened
    const DetectorClock now;

    std::mutex registration_mu;  // the running-state listener's registration
    bool registered = false;
    OutputDeviceId device = 0;
    std::unique_ptr<platform::Subscription> running_sub;

    std::mutex gate_mu;  // the change gate
    Clock::time_point last_change;
    // The last accepted state, which can differ from the device's real state after the gate has
    // turned a change down.
    bool running = false;

    std::mutex callback_mu;  // the callback holder; serialises the callback's calls
    // Empty means stopped; deliveries check this under callback_mu before calling.
    SystemAudioCallback callback;
};

// With the gate locked: true when the change is accepted (and then recorded).
bool accept_change_locked(Shared& s, bool running) {
    if (running == s.running) return false;
    const auto t = s.now();
    // A start accepted at 1000 ms makes a stop at 1300 ms fail here, with running left true; a
    // stop at 1500 ms passes, since 500 is not below 500. A refused change does not restart the
    // interval.
    if (t - s.last_change < MIN_CHANGE_INTERVAL) return false;
    s.running = running;
    s.last_change = t;
    return true;
}

enum class Origin { RunningState, DefaultOutput };

// Names the programs on a worker thread of its own and delivers the start.
void deliver_start(const std::shared_ptr<Shared>& s, Origin origin) {
    try {
        // The caller holds the gate, so looking up names here would block other notices. The
        // thread is detached and keeps Shared alive through its own pointer, even past the end of
        // the detector thread.
        std::thread([s, origin] {
            auto apps = list_system_audio_using_apps(*s->activity);
            if (origin == Origin::RunningState)
                qv::log::info(TARGET, "detect_system_audio_listener: {}", qv::text::debug_list(apps));
            else
                qv::log::info(TARGET, "detect_system_listener: {}", qv::text::debug_list(apps));
            // Taken only after the names are known, then held through the call. Stopping clears
            // the callback under the same lock, so it waits for a call in progress and turns later
            // workers away.
            std::lock_guard cb(s->callback_mu);
            if (!s->callback) return;  // stopped meanwhile
            const auto event = SystemAudioEvent::started(std::move(apps));
            if (origin == Origin::RunningState) qv::log::info(TARGET, "detected: {}", event.debug_string());
            s->callback(event);
        }).detach();
    } catch (const std::system_error& e) {
        qv::log::warn(TARGET, "Could not start the system audio worker thread: {}", e.what());
    }
}

// The running-state listener: reads the default output's running state through the gate.
void running_listener(const std::weak_ptr<Shared>& weak) {
    // Listeners hold Shared weakly because Shared owns the running-state subscription; a strong
    // pointer would form a cycle. Once Shared is gone, a late notice does nothing.
    auto s = weak.lock();
    if (!s) return;
    auto device = s->activity->default_output();
    if (!device) return;
    auto running = s->activity->is_running(*device);
    // An unreadable state is neither a start nor a stop, so the gate keeps its last accepted
    // value.
    if (!running) return;
    std::lock_guard gate(s->gate_mu);
    if (!accept_change_locked(*s, *running)) return;
    if (*running) {
        deliver_start(s, Origin::RunningState);
        return;
    }
    // The gate is still locked here, so the callback lock is always taken second, and no other
    // change can be accepted until the stop has been delivered.
    std::lock_guard cb(s->callback_mu);
    if (!s->callback) return;
    const auto event = SystemAudioEvent::stopped();
    qv::log::info(TARGET, "detected: {}", event.debug_string());
    s->callback(event);
}

// The default-output listener: moves the running-state listener to the new default output and
// reports a start when the new one already plays.
void default_output_listener(const std::weak_ptr<Shared>& weak) {
    auto s = weak.lock();
    if (!s) return;
    std::lock_guard reg(s->registration_mu);
    if (s->registered) {
        // Removing the subscription waits for a running_listener call in flight. That is possible
        // with the registration locked only because running_listener never takes registration_mu.
        s->running_sub.reset();
        s->registered = false;
    }
    auto device = s->activity->default_output();
    if (!device) return;
    // Unlike in running_listener, an unreadable state counts as not playing, so the new device
    // still gets its listener.
    const bool running = s->activity->is_running(*device).value_or(false);
    auto sub = s->activity->add_running_listener(*device, [weak] { running_listener(weak); });
    if (!sub) return;
    s->running_sub = std::move(*sub);
    s->registered = true;
    s->device = *device;
    std::lock_guard gate(s->gate_mu);
    // The gate comes first in the condition so that it records the new device's state either way;
    // only a start is sent on.
    if (accept_change_locked(*s, running) && running) deliver_start(s, Origin::DefaultOutput);
}

// Set once by the supervising task when the detector thread must end.
class EndSignal {
public:
    void signal() {
        std::lock_guard g(mu_);
        ended_ = true;
        cv_.notify_all();
    }
    void wait() {
        std::unique_lock l(mu_);
        // The flag makes a signal sent before the wait count, and the predicate ignores spurious
        // wakeups.
        cv_.wait(l, [&] { return ended_; });
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool ended_ = false;
};

// Owns the listeners from installation to removal. Installation failures are logged rather than
// returned, and the ready message is sent even then, so the supervisor is not left waiting.
// `options` refers to the copy that std::thread keeps for this thread.
void detector_thread(SystemAudioCallback callback, rt::Channel<DetectorSignal> ready,
                     std::shared_ptr<EndSignal> end, const DetectorOptions& options) {
    auto opened = options.open_activity();
    auto s = std::make_shared<Shared>(opened ? *opened : nullptr, options.now);
    // No listener exists yet, so these fields can be written without their locks.
    s->last_change = s->now();
    s->callback = std::move(callback);
    std::weak_ptr<Shared> weak = s;

    std::unique_ptr<platform::Subscription> default_sub;
    if (!s->activity) {
        qv::log::error(TARGET, "adding_system_listener_failed: {}", opened.error());
    } else if (auto sub =
                   s->activity->add_default_output_listener([weak] { default_output_listener(weak); })) {
        default_sub = std::move(*sub);
        qv::log::info(TARGET, "adding_system_listener_success");
    } else {
        qv::log::error(TARGET, "adding_system_listener_failed: {}", sub.error());
    }

    {
        // The default-output listener may already fire at this point; this lock keeps it from
        // changing the registration halfway through the setup.
        std::lock_guard reg(s->registration_mu);
        auto device = s->activity ? s->activity->default_output() : std::nullopt;
        if (!device) {
            qv::log::warn(TARGET, "no_default_output_device_found");
        } else {
            // The gate is held from the read on, so a notice that comes at once is judged against
            // the state read here, never overwritten by it.
            std::lock_guard gate(s->gate_mu);
            auto running = s->activity->is_running(*device);
            auto sub = s->activity->add_running_listener(*device, [weak] { running_listener(weak); });
            if (!sub) {
                qv::log::error(TARGET, "adding_device_listener_failed");
            } else {
                qv::log::info(TARGET, "adding_device_listener_success");
                s->running_sub = std::move(*sub);
                s->registered = true;
                s->device = *device;
                // Sound already playing becomes the baseline and sends no event. With true stored
                // here, another notice of playing is no change, while a stop can be accepted from
                // 500 ms after the thread's start.
                s->running = running.value_or(false);
            }
        }
    }

    ready.send(DetectorSignal{});
    end->wait();

    // Removing a listener waits for its call in flight; the default-output listener goes first, as
    // it takes the registration.
    default_sub.reset();
    {
        std::lock_guard reg(s->registration_mu);
        s->running_sub.reset();
        s->registered = false;
    }
    // Waits for a callback call in progress. Workers still gathering names hold Shared, find the
    // callback empty and leave without delivering.
    std::lock_guard cb(s->callback_mu);
    s->callback = nullptr;
}

// The supervising task: starts the detector thread, waits for its listeners, then waits for the stop
// in steps; ends the thread before it returns.
qv::expected<void, std::string> supervise(SystemAudioCallback callback,
                                          std::shared_ptr<std::atomic<bool>> running,
                                          rt::OneshotReceiver<DetectorSignal> stop, DetectorOptions options) {
    auto ready = rt::Channel<DetectorSignal>::bounded(1);
    auto end = std::make_shared<EndSignal>();
    std::thread thread;
    try {
        thread = std::thread(detector_thread, std::move(callback), ready, end, std::move(options));
    } catch (const std::system_error&) {
        return qv::unexpected(std::string("failed to spawn thread"));
    }
    // A stop requested during setup is acted on only after this returns, so teardown never
    // overlaps installation.
    ready.recv();
    for (;;) {
        auto r = stop.wait_for(SUPERVISOR_STEP);
        // Only a timeout with the flag still set continues the loop. A stop message ends it at
        // once; a cleared flag alone is noticed at the end of the current step, within about 500
        // ms.
        if (r.status == rt::RecvStatus::Timeout && running->load()) continue;
        break;
    }
    ready.close();
    // Must come before the join: the detector thread sleeps until this signal, so joining first
    // would never return.
    end->signal();
    thread.join();
    return {};
}

}  // namespace

std::string SystemAudioEvent::debug_string() const {
    if (kind == Kind::Stopped) return "SystemAudioStopped";
    return "SystemAudioStarted(" + qv::text::debug_list(apps) + ")";
}

MacOSSystemAudioDetector::MacOSSystemAudioDetector(DetectorOptions options) : options_(std::move(options)) {}

MacOSSystemAudioDetector::~MacOSSystemAudioDetector() { stop(); }

void MacOSSystemAudioDetector::start(SystemAudioCallback callback) {
    // A joinable task serves as the started mark. Neither start nor stop locks anything, so
    // callers must serialise them, as the monitoring commands do with DetectorState's mutex.
    if (task_.joinable()) return;
    auto [sender, receiver] = rt::oneshot<DetectorSignal>();
    running_ = std::make_shared<std::atomic<bool>>(true);
    // The task gets its own copies of the options and the flag pointer, so it never reaches back
    // into this object.
    task_ = rt::spawn("system audio detector", [callback = std::move(callback), running = running_,
                                                receiver = receiver, options = options_]() mutable {
        auto r = supervise(std::move(callback), running, receiver, std::move(options));
        if (!r) qv::log::error(TARGET, "System audio detector stopped: {}", r.error());
    });
    stop_sender_ = sender;
}

void MacOSSystemAudioDetector::stop() {
    if (stop_sender_) {
        // The message wakes the supervisor without waiting out its step, and the flag below is a
        // second way to end the loop. Calling stop from within the callback would deadlock,
        // because the join waits for that very call.
        stop_sender_->send(DetectorSignal{});
        stop_sender_.reset();
    }
    if (running_) running_->store(false);
    if (task_.joinable()) task_.join();
}

std::vector<std::string> list_system_audio_using_apps(platform::OutputActivity& activity) {
    std::vector<std::string> names;
    auto streams = activity.playing_streams();
    // Unreadable streams give an empty list, so a start may be delivered without names.
    if (!streams) return names;
    for (const auto& s : *streams) {
        if (!s.pid) continue;
        if (!s.application_name.empty()) {
            names.push_back(s.application_name);
        } else if (auto name = activity.process_name(*s.pid)) {
            names.push_back(std::move(*name));
        } else {
            names.push_back(fmt::format("Process {}", *s.pid));
        }
    }
    return names;
}

SystemAudioCallback system_audio_event_callback(std::shared_ptr<shell::EventEmitter> emitter) {
    // The callback shares ownership of the emitter, which lives as long as a copy of the callback
    // does. std::function needs a copyable closure, which a shared pointer allows.
    return [emitter = std::move(emitter)](const SystemAudioEvent& event) {
        if (event.kind == SystemAudioEvent::Kind::Started) {
            qv::log::info(TARGET, "System audio started by apps: {}", qv::text::debug_list(event.apps));
            // Created as an array so that an empty list of names is still sent as an array.
            qv::Json names = qv::Json::array();
            for (const auto& n : event.apps) names.push_back(n);
            (void)emitter->emit("system-audio-started", names);
        } else {
            qv::log::info(TARGET, "System audio stopped");
            (void)emitter->emit("system-audio-stopped", nullptr);
        }
    };
}

}  // namespace qv::audio
