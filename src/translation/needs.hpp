#pragma once
// What a recording's translation needs from this computer: a translation model on disk, the speech
// server, a voice for each spoken language and the output devices the voices play on (or, with
// translation off, devices the original voices can be routed to). It is checked when the user turns
// a part on (the settings ask `check_translation_readiness`) and when a recording starts; what is
// missing is said there, with what to do, and the recording goes on without that part.
//
//   auto needs = check_translation_needs(settings, listen_mode, machine_probe(app, host));
//   for (const auto& text : needs.missing) tell_user(text);
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/audio_host.hpp"
#include "shell/commands.hpp"
#include "translation/events.hpp"
#include "translation/settings.hpp"
#include "translation/speech_runtime.hpp"
#include "util/expected.hpp"

namespace qv::translation::needs {

inline constexpr std::string_view MODEL_MISSING =
    "No translation model is on disk yet, so recordings are transcribed without translation. Download one in "
    "Settings › Models; translation starts with the next sentence once it is there.";
inline constexpr std::string_view NO_OUTBOUND_VOICE =
    "No voice speaks {}, the language the others hear: your translations are shown as subtitles only.";
inline constexpr std::string_view NO_INBOUND_VOICE =
    "No voice speaks {}, the language you hear: translations are shown to you as subtitles only.";
inline constexpr std::string_view OUTBOUND_DEVICE_MISSING =
    "The output device '{}' for your translated voice is not connected, so the others will not hear your "
    "translations. Connect it, or choose another output device in Settings › General › Spoken translation.";
inline constexpr std::string_view INBOUND_DEVICE_MISSING =
    "The output device '{}' for the translations you hear is not connected, so they are shown as subtitles "
    "only. Connect it, or choose another output device in Settings › General › Spoken translation.";
inline constexpr std::string_view ORIGINAL_VOICES_UNAVAILABLE = "Original voices are not available: {}";

// How the check looks at the machine; tests give their own.
struct Probe {
    std::function<bool()> model_on_disk;
    std::function<bool()> speech_server;  // the server can be started, or one already answers
    std::function<expected<std::vector<std::string>, std::string>()> output_devices;
};
Probe machine_probe(const events::TranslationApp& app, std::shared_ptr<platform::AudioHost> host);

struct Needs {
    bool translate = true;       // false: no model, nothing is translated until one is on disk
    bool speak_outbound = true;  // false: the user's translated voice cannot be played
    bool speak_inbound = true;   // false: the translations the user hears cannot be played
    std::vector<std::string> missing;
};
Needs check_translation_needs(const TranslationSettings& settings, bool listen_mode, const Probe& probe);

// check_translation_readiness {listenMode?}: the texts of what is missing for the stored settings.
void register_readiness_command(shell::CommandTable& table);

}  // namespace qv::translation::needs
