/*
 * Works out which parts of live translation can run with the given settings on this machine, and
 * gathers a message for what stands in the way. `machine_probe` supplies the questions about the
 * machine as callables, and `check_translation_needs` asks one only when its answer can still
 * change the result. The command at the end joins the two on freshly loaded settings and hands
 * back the messages alone, without the flags.
 */
#include "translation/needs.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "audio/session/services.hpp"
#include "translation/engine.hpp"
#include "translation/original_audio.hpp"
#include "translation/output_devices.hpp"
#include "translation/speech_runtime.hpp"

namespace qv::translation::needs {
namespace {

bool listed(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

// The callables hold their own copy of `data_dir` and a share of `host`, so the probe can outlive
// `app`.
Probe machine_probe(const events::TranslationApp& app, std::shared_ptr<platform::AudioHost> host) {
    Probe p;
    p.model_on_disk = [data_dir = app.data_dir] {
        // Calling an empty `std::function` would throw; no data directory, or a failed lookup,
        // counts as no model.
        if (!data_dir) return false;
        auto dir = data_dir();
        return dir && engine::translation_model_on_disk(*dir);
    };
    p.speech_server = [] {
#ifdef NDEBUG
        constexpr bool development = false;
#else
        constexpr bool development = true;
#endif
        // A folder with its Python is enough, even with no server running; the health check is
        // made only when that fails.
        if (auto folder = find_glimvoran(development); folder && glimvoran_python(*folder)) return true;
        return sidecar_is_healthy(tts_port());
    };
    p.output_devices = [host = std::move(host)]() -> expected<std::vector<std::string>, std::string> {
        if (!host) return unexpected(std::string("no audio host"));
        return output_device_names(*host);
    };
    return p;
}

// Goes from model to voices, speech server and devices. A missing model does not end the check, so
// `translate` can be false while a speak flag stays true, and the user sees the other obstacles in
// the same list.
Needs check_translation_needs(const TranslationSettings& s, bool listen_mode, const Probe& probe) {
    Needs n;
    if (!s.enabled) {
        n.translate = n.speak_outbound = n.speak_inbound = false;
        if (!listen_mode && s.original_audio_when_disabled)
            if (auto refused = original_audio::route_names_refusal(s.output_device, s.inbound_output_device))
                n.missing.push_back(fmt::format(fmt::runtime(ORIGINAL_VOICES_UNAVAILABLE), *refused));
        return n;
    }
    if (!probe.model_on_disk()) {
        n.translate = false;
        n.missing.emplace_back(MODEL_MISSING);
    }
    // In listen mode the user's own speech is never spoken.
    n.speak_outbound = s.spoken_enabled && !listen_mode;
    n.speak_inbound = s.inbound_spoken_enabled;
    const std::string outbound = outbound_output_language(s), inbound = inbound_output_language(s);
    if (n.speak_outbound && !language_has_voice(outbound)) {
        n.speak_outbound = false;
        // `fmt::runtime` skips the compile-time check: a message asking for more than this one
        // argument would throw here.
        n.missing.push_back(fmt::format(fmt::runtime(NO_OUTBOUND_VOICE), engine::lang_name(outbound)));
    }
    if (n.speak_inbound && !language_has_voice(inbound)) {
        n.speak_inbound = false;
        n.missing.push_back(fmt::format(fmt::runtime(NO_INBOUND_VOICE), engine::lang_name(inbound)));
    }
    // With no direction left to speak, neither the server nor the devices are asked: outbound
    // without a voice and inbound switched off ends here.
    if (!n.speak_outbound && !n.speak_inbound) return n;
    if (!probe.speech_server()) {
        // Both directions depend on the one server, so a single message covers them and the device
        // check is skipped.
        n.speak_outbound = n.speak_inbound = false;
        n.missing.emplace_back(SPEECH_SERVER_MISSING);
        return n;
    }
    // Devices that cannot be listed are not called missing: playback says what is wrong, if anything.
    const auto devices = probe.output_devices();
    if (!devices) return n;
    // A blank outbound name gets no exemption, unlike the inbound one below: it is looked up like
    // any other.
    if (n.speak_outbound && !listed(*devices, s.output_device)) {
        n.speak_outbound = false;
        n.missing.push_back(fmt::format(fmt::runtime(OUTBOUND_DEVICE_MISSING), s.output_device));
    }
    // A blank name is the system's default output.
    if (n.speak_inbound && !s.inbound_output_device.empty() && !listed(*devices, s.inbound_output_device)) {
        n.speak_inbound = false;
        n.missing.push_back(fmt::format(fmt::runtime(INBOUND_DEVICE_MISSING), s.inbound_output_device));
    }
    return n;
}

void register_readiness_command(shell::CommandTable& table) {
    using namespace qv::shell;
    using Services = std::shared_ptr<audio::recording_commands::SessionServices>;
    table.add(
        "check_translation_readiness", Exec::Task,
        [](App& app, Services services, std::optional<bool> listen) -> expected<Json, std::string> {
            const events::TranslationApp context = events::app_context(app);
            const TranslationSettings settings = load_translation_settings(*context.stores);
            // An omitted `listenMode` counts as off.
            return Json(check_translation_needs(settings, listen.value_or(false),
                                                machine_probe(context, services->host))
                            .missing);
        },
        app_handle(), state<audio::recording_commands::SessionServices>("services"),
        arg<std::optional<bool>>("listenMode"));
}

}  // namespace qv::translation::needs
