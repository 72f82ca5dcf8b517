// The language preference from the page's command to the recognition engine: a recording started
// after set_language_preference hands the engine that language for speech whose source has none.
#include "audio/transcription/language_preference.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "app/commands.hpp"
#include "audio/session/registry.hpp"
#include "audio/session/services.hpp"
#include "audio/session/start.hpp"
#include "audio/session/stop.hpp"
#include "shell/app.hpp"
#include "support/dispatch.hpp"
#include "support/engine_registry.hpp"
#include "support/pulse_daemon.hpp"
#include "support/scripted_audio_host.hpp"
#include "support/test_env.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
namespace rc = qv::audio::recording_commands;
namespace tr = qv::audio::transcription;

// A Whisper engine that notes the language of every call.
struct NotingWhisper : tr::WhisperRecognizer {
    std::mutex mu;
    // Signalled after each noted call, so that first() can sleep until the engine is reached
    // instead of polling.
    std::condition_variable cv;
    std::vector<std::optional<std::string>> languages;  // guarded by mu

    bool is_model_loaded() override { return true; }
    std::optional<std::string> get_current_model() override { return "tiny"; }
    bool unload() override { return true; }
    qv::expected<std::vector<tr::LocalModel>, std::string> discover_models() override { return {}; }
    qv::expected<void, std::string> load_model(const std::string&) override { return {}; }
    qv::expected<tr::WhisperTranscript, std::string> transcribe_audio_with_confidence_and_prompt(
        std::vector<float>, std::optional<std::string> language, std::optional<std::string>) override {
        // The call and the waiting test can be on different threads, so the list changes only
        // under the lock.
        std::lock_guard lock(mu);
        languages.push_back(std::move(language));
        cv.notify_all();
        return tr::WhisperTranscript{"Guten Tag", 0.9f, false};
    }
    // The two optionals keep two outcomes apart: the outer one is empty when no call came within
    // the limit, the inner one when a call came but carried no language.
    std::optional<std::optional<std::string>> first(std::chrono::milliseconds limit) {
        std::unique_lock lock(mu);
        // The predicate is tested before sleeping, so a call noted earlier still counts, and a
        // spurious wake-up does not end the wait.
        if (!cv.wait_for(lock, limit, [&] { return !languages.empty(); })) return std::nullopt;
        return languages.front();
    }
};

// Hands out the same NotingWhisper every time, so the test reads its notes from the very engine
// the session calls. The Parakeet slot stays null because WhisperConfig selects localWhisper.
struct WhisperSlots {
    std::shared_ptr<NotingWhisper> whisper = std::make_shared<NotingWhisper>();
    qv::expected<void, std::string> whisper_init() { return {}; }
    std::shared_ptr<tr::WhisperRecognizer> whisper_engine() { return whisper; }
    qv::expected<void, std::string> parakeet_init() { return {}; }
    std::shared_ptr<tr::ParakeetRecognizer> parakeet_engine() { return nullptr; }
};

// Names the same model, "tiny", that NotingWhisper reports as current.
struct WhisperConfig : tr::TranscriptConfigSource {
    tr::TranscriptConfigRead read() override {
        return tr::TranscriptConfigRead::of({"localWhisper", "tiny"});
    }
};

// Spoken German-ish text as 48 kHz mono float samples.
std::vector<float> speech_samples() {
    const fs::path dir = qv::test::make_temp_dir("speech");
    auto wav = qv::test::PulseDaemon::speech_wav("Guten Tag, die Besprechung beginnt jetzt", dir);
    EXPECT_TRUE(wav);
    const fs::path raw = dir / "speech.f32";
    EXPECT_EQ(qv::test::run_program({"sox", wav->string(), "-r", "48000", "-c", "1", "-e", "floating-point",
                                     "-b", "32", "-t", "raw", raw.string()}),
              0);
    std::ifstream in(raw, std::ios::binary);
    std::vector<float> out;
    // The raw file has no header, so every four bytes are one sample. An unreadable file gives an
    // empty vector, which the caller's size check rejects.
    float x;
    while (in.read(reinterpret_cast<char*>(&x), sizeof x)) out.push_back(x);
    return out;
}

