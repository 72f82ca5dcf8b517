// The texts a user reads that name the machine, its sound service or its settings, as this build
// gives them: the macOS words on macOS, and on Linux words that are true there (PulseAudio, the
// sound server, the system's sound settings). Each is taken from the code that produces it.
#include <gtest/gtest.h>

#include <string>

#include "audio/capture/backend_config.hpp"
#include "audio/capture/stream_open.hpp"
#include "audio/devices/device_helpers.hpp"
#include "audio/devices/permission_probes.hpp"
#include "audio/recording/settings_commands.hpp"
#include "audio/session/preparation.hpp"
#include "platform/build_os.hpp"
#include "support/scripted_audio_host.hpp"
#include "translation/commands.hpp"

namespace {

using qv::platform::macos_or_linux;

// The scripted listing failure guarantees an error, so error() is read without a check. The fixed
// reason "Connection refused" must reappear after the prefix that differs between the systems.
std::string device_list_failure() {
    qv::test::ScriptedAudioHost host;
    host.fail_listing("Connection refused");
    return qv::audio::devices::hal_devices(host).error();
}

// Where the backend is accepted, the call changes a setting shared by the whole process. The
// answer is kept first and the backend then put back to CoreAudio, so that later tests in the same
// run do not inherit the choice. On Linux the call is refused and the error text is what gets
// compared.
std::string framework_backend_answer() {
    auto answer = qv::audio::recording::set_audio_backend("screencapturekit");
    qv::audio::capture::set_current_backend(qv::audio::capture::AudioCaptureBackend::CoreAudio);
    return answer ? "accepted" : answer.error();
}

TEST(PlatformTexts, SayWhatIsTrueOnThisSystem) {
    // `got` is an owned string because the texts come from different kinds of source: some are
    // built by a function with a number or a device name filled in, others are constants. `macos`
    // and `linux_text` are both written out in each case, though a build compares against one of
    // them.
    struct Case {
        const char* name;
        std::string got;
        const char* macos;
        const char* linux_text;
    };
    // The array is filled before the loop starts, so the functions that produce the texts, the
    // backend change among them, have all run before the first comparison. Neighbouring string
    // literals join into one text, so a line break inside an expectation adds nothing to it.
    const Case cases[] = {
        {"preparation timed out", qv::audio::recording_commands::audio_service_timeout_message(10),
         "The macOS audio service did not respond within 10 seconds. Recording has not started. Restart your "
         "Mac if this persists, then reopen Quorvantelix.",
         "The sound server (PulseAudio) did not respond within 10 seconds. Recording has not started. "
         "Restart "
         "the sound server or log out and back in if this persists, then reopen Quorvantelix."},
        {"preparation busy", qv::audio::recording_commands::PREPARATION_BUSY_MESSAGE,
         "Still waiting for the macOS audio service to release a previous request. Restart your Mac if this "
         "persists, then reopen Quorvantelix.",
         "Still waiting for the sound server (PulseAudio) to release a previous request. Restart the sound "
         "server or log out and back in if this persists, then reopen Quorvantelix."},
        {"device open timed out", qv::audio::capture::open_timeout_message("USB Mic", 10),
         "Audio device 'USB Mic' did not open within 10 seconds (macOS audio service not responding). "
         "Recording has not started. Restart your Mac if this persists.",
         "Audio device 'USB Mic' did not open within 10 seconds (the sound server is not responding). "
         "Recording has not started. Restart the sound server or log out and back in if this persists."},
        {"device open busy", std::string(qv::audio::capture::GATE_BUSY_MESSAGE),
         "Still waiting for the macOS audio service to finish opening a previous device. Restart your Mac if "
         "this persists, then reopen Quorvantelix.",
         "Still waiting for the sound server (PulseAudio) to finish opening a previous device. Restart the "
         "sound server or log out and back in if this persists, then reopen Quorvantelix."},
        {"silent microphone", qv::audio::devices::MICROPHONE_SILENT_MESSAGE,
         "Microphone permission not granted. Please allow microphone access in System Settings > Privacy & "
         "Security > Microphone, then try again.",
         "Microphone delivered no audio. Check in the system's sound settings that it is connected and not "
         "muted, then try again."},
        {"device list unreadable", device_list_failure(),
         "Could not list CoreAudio devices: Connection refused",
         "Could not list PulseAudio devices: Connection refused"},
        {"original voices", qv::translation::commands::ORIGINAL_VOICES_NEED_ISOLATION,
         "Original voices require isolated Core Audio capture. Translation remains unchanged; select Core "
         "Audio "
         "before starting a new meeting. / Les voix originales nécessitent la capture Core Audio isolée. La "
         "traduction reste inchangée.",
         "Original voices require isolated system-audio capture (PulseAudio, without this program's own "
         "sound). Translation remains unchanged; start a new meeting to capture that way. / Les voix "
         "originales nécessitent la capture isolée du son système (PulseAudio, sans le son de ce programme). "
         "La traduction reste inchangée."},
        {"framework backend", framework_backend_answer(), "accepted",
         "Backend not available on Linux: screencapturekit. System audio is captured through PulseAudio "
         "(backend \"coreaudio\")."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // EXPECT rather than ASSERT, so that one wrong text does not hide the cases after it; the
        // trace names the case that failed.
        EXPECT_EQ(c.got, macos_or_linux(c.macos, c.linux_text));
        // A second guard for builds other than macOS: even if an expected Linux text were edited
        // to match a wrong message, a macOS word in it would still fail here. The search respects
        // case, so the backend name "coreaudio" in the last case is allowed while "CoreAudio" is
        // not. "Mac " and "Mac." carry the character that follows, so they match the word on its
        // own and not the start of a longer one.
        if constexpr (!qv::platform::MACOS_BUILD) {
            for (const char* word : {"macOS", "Mac ", "Mac.", "Core Audio", "CoreAudio", "System Settings"}) {
                EXPECT_EQ(c.got.find(word), std::string::npos) << word;
            }
        }
    }
}

}  // namespace
