/*
 * Reacts to device events during a recording and moves it to the system's default input when its
 * microphone disappears. A detached task drains the event channel and starts a separate fallback
 * task for each lost microphone. That task passes admission checks, waits for the default input to
 * change, wakes the output route and then runs the hot swap. Fallbacks share two process-wide
 * values: a flag that admits one swap at a time and a count of failures that ends recovery at its
 * limit. Session liveness is tested again after each wait, because a stop can arrive meanwhile.
 */
#include "audio/session/device_events.hpp"

#include <fmt/format.h>

#include <exception>

#include "audio/devices/audio_wake.hpp"
#include "audio/session/registry.hpp"
#include "rt/executor.hpp"
#include "util/log.hpp"

namespace qv::audio::recording_commands {

namespace {

using devices::DeviceEvent;
using devices::DeviceMonitorType;

// Holds MIC_SWAP_IN_PROGRESS from a successful compare-and-set until it goes, whatever the way out.
class SwapFlagGuard {
public:
    // Taking the flag is separate from building the guard because the destructor clears the flag
    // unconditionally. Build a guard only after this returned true; one built after a refusal
    // would release the flag while another task still holds it.
    static bool try_take() {
        bool expected = false;
        return MIC_SWAP_IN_PROGRESS.compare_exchange_strong(expected, true);
    }
    ~SwapFlagGuard() { MIC_SWAP_IN_PROGRESS.store(false); }
};

// Sends nowhere: a context made without an event sink still runs its fallbacks.
class Discard final : public shell::EventEmitter {
public:
    qv::expected<void, std::string> emit(const std::string&, const qv::Json&) override { return {}; }
};

// `events` must not be null; run_fallback puts the discarding emitter in place of a missing one.
// Both an error result and an exception from the sink are dropped, so the caller goes on to its
// counting either way.
void emit_quietly(shell::EventEmitter* events, const std::string& name, const qv::Json& payload) {
    try {
        (void)events->emit(name, payload);
    } catch (...) {
        // A lost event is not the fallback's failure.
    }
}

// Raises the failure count; the rise from 2 to 3 announces that recovery is over for the session.
void raise_failure_count(shell::EventEmitter* events, const std::string& lost_device) {
    // fetch_add returns the value before the increment, so among concurrent callers just one sees
    // 2 and announces. A later rise, from 3 to 4, stays silent.
    const std::uint32_t before = MIC_FALLBACK_FAILED_ATTEMPTS.fetch_add(1);
    if (before == FALLBACK_FAILURE_LIMIT - 1) {
        qv::Json payload = qv::Json::object();
        payload["device_name"] = lost_device;
        emit_quietly(events, "mic-recovery-exhausted", payload);
    }
}

// For failures found before the swap starts, which nothing else reports. The failure event goes
// out before the count rises, so on the third failure the UI receives "mic-swap-failed" first and
// "mic-recovery-exhausted" second.
void count_failure(shell::EventEmitter* events, const std::string& lost_device, const std::string& error) {
    qv::Json payload = qv::Json::object();
    payload["device_name"] = lost_device;
    payload["error"] = error;
    emit_quietly(events, "mic-swap-failed", payload);
    raise_failure_count(events, lost_device);
}

// The name of the server's default input, which is never a monitor.
qv::expected<std::string, std::string> default_input_name(platform::AudioHost* host) {
    if (!host) return qv::unexpected(std::string("No default input device found"));
    auto device = host->default_input();
    if (!device) return qv::unexpected(std::string("No default input device found"));
    return device->name;
}

void run_fallback(const DeviceEventContext& context, const std::string& lost,
                  const std::shared_ptr<RecordingState>& session) {
    // Static, so the pointer taken on the next line stays valid and every call without a sink can
    // share it; it holds no state.
    static Discard discard;
    shell::EventEmitter* events = context.events ? context.events.get() : &discard;
    // 1-3. Admission.
    if (!session_live(session)) {
        qv::log::info(LOG_TARGET, "[MIC_FALLBACK] Not recording — skipping fallback for '{}'", lost);
        return;
    }
    // With a limit of 3, counts 0 to 2 pass and 3 or more stop here. No event is sent, since the
    // rise to 3 already sent it.
    if (const auto failed = MIC_FALLBACK_FAILED_ATTEMPTS.load(); failed > FALLBACK_FAILURE_LIMIT - 1) {
        qv::log::warn(LOG_TARGET,
                      "[MIC_FALLBACK] {} failed attempts reached — giving up on '{}' (terminal event already "
                      "announced)",
                      failed, lost);
        return;
    }
    // A fallback that finds the flag taken is dropped, not queued, and does not count as a
    // failure.
    if (!SwapFlagGuard::try_take()) {
        qv::log::info(LOG_TARGET, "[MIC_FALLBACK] Swap already in progress — skipping fallback for '{}'",
                      lost);
        return;
    }
    // Must directly follow the successful take: from here each return, and an exception too,
    // releases the flag. It is held through the waits, the wake and the swap, so a second loss in
    // that time is refused above.
    SwapFlagGuard flag;

    // 4-5. Let the server settle on its new default.
    qv::log::info(LOG_TARGET, "[MIC_FALLBACK] Starting fallback from disconnected device '{}'", lost);
    wait_with(context.wait, FALLBACK_SETTLE_WAIT);
    // A session that ended during the wait is no failure: nothing is emitted and the count stays
    // as it was.
    if (!session_live(session)) {
        qv::log::info(LOG_TARGET,
                      "[MIC_FALLBACK] Session no longer live after wait — aborting fallback for '{}'", lost);
        return;
    }

    // 6. The default input, asked once more when it still names the lost device.
    auto target = default_input_name(context.host.get());
    if (!target) {
        qv::log::error(LOG_TARGET, "[MIC_FALLBACK] Failed to query default input device: {}", target.error());
        count_failure(events, lost, "Failed to query default input: " + target.error());
        return;
    }
    // The server may lag behind the unplugging. If "USB Mic" is lost and the default is still "USB
    // Mic", swapping would reopen the missing device, so the name is read once more after a pause.
    // A second match counts as one failure, not two.
    if (*target == lost) {
        qv::log::warn(LOG_TARGET,
                      "[MIC_FALLBACK] Default input still reports disconnected device '{}' — retrying after "
                      "300ms",
                      lost);
        wait_with(context.wait, FALLBACK_RETRY_WAIT);
        if (!session_live(session)) {
            qv::log::info(
                LOG_TARGET,
                "[MIC_FALLBACK] Session no longer live after retry wait — aborting fallback for '{}'", lost);
            return;
        }
        target = default_input_name(context.host.get());
        if (!target) {
            qv::log::error(LOG_TARGET, "[MIC_FALLBACK] Failed to re-query default input device: {}",
                           target.error());
            count_failure(events, lost, "Failed to re-query default input: " + target.error());
            return;
        }
        if (*target == lost) {
            qv::log::error(LOG_TARGET,
                           "[MIC_FALLBACK] Default input still '{}' after retry — aborting fallback", lost);
            count_failure(events, lost, "System default input still reports disconnected device after retry");
            return;
        }
    }
    const std::string next = *target;
    qv::log::info(LOG_TARGET, "[MIC_FALLBACK] Falling back '{}' → '{}'", lost, next);

    // 8. Wake the output route first, so a headset's microphone is up when it opens.
    if (const SharedDevice system = session->get_system_device(); system && context.host) {
        std::string error;
        try {
            auto woken = devices::wake_audio_connection_for_swap(context.host, system->name).get();
            if (!woken) error = woken.error();
        } catch (const std::exception& e) {
            error = fmt::format("Join error: {}", e.what());
        }
        if (error.empty())
            qv::log::info(LOG_TARGET, "[MIC_FALLBACK] Pre-swap audio wake completed");
        else
            qv::log::warn(LOG_TARGET, "[MIC_FALLBACK] Pre-swap audio wake failed: {} — proceeding anyway",
                          error);
    } else {
        qv::log::debug(LOG_TARGET, "[MIC_FALLBACK] No system device recorded — skipping pre-swap wake");
    }
    // The wake can take time, so this is the last check before the recording's input is touched.
    if (!session_live(session)) {
        qv::log::info(LOG_TARGET, "[MIC_FALLBACK] Recording stopping — aborting fallback for '{}'", lost);
        return;
    }

    // 10. The swap announces its own outcome.
    auto swapped = perform_mic_hot_swap_task(*events, next, session, context.wait);
    if (swapped) {
        qv::log::info(LOG_TARGET, "[MIC_FALLBACK] Fallback complete: now recording via '{}'", next);
        // Success clears the count, so the limit applies to failures in a row: two failures, a
        // success and two more failures leave it at 2, and recovery goes on.
        MIC_FALLBACK_FAILED_ATTEMPTS.store(0);
        return;
    }
    qv::log::error(LOG_TARGET, "[MIC_FALLBACK] Fallback swap failed: {}", swapped.error());
    // Raises the count without "mic-swap-failed", because the swap has already reported its
    // failure. A swap that fails once the session is no longer live is not counted.
    if (session_live(session)) raise_failure_count(events, lost);
}

}  // namespace

// Text for log lines. Device names are put between the quotes as they are, without escaping, so
// the result is not meant to be parsed.
std::string debug_form(const DeviceEvent& event) {
    switch (event.kind) {
        case DeviceEvent::Kind::DeviceDisconnected:
            return fmt::format("DeviceDisconnected {{ device_name: \"{}\", device_type: {} }}",
                               event.device_name, devices::to_string(event.device_type));
        case DeviceEvent::Kind::DeviceReconnected:
            return fmt::format("DeviceReconnected {{ device_name: \"{}\", device_type: {} }}",
                               event.device_name, devices::to_string(event.device_type));
        case DeviceEvent::Kind::DeviceListChanged:
            break;
    }
    return "DeviceListChanged";
}

// Runs the whole fallback on the calling thread, including its waits, and returns no result;
// outcomes show in the events, the log and the failure count.
void trigger_mic_fallback_to_default(const DeviceEventContext& context, const std::string& lost_device,
                                     const std::shared_ptr<RecordingState>& session) {
    run_fallback(context, lost_device, session);
}

// Takes over the receiver and returns at once. The task's copy of `session` keeps that recording
// state alive until the channel closes, and each fallback is tied to this session, not to
// whichever one is current later.
void spawn_device_event_processor(DeviceEventContext context,
                                  devices::AudioDeviceMonitor::EventChannel receiver,
                                  std::shared_ptr<RecordingState> session) {
    qv::rt::spawn("device-event-processor", [context = std::move(context), receiver = std::move(receiver),
                                             session = std::move(session)]() mutable {
        qv::log::info(LOG_TARGET, "[DEVICE_EVENTS] Background event processor started");
        while (auto event = receiver.recv()) {
            // Events that arrive while nothing records or a stop is under way are still received
            // and discarded. The loop ends when the channel closes, not when the recording does.
            if (!IS_RECORDING.load() || IS_RECORDING_STOPPING.load()) {
                qv::log::info(LOG_TARGET, "[DEVICE_EVENTS] Recording stopped — ignoring event: {}",
                              debug_form(*event));
                continue;
            }
            switch (event->kind) {
                case DeviceEvent::Kind::DeviceDisconnected:
                    qv::log::info(LOG_TARGET, "[DEVICE_EVENTS] Device disconnected: '{}' ({})",
                                  event->device_name, devices::to_string(event->device_type));
                    // Loss of any other device type is only logged; no swap is tried for it.
                    if (event->device_type == DeviceMonitorType::Microphone) {
                        // The fallback waits and blocks, so it gets its own task and the loop
                        // keeps receiving. It captures copies, because `event` is gone by the next
                        // pass while the fallback may still be running.
                        qv::rt::spawn("mic-fallback", [context, name = event->device_name, session] {
                            trigger_mic_fallback_to_default(context, name, session);
                        }).detach();
                    }
                    break;
                // A returning microphone does not trigger a swap back, so a device with a loose
                // connection cannot make the recording switch to and fro.
                case DeviceEvent::Kind::DeviceReconnected:
                    qv::log::info(LOG_TARGET,
                                  "[DEVICE_EVENTS] Device reconnected: '{}' ({}) — staying on current mic "
                                  "(fallback is sticky)",
                                  event->device_name, devices::to_string(event->device_type));
                    break;
                case DeviceEvent::Kind::DeviceListChanged:
                    qv::log::debug(LOG_TARGET, "[DEVICE_EVENTS] Device list changed");
                    break;
            }
        }
        qv::log::info(LOG_TARGET, "[DEVICE_EVENTS] Background event processor stopped (channel closed)");
    }).detach();
}

}  // namespace qv::audio::recording_commands