TEST(LanguagePreference, ReachesTheEngineForSpeechWithoutAChannelLanguage) {
    // The preference is shared by the whole process, so this holds only while nothing run earlier
    // in it has set one.
    EXPECT_EQ(tr::get_language_preference_internal(), "auto-translate");  // before the page's first set

    auto built = qv::shell::Builder().mode(qv::shell::Mode::Headless).build(qv::shell::Context{});
    ASSERT_TRUE(built);
    auto& app = **built;
    auto table = app_lib::build_command_table();
    // get() waits for the command's answer, so the preference is stored before the recording
    // starts.
    auto set = qv::test::start_call(*table, app, "set_language_preference", {{"language", "de"}}).get();
    EXPECT_EQ(set, (qv::test::CallAnswer{true, "null"}));
    EXPECT_EQ(tr::get_language_preference_internal(), "de");

    auto host = std::make_shared<qv::test::ScriptedAudioHost>();
    host->set_devices({qv::test::endpoint("FakeMic", true)});
    host->set_default_input("source.FakeMic");
    auto slots = std::make_shared<WhisperSlots>();
    rc::SessionServices services;
    services.host = host;
    // The configuration is new on each call, but the registry is built over the one shared slots
    // object the test keeps.
    services.engine_selection = [slots] {
        return tr::EngineSelection{std::make_shared<WhisperConfig>(), qv::test::registry_over(slots)};
    };
    services.manager_options = [] {
        qv::audio::RecordingManagerOptions o;
        o.device_monitor = false;
        o.settle_wait = 0ms;
        return o;
    };
    const fs::path recordings = qv::test::make_temp_dir("recordings");
    services.saver_options.recordings_root = [recordings] { return recordings; };
    services.preparation.job = [](const qv::audio::devices::AudioDevice&,
                                  std::uint64_t) -> qv::expected<void, std::string> { return {}; };
    rc::complete_defaults(services);
    // With both channel languages empty, the preference is what must supply the language.
    tr::set_channel_languages(false, "", "");

    ASSERT_TRUE(
        rc::run_recording_start(app, services, rc::StartVariant::WithDevices,
                                {"FakeMic (input)", std::nullopt, "Sprache", std::nullopt, std::nullopt}));
    ASSERT_FALSE(host->streams.empty());
    auto* mic = host->streams.front();

    // The speech, then silence that ends the segment, in 10 ms buffers as a device delivers them.
    std::vector<float> samples = speech_samples();
    // More than one second of sound at 48 kHz; otherwise failed speech synthesis would look like
    // an engine that was never called.
    ASSERT_GT(samples.size(), 48000u);
    // Adds 96000 zero samples, two seconds of silence.
    samples.resize(samples.size() + 48000 * 2, 0.0f);
    // 480 samples at 48 kHz make 10 ms. A last piece shorter than 480 is not sent: 1000 samples
    // would give buffers at 0 and 480 and leave 40, here only silence.
    for (std::size_t i = 0; i + 480 <= samples.size(); i += 480)
        mic->on_data({qv::platform::SampleFormat::F32, samples.data() + i, 480});

    // The buffers are pushed without pauses, so the segment may reach the engine well after the
    // loop ends.
    auto language = slots->whisper->first(60s);
    ASSERT_TRUE(language) << "no speech segment reached the engine";
    // A call that came without a language passes the check above and fails here.
    EXPECT_EQ(*language, std::optional<std::string>("de"));

    // Stopped while the application, host and engine are still in scope, since the session was
    // started with them.
    EXPECT_TRUE(rc::stop_recording(app, services, ""));
    rc::clear_session_slots();
}

}  // namespace
