#include "audio/session/preparation.hpp"

#include <future>

#include "audio/devices/audio_wake.hpp"
#include "audio/devices/device_helpers.hpp"
#include "audio/devices/device_kind.hpp"
#include "audio/devices/permission_probes.hpp"
#include "audio/transcription/providers.hpp"
#include "platform/build_os.hpp"
#include "rt/executor.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace qv::audio::recording_commands {

std::string audio_service_timeout_message(long long seconds) {
    return fmt::format(
        platform::macos_or_linux(
            "The macOS audio service did not respond within {} seconds. Recording has not "
            "started. Restart your Mac if this persists, then reopen Quorvantelix.",
            "The sound server (PulseAudio) did not respond within {} seconds. Recording has not "
            "started. Restart the sound server or log out and back in if this persists, then "
            "reopen Quorvantelix."),
        seconds);
}

const char* debug_name(ListenAudioSource s) {
    switch (s) {
        case ListenAudioSource::Microphone:
            return "Microphone";
        case ListenAudioSource::System:
            return "System";
        case ListenAudioSource::Both:
            return "Both";
    }
    return "Both";
}

qv::expected<ListenAudioSource, std::string> parse_listen_audio_source(
    const std::optional<std::string>& text) {
    if (!text || *text == "microphone") return ListenAudioSource::Microphone;
    if (*text == "system") return ListenAudioSource::System;
    if (*text == "both") return ListenAudioSource::Both;
    return qv::unexpected(fmt::format("Unknown Listen audio source: {}", *text));
}

std::optional<devices::AudioDevice> resolve_mic_or_default(platform::AudioHost& host,
                                                           qv::shell::EventEmitter& events,
                                                           const std::optional<std::string>& requested) {
    if (requested) {
        auto parsed = devices::AudioDevice::from_name(*requested);
        if (!parsed) {
            qv::log::warn(LOG_TARGET,
                          "⚠️ Requested mic '{}' not available: {} — falling back to system default",
                          *requested, parsed.error());
        } else {
            bool listed = false;
            if (parsed->device_type == devices::DeviceType::Input) {
                if (auto known = devices::configure_macos_audio(host); known) {
                    for (const auto& d : *known) listed = listed || d == *parsed;
                }
            }
            if (listed) {
                qv::log::info(LOG_TARGET, "✅ Using requested microphone: '{}'", parsed->name);
                return *parsed;
            }
            qv::log::warn(LOG_TARGET,
                          "⚠️ Requested mic '{}' not enumerated — falling back to system default",
                          *requested);
        }
    }
    auto fallback = host.default_input();
    if (fallback && !fallback->name.empty()) {
        qv::log::info(LOG_TARGET, "✅ Using default microphone: '{}'", fallback->name);
        if (requested) (void)events.emit("mic-device-switched", qv::Json{{"device_name", fallback->name}});
        return devices::AudioDevice{fallback->name, devices::DeviceType::Input};
    }
    qv::log::warn(
        LOG_TARGET, "❌ No microphone available: {} — recording system audio only",
        fallback ? "Failed to read the default input device's name" : "No default input device found");
    (void)events.emit("mic-unavailable", qv::Json::object());
    return std::nullopt;
}

std::optional<devices::AudioDevice> resolve_system_or_default(platform::AudioHost& host,
                                                              const std::optional<std::string>& requested) {
    if (requested) {
        auto parsed = devices::AudioDevice::from_name(*requested);
        if (parsed) {
            qv::log::info(LOG_TARGET, "✅ Using requested system audio: '{}'", parsed->name);
            return *parsed;
        }
        qv::log::warn(
            LOG_TARGET,
            "⚠️ Requested system audio '{}' not available: {} — falling back to system default",
            *requested, parsed.error());
    }
    auto fallback = host.default_output();
    if (fallback && !fallback->name.empty()) {
        qv::log::info(LOG_TARGET, "✅ Using default system audio: '{}'", fallback->name);
        return devices::AudioDevice{fallback->name, devices::DeviceType::Output};
    }
    qv::log::warn(
        LOG_TARGET, "⚠️ No system audio available: {} — recording will continue with microphone only",
        fallback ? "Failed to read the default output device's name" : "No default output device found");
    return std::nullopt;
}

qv::expected<void, std::string> refuse_capture_of_own_voice(
    LiveTranslationPort& translation, qv::shell::EventEmitter& events,
    const std::optional<devices::AudioDevice>& microphone) {
    const auto settings = translation.load_settings();
    auto refusal = translation.capture_feedback_conflict(
        settings, microphone ? std::optional(microphone->name) : std::nullopt);
    if (!refusal) return {};
    (void)events.emit(
        "transcription-error",
        qv::Json{{"actionable", true}, {"error", *refusal}, {"phase", "startup"}, {"userMessage", *refusal}});
    return qv::unexpected(*refusal);
}

