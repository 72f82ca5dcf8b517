#include "audio/session/mic_hot_swap.hpp"

#include <thread>

#include "audio/capture/audio_stream.hpp"
#include "audio/session/registry.hpp"
#include "util/log.hpp"

namespace qv::audio::recording_commands {

namespace {

using Result = qv::expected<void, std::string>;

Result fail(const char* text) { return qv::unexpected(std::string(text)); }

}  // namespace

void wait_with(const WaitFn& wait, std::chrono::milliseconds d) {
    if (wait)
        wait(d);
    else
        std::this_thread::sleep_for(d);
}

Result do_mic_swap(const std::string& device_name, const std::shared_ptr<RecordingState>& session,
                   const WaitFn& wait) {
    // 1. The first check, and the old stream out of its slot.
    std::unique_ptr<capture::AudioStream> old_stream;
    capture::StreamDeps deps;
    {
        std::lock_guard lock(RECORDING_MANAGER.mu);
        const auto& manager = RECORDING_MANAGER.value;
        if (!manager || !*manager) return fail(SWAP_NO_MANAGER);
        if (!(*manager)->state()->is_recording()) return fail(SWAP_NOT_RECORDING);
        if ((*manager)->state() != session) return fail(SWAP_SESSION_CHANGED_BEFORE);
        old_stream = (*manager)->stream_manager().take_mic_stream();
        deps = (*manager)->stream_deps();
    }
    // 2-3. The old device is released before the new one opens.
    if (old_stream) old_stream->stop();
    old_stream.reset();
    wait_with(wait, SWAP_PAUSE);

    // 4-5. The new stream, with no registry lock held.
    auto device = std::make_shared<const devices::AudioDevice>(
        devices::AudioDevice{device_name, devices::DeviceType::Input});
    qv::log::info(LOG_TARGET, "[HOT_SWAP] Creating new mic stream for '{}' (lock released)", device_name);
    auto opened = capture::AudioStream::create(device, session, DeviceType::Microphone, std::nullopt, deps);
    if (!opened) return qv::unexpected("Failed to create mic stream: " + opened.error());
    std::unique_ptr<capture::AudioStream> stream = std::move(*opened);

    // 6. The output the device monitor watches from now on, when there is one.
    std::optional<std::string> default_output;
    if (deps.host) {
        if (auto out = deps.host->default_output()) default_output = out->name;
    }

    // 7-8. The second check, then the install. A stream for a session that is gone is closed before
    // the failure is returned, after the slot's mutex is released.
    const char* failure = nullptr;
    {
        std::lock_guard lock(RECORDING_MANAGER.mu);
        const auto& manager = RECORDING_MANAGER.value;
        if (!manager || !*manager) {
            failure = SWAP_MANAGER_GONE;
        } else if ((*manager)->state() != session) {
            failure = SWAP_SESSION_CHANGED_DURING;
        } else {
            (*manager)->set_mic_stream_after_swap(std::move(stream), device, std::move(default_output));
            qv::log::info(LOG_TARGET, "[HOT_SWAP] Mic hot-swap to '{}' completed", device_name);
        }
    }
    if (!failure) return {};
    stream.reset();
    return fail(failure);
}

Result perform_mic_hot_swap_task(shell::EventEmitter& events, const std::string& device_name,
                                 const std::shared_ptr<RecordingState>& session, const WaitFn& wait) {
    qv::log::info(LOG_TARGET, "[HOT_SWAP] Starting mic hot-swap to '{}'", device_name);
    auto switched = [&] {
        qv::Json payload = qv::Json::object();
        payload["device_name"] = device_name;
        (void)events.emit("mic-device-switched", payload);
    };
    auto first = do_mic_swap(device_name, session, wait);
    if (first) {
        qv::log::info(LOG_TARGET, "[HOT_SWAP] Mic switched to '{}'", device_name);
        switched();
        return {};
    }
    if (!session_live(session)) return first;

    qv::log::warn(LOG_TARGET, "[HOT_SWAP] First attempt failed: {} — retrying in 500ms", first.error());
    wait_with(wait, SWAP_RETRY_WAIT);
    auto second = do_mic_swap(device_name, session, wait);
    if (second) {
        qv::log::info(LOG_TARGET, "[HOT_SWAP] Mic switched to '{}' on retry", device_name);
        switched();
        return {};
    }
    qv::log::error(LOG_TARGET, "[HOT_SWAP] Mic swap failed after retry: {}", second.error());
    if (session_live(session)) {
        qv::Json payload = qv::Json::object();
        payload["device_name"] = device_name;
        payload["error"] = second.error();
        (void)events.emit("mic-swap-failed", payload);
    }
    return second;
}

}  // namespace qv::audio::recording_commands
