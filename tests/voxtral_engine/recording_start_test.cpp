// The recording start with the streaming engine chosen: the program's port prepares the server,
// and a start without the server's files fails with the not-prepared text and starts nothing.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "audio/engine_lifecycle_lock.hpp"
#include "audio/session/start.hpp"
#include "audio/transcription/providers.hpp"
#include "shell/app.hpp"
#include "support/scripted_audio_host.hpp"
#include "support/test_env.hpp"
#include "voxtral_engine/engine.hpp"
#include "voxtral_engine/pinned.hpp"
#include "voxtral_engine/port.hpp"

namespace qv::voxtral_engine {
namespace {

using namespace audio::recording_commands;

struct StreamingSettings : LiveTranslationPort {
    TranslationSettings load_settings() override {
        TranslationSettings s;
        s.live_asr_engine = audio::providers::VOXTRAL_ENGINE;
        return s;
    }
};

TEST(VoxtralRecordingStart, WithoutServerFilesTheStartFailsWithTheNotPreparedText) {
    ::unsetenv("QUORVANTELIX_SEPHARUNE");
    ::unsetenv("QUORVANTELIX_VOXTRAL_PYTHON");
    set_development_server_folder(qv::test::make_temp_dir("no-server"));
    auto built = shell::Builder().mode(shell::Mode::Headless).build(shell::Context{});
    ASSERT_TRUE(built);
    auto app = std::move(*built);
    std::vector<std::string> seen;
    std::vector<shell::ListenHandle> handles;
    for (const char* name : {"recording-starting", "recording-started", "recording-error"})
        handles.push_back(app->listen(name, [&seen, name](const qv::Json&) { seen.push_back(name); }));

    auto host = std::make_shared<qv::test::ScriptedAudioHost>();
    host->set_devices({qv::test::endpoint("FakeMic", true)});
    host->set_default_input("source.FakeMic");
    SessionServices services;
    services.host = host;
    services.translation = std::make_shared<StreamingSettings>();
    services.streaming = std::make_shared<VoxtralRecognitionPort>();
    services.saver_options.recordings_root = [] { return qv::test::make_temp_dir("recordings"); };
    complete_defaults(services);
    EXPECT_EQ(services.streaming->model_id(), MODEL_ID);

    auto started = run_recording_start(*app, services, StartVariant::WithDevices,
                                       StartRequest{"FakeMic (input)", std::nullopt, "Sync", std::nullopt,
                                                    std::nullopt});
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), NOT_PREPARED_MESSAGE);
    EXPECT_FALSE(audio::IS_RECORDING.load());
    EXPECT_EQ(current_helper(), nullptr);
    for (const auto& name : seen) EXPECT_NE(name, "recording-started");
    // The start let the engine lock go again.
    EXPECT_TRUE(audio::try_acquire_engine_lifecycle_lock());
    for (auto& h : handles) h.unlisten();
}

}  // namespace
}  // namespace qv::voxtral_engine