PreparationGate::Permit::~Permit() {
    std::lock_guard lock(gate->mu_);
    gate->held_ = false;
}

std::shared_ptr<PreparationGate::Permit> PreparationGate::try_take() {
    std::lock_guard lock(mu_);
    if (held_) return nullptr;
    held_ = true;
    return std::make_shared<Permit>(shared_from_this());
}

std::shared_ptr<PreparationGate> audio_preparation_gate() {
    static std::shared_ptr<PreparationGate> gate = PreparationGate::create();
    return gate;
}

qv::expected<void, std::string> preparation_job(platform::AudioHost& host,
                                                const devices::AudioDevice& microphone, std::uint64_t epoch) {
    if (auto output = host.default_output(); output && !output->name.empty()) {
        if (devices::detect_input_device_kind(&host, output->name, 0, 0) ==
            devices::InputDeviceKind::Bluetooth) {
            if (auto woke = devices::wake_audio_connection_sync(host, output->name); !woke)
                qv::log::warn(LOG_TARGET, "[AUDIO_WAKE] Wake failed: {} — proceeding to microphone check",
                              woke.error());
        }
    }
    if (START_CANCEL_EPOCH.current() != epoch) return qv::unexpected(std::string(START_CANCELLED_MESSAGE));
    if (auto access = devices::verify_microphone_access_sync(host, microphone.name); !access)
        return qv::unexpected(fmt::format("Microphone access required: {}", access.error()));
    return {};
}

qv::expected<void, std::string> run_audio_preparation(const devices::AudioDevice& microphone,
                                                      std::uint64_t epoch, const PreparationOptions& options,
                                                      std::shared_ptr<platform::AudioHost> host,
                                                      std::shared_ptr<PreparationGate> gate) {
    using Result = qv::expected<void, std::string>;
    if (START_CANCEL_EPOCH.current() != epoch) return qv::unexpected(std::string(START_CANCELLED_MESSAGE));
    auto permit = gate->try_take();
    if (!permit) return qv::unexpected(std::string(PREPARATION_BUSY_MESSAGE));

    auto job = options.job;
    std::future<Result> done = qv::rt::spawn_blocking(
        [permit = std::move(permit), job, host, microphone, epoch]() mutable -> Result {
            Result r = job ? job(microphone, epoch) : preparation_job(*host, microphone, epoch);
            permit.reset();
            return r;
        });

    const auto deadline = std::chrono::steady_clock::now() + options.limit;
    while (true) {
        if (START_CANCEL_EPOCH.current() != epoch)
            return qv::unexpected(std::string(START_CANCELLED_MESSAGE));
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(options.limit).count();
            return qv::unexpected(audio_service_timeout_message(seconds));
        }
        const auto wait = std::min<std::chrono::steady_clock::duration>(options.tick, deadline - now);
        if (done.wait_for(wait) != std::future_status::ready) continue;
        if (START_CANCEL_EPOCH.current() != epoch)
            return qv::unexpected(std::string(START_CANCELLED_MESSAGE));
        try {
            return done.get();
        } catch (const std::exception& e) {
            return qv::unexpected(fmt::format("Audio preparation failed: {}", e.what()));
        } catch (...) {
            return qv::unexpected(std::string("Audio preparation failed: unknown failure"));
        }
    }
}

qv::expected<void, std::string> prepare_audio_for_recording(
    const std::optional<devices::AudioDevice>& microphone, std::uint64_t epoch,
    const PreparationOptions& options, std::shared_ptr<platform::AudioHost> host) {
    if (!microphone) return {};
    return run_audio_preparation(*microphone, epoch, options, std::move(host), audio_preparation_gate());
}

qv::expected<ActiveTranscription, std::string> prepared_transcription_snapshot(
    const std::optional<transcription::TranscriptionEngine>& engine, bool listen_mode, bool streaming,
    const std::string& streaming_model_id) {
    ActiveTranscription t;
    t.capture_mode = listen_mode ? "listen" : "meeting";
    if (streaming) {
        t.engine = providers::VOXTRAL_ENGINE;
        t.provider = providers::VOXTRAL;
        t.model = streaming_model_id;
        return t;
    }
    if (!engine) return qv::unexpected(std::string(transcription::NO_ENGINE_ERROR));
    t.provider = engine->provider_name();
    auto model = engine->get_current_model();
    if (!model || model->find_first_not_of(" \t\r\n\f\v") == std::string::npos)
        return qv::unexpected(std::string("The selected transcription engine has no loaded model."));
    t.model = *model;
    t.engine = providers::STANDARD_ENGINE;
    return t;
}

}  // namespace qv::audio::recording_commands
