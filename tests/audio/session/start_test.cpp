// The recording start in process, over a scripted audio host and a fake recognition engine: its
// refusals, the bounded preparation and its cancel, the meeting folder, the commit, a stop that
// overtakes the tail, pause and resume, and the idle state record.
#include "audio/session/start.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <regex>
#include <thread>

#include "audio/diarization/diarization_client.hpp"
#include "audio/session/cancel.hpp"
#include "audio/session/preparation.hpp"
#include "audio/session/queries.hpp"
#include "audio/session/registry.hpp"
#include "audio/session/stop.hpp"
#include "audio/transcription/audio_processing.hpp"
#include "shell/app.hpp"
#include "support/engine_registry.hpp"
#include "support/pulse_daemon.hpp"
#include "support/scripted_audio_host.hpp"
#include "support/test_env.hpp"
#include "support/wav_file.hpp"
#include "transcription_fakes.hpp"
#include "translation/settings.hpp"

namespace qv::audio::recording_commands {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using transcription::LocalModel;

struct FakeParakeet : transcription::ParakeetRecognizer {
    bool is_model_loaded() override { return true; }
    std::optional<std::string> get_current_model() override { return "tiny"; }
    std::vector<LocalModel> discover_models() override { return {}; }
    qv::expected<void, std::string> load_model(const std::string&) override { return {}; }
    qv::expected<std::string, std::string> transcribe_audio(std::vector<float>) override {
        return std::string();
    }
    bool unload() override { return true; }
};

struct FakeSlots {
    std::shared_ptr<transcription::ParakeetRecognizer> parakeet = std::make_shared<FakeParakeet>();
    std::optional<std::string> parakeet_init_error;
    qv::expected<void, std::string> whisper_init() { return {}; }
    std::shared_ptr<transcription::WhisperRecognizer> whisper_engine() { return nullptr; }
    qv::expected<void, std::string> parakeet_init() {
        if (parakeet_init_error) return qv::unexpected(*parakeet_init_error);
        return {};
    }
    std::shared_ptr<transcription::ParakeetRecognizer> parakeet_engine() { return parakeet; }
};

struct FixedConfig : transcription::TranscriptConfigSource {
    transcription::TranscriptConfigRead read() override {
        return transcription::TranscriptConfigRead::of({"parakeet", "tiny"});
    }
};

// Runs a hook at the start of the translation session (the first step after the commit).
struct HookedTranslation : LiveTranslationPort {
    std::function<void()> on_begin;
    TranslationSettings stored;
    std::vector<TranslationSettings> routed;  // every record the start asked to route
    std::function<qv::expected<void, std::string>(const TranslationSettings&)> route;
    TranslationSettings load_settings() override { return stored; }
    qv::expected<void, std::string> configure_original_audio(const TranslationSettings& s) override {
        routed.push_back(s);
        return route ? route(s) : qv::expected<void, std::string>{};
    }
    void begin_translation_session(const std::string& id, const TranslationSettings& s,
                                   bool listen) override {
        if (on_begin) on_begin();
        LiveTranslationPort::begin_translation_session(id, s, listen);
    }
};

// A preparation job that blocks until released.
struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    std::atomic<int> entered{0};
    void release() {
        std::lock_guard l(mu);
        open = true;
        cv.notify_all();
    }
    qv::expected<void, std::string> wait() {
        ++entered;
        std::unique_lock l(mu);
        cv.wait(l, [&] { return open; });
        return {};
    }
};

class RecordingStart : public ::testing::Test {
protected:
    void SetUp() override {
        auto built = shell::Builder().mode(shell::Mode::Headless).build(shell::Context{});
        ASSERT_TRUE(built);
        app = std::move(*built);
        for (const char* name :
             {"recording-starting", "recording-started", "recording-paused", "recording-resumed",
              "transcription-error", "mic-device-switched", "mic-unavailable", "recording-error"}) {
            handles.push_back(app->listen(name, [this, name](const qv::Json& p) {
                {
                    std::lock_guard l(mu);
                    events.emplace_back(name, p);
                }
                arrived.notify_all();
            }));
        }
        host->set_devices({qv::test::endpoint("FakeMic", true)});
        host->set_default_input("source.FakeMic");
        recordings = qv::test::make_temp_dir("recordings");
        services.host = host;
        services.engine_selection = [] {
            return transcription::EngineSelection{std::make_shared<FixedConfig>(),
                                                  qv::test::registry_over(std::make_shared<FakeSlots>())};
        };
        services.manager_options = [] {
            RecordingManagerOptions o;
            o.device_monitor = false;
            o.settle_wait = 0ms;
            return o;
        };
        services.saver_options.recordings_root = [this] { return recordings; };
        services.translation = translation;
        services.preparation.job = [](const devices::AudioDevice&,
                                      std::uint64_t) -> qv::expected<void, std::string> { return {}; };
        complete_defaults(services);
    }
    void TearDown() override {
        if (auto m = RECORDING_MANAGER.take(); m && *m) (*m)->stop_streams_and_force_flush();
        clear_session_slots();
        for (auto& h : handles) h.unlisten();
    }

    qv::expected<void, std::string> start(StartRequest r = {"FakeMic (input)", std::nullopt, "Weekly sync",
                                                            std::nullopt, std::nullopt}) {
        return run_recording_start(*app, services, StartVariant::WithDevices, std::move(r));
    }
    std::vector<std::string> names() {
        std::lock_guard l(mu);
        std::vector<std::string> out;
        for (auto& e : events) out.push_back(e.first);
        return out;
    }
    std::optional<qv::Json> payload(const std::string& name) {
        std::lock_guard l(mu);
        for (auto& e : events)
            if (e.first == name) return e.second;
        return std::nullopt;
    }
    // The payload of the first `name` event, waiting at most `limit` for it.
    std::optional<qv::Json> wait_payload(const std::string& name, std::chrono::milliseconds limit = 5s) {
        std::unique_lock l(mu);
        std::optional<qv::Json> found;
        arrived.wait_for(l, limit, [&] {
            for (auto& e : events)
                if (e.first == name) found = e.second;
            return found.has_value();
        });
        return found;
    }

    std::unique_ptr<shell::App> app;
    std::vector<shell::ListenHandle> handles;
    std::mutex mu;  // guards events
    std::condition_variable arrived;
    std::vector<std::pair<std::string, qv::Json>> events;
    std::shared_ptr<qv::test::ScriptedAudioHost> host = std::make_shared<qv::test::ScriptedAudioHost>();
    std::shared_ptr<HookedTranslation> translation = std::make_shared<HookedTranslation>();
    fs::path recordings;
    SessionServices services;
};

TEST_F(RecordingStart, CommitsTheSessionAndAnnouncesItWithSortedKeys) {
    ASSERT_TRUE(start());
    EXPECT_EQ(names(), (std::vector<std::string>{"recording-starting", "recording-started"}));
    EXPECT_EQ(payload("recording-starting")->dump(), R"({"message":"Recording initialization started"})");
    const auto started = *payload("recording-started");
    const std::string id = started["recording_session_id"];
    EXPECT_EQ(
        started.dump(),
        R"({"active_transcription":{"capture_mode":"meeting","engine":"standard","model":"tiny","provider":"parakeet"},)"
        R"x("devices":["FakeMic (input)","Default System Audio"],)x"
        R"("message":"Recording started with custom devices and parallel processing",)"
        R"("recording_session_id":")" +
            id + R"(","workers":3})");
    EXPECT_TRUE(IS_RECORDING.load());
    EXPECT_EQ(RECORDING_SESSION_ID.get(), id);
    EXPECT_TRUE(TRANSCRIPT_SINK.get().has_value());
    EXPECT_TRUE(TRANSCRIPT_LISTENER_ID.get().has_value());
    EXPECT_TRUE(TRANSCRIPTION_TASK.get().has_value());
    EXPECT_EQ(get_recording_meeting_name(), "Weekly sync");
    ASSERT_TRUE(get_meeting_folder_path());
    EXPECT_EQ(fs::path(*get_meeting_folder_path()).parent_path(), recordings);
    // The engine lock was let go: a batch job is refused only because a recording runs.
    EXPECT_EQ(try_acquire_batch_engine_lock().error(), RECORDING_ACTIVE_MESSAGE);
}

// The start does not wait for the model: "recording-started" goes out while the load still runs, the
// microphone records meanwhile, and a sentence said entirely during the load is transcribed from its
// first word once the load has ended.
TEST_F(RecordingStart, SpeechSaidWhileTheModelLoadsIsTranscribedFromItsFirstWord) {
    auto wav = qv::test::PulseDaemon::speech_wav("The budget review moves to Thursday afternoon",
                                                 qv::test::make_temp_dir("speech"));
    ASSERT_TRUE(wav);
    auto voice = qv::test::read_wav(*wav);
    ASSERT_TRUE(voice);
    std::vector<float> spoken = transcription::resample_audio(voice->samples, voice->sample_rate, 48000);
    const double spoken_s = static_cast<double>(spoken.size()) / 48000.0;
    spoken.resize(spoken.size() + 48000, 0.0f);  // a second of silence ends the segment

    auto engine = std::make_shared<qv::test::SlowLoadingParakeet>();
    engine->set_loaded(false);
    transcription::LocalModel tiny;
    tiny.name = "tiny";
    tiny.status = LocalModel::Status::Available;
    tiny.int8 = true;
    engine->set_models({tiny});
    engine->script({std::string("the budget review")});
    services.engine_selection = [engine] {
        auto slots = std::make_shared<FakeSlots>();
        slots->parakeet = engine;
        return transcription::EngineSelection{std::make_shared<FixedConfig>(),
                                              qv::test::registry_over(slots)};
    };
    // The microphone speaks from the moment it plays, eight times faster than real time.
    std::thread speaker;
    struct JoinAtExit {
        std::thread& t;
        ~JoinAtExit() {
            if (t.joinable()) t.join();
        }
    } join_at_exit{speaker};
    host->play_hook = [&](qv::test::ScriptedAudioHost::Stream& stream) {
        speaker = std::thread([&spoken, on_data = stream.on_data] {
            for (std::size_t at = 0; at + 480 <= spoken.size(); at += 480) {
                on_data({platform::SampleFormat::F32, spoken.data() + at, 480});
                std::this_thread::sleep_for(1250us);
            }
        });
    };
    transcription::TranscriptionTaskOptions quick;
    quick.loss_check_interval = 1ms;
    services.transcription = quick;

    ASSERT_TRUE(start());
    auto load = engine->latest_load();
    ASSERT_TRUE(load);
    EXPECT_FALSE(load->outcome()) << "the start waited for the model";
    EXPECT_EQ(names(), (std::vector<std::string>{"recording-starting", "recording-started"}));
    EXPECT_EQ((*payload("recording-started"))["active_transcription"]["model"], "tiny");
    speaker.join();  // the whole sentence was said during the load
    EXPECT_TRUE(engine->sample_counts().empty());

    struct FirstLine {
        std::promise<qv::Json> text;
        std::once_flag once;
    };
    auto first = std::make_shared<FirstLine>();
    auto published = first->text.get_future();
    handles.push_back(app->listen("transcript-update", [first](const qv::Json& p) {
        std::call_once(first->once, [&] { first->text.set_value(p); });
    }));
    engine->release();
    ASSERT_EQ(published.wait_for(60s), std::future_status::ready) << "the sentence was never transcribed";
    EXPECT_EQ(published.get()["text"], "the budget review");
    EXPECT_GT(static_cast<double>(engine->sample_counts().front()) / 16000.0, 0.9 * spoken_s)
        << "the first line holds the whole sentence";
    EXPECT_EQ(engine->loads(), std::vector<std::string>{"tiny"});
}

TEST_F(RecordingStart, CopiesTheStoredSpeakerIdentificationSwitch) {
    // The program's port: the settings come from the store file, defaults on a fresh home.
    const fs::path data = qv::test::make_temp_dir("translation-store");
    auto stores =
        std::make_shared<recording::FolderStoreFiles>([data] { return std::optional<fs::path>(data); });
    services.translation = std::make_shared<qv::translation::StoredSettingsTranslationPort>(stores);
    for (bool stored : {true, false}) {
        SCOPED_TRACE(stored ? "fresh home" : "stored false");
        if (!stored) {
            qv::translation::TranslationSettings s;
            s.speaker_id_v2_enabled = false;
            ASSERT_TRUE(qv::translation::save_translation_settings(*stores, s));
        }
        diarization::SPEAKER_ID_V2_ENABLED.store(!stored);
        ASSERT_TRUE(start());
        EXPECT_EQ(diarization::SPEAKER_ID_V2_ENABLED.load(), stored);
        TearDown();
    }
}

// Original voices that cannot be routed (here: system-default devices) never keep a meeting from
// recording: it starts without them, the route is left inactive, and the page is told why.
TEST_F(RecordingStart, UnroutableOriginalVoicesStartTheMeetingWithoutThemAndSaySo) {
    const std::string refusal =
        "Select explicit outgoing and listening devices for original audio; system defaults are not used.";
    translation->stored.original_audio_when_disabled = true;
    translation->route = [&](const TranslationSettings& s) -> qv::expected<void, std::string> {
        if (s.original_audio_when_disabled) return qv::unexpected(refusal);
        return {};
    };
    ASSERT_TRUE(start());
    EXPECT_TRUE(IS_RECORDING.load());
    ASSERT_EQ(translation->routed.size(), 2u);
    EXPECT_FALSE(translation->routed[1].original_audio_when_disabled);
    const auto told = payload("transcription-error");
    ASSERT_TRUE(told);
    EXPECT_EQ((*told)["phase"], "translation");
    EXPECT_EQ((*told)["actionable"], false);
    EXPECT_EQ((*told)["userMessage"], std::string(ORIGINAL_VOICES_OFF_FOR_MEETING) + " " + refusal);
}

TEST_F(RecordingStart, RefusesWhileRecordingOrWhileTheEngineIsBusyAndEmitsNothing) {
    {
        auto batch = try_acquire_engine_lifecycle_lock();
        ASSERT_TRUE(batch);
        IS_RECORDING.store(true);  // the busy lock is checked first
        EXPECT_EQ(start().error(), ENGINE_BUSY_MESSAGE);
    }
    EXPECT_EQ(start().error(), "Recording already in progress");
    EXPECT_TRUE(names().empty());
    EXPECT_TRUE(try_acquire_engine_lifecycle_lock());  // released after the refusal
}

TEST_F(RecordingStart, CancelDuringAHangingPreparationFailsTheStartAndPublishesNothing) {
    Gate hang;
    services.preparation.job = [&](const devices::AudioDevice&, std::uint64_t) { return hang.wait(); };
    auto pending = std::async(std::launch::async, [&] { return start(); });
    while (hang.entered == 0) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(cancel_recording_start(*app, services));
    const auto result = pending.get();
    EXPECT_EQ(result.error(), "Recording start cancelled");
    EXPECT_EQ(names(), std::vector<std::string>{"recording-starting"});
    EXPECT_FALSE(IS_RECORDING.load());
    EXPECT_FALSE(RECORDING_MANAGER.get().has_value());
    // The job still holds the gate: another start is refused at once until it ends.
    EXPECT_EQ(start().error(), PREPARATION_BUSY_MESSAGE);
    hang.release();
    for (int i = 0; i < 2000 && !audio_preparation_gate()->try_take(); ++i) std::this_thread::sleep_for(1ms);
    services.preparation.job = nullptr;
}

TEST_F(RecordingStart, PreparationThatNeverAnswersTimesOutWithTheAudioServiceText) {
    Gate hang;
    services.preparation.job = [&](const devices::AudioDevice&, std::uint64_t) { return hang.wait(); };
    services.preparation.limit = 1s;
    EXPECT_EQ(start().error(), audio_service_timeout_message(1));
    EXPECT_FALSE(IS_RECORDING.load());
    hang.release();
    for (int i = 0; i < 2000 && !audio_preparation_gate()->try_take(); ++i) std::this_thread::sleep_for(1ms);
}

// What the user is told while no command waits: each start failure and audio failure as its event.
TEST_F(RecordingStart, ReportsStartFailuresAndAudioErrorsAsTheirEvents) {
    const auto ready_engines = services.engine_selection;
    const std::string invalid = "Failed to initialize Parakeet speech recognition: no runtime";
    const std::string runtime = "Failed to initialize speech recognition: pipeline refused";
    struct Case {
        const char* what;
        std::function<qv::expected<void, std::string>()> act;
        std::string error;  // the start's own answer
        const char* event;  // the one event it raises
        qv::Json payload;
    };
    const Case cases[] = {
        {"the model fails validation",
         [&] {
             services.engine_selection = [] {
                 auto slots = std::make_shared<FakeSlots>();
                 slots->parakeet_init_error = "no runtime";
                 return transcription::EngineSelection{std::make_shared<FixedConfig>(),
                                                       qv::test::registry_over(slots)};
             };
             return start();
         },
         invalid, "transcription-error",
         qv::Json{{"actionable", false},
                  {"error", invalid},
                  {"phase", "startup"},
                  {"userMessage", "Recording cannot start: " + invalid}}},
        {"the speech runtime does not start",
         [&]() -> qv::expected<void, std::string> {
             return qv::unexpected(map_recording_start_error(
                 *app, services, {RecordingStartError::Kind::SpeechRuntime, "pipeline refused"}));
         },
         RUNTIME_INIT_FAILED, "transcription-error",
         qv::Json{{"actionable", false},
                  {"error", runtime},
                  {"phase", "startup"},
                  {"userMessage",
                   "Speech recognition could not initialize. Restart Quorvantelix. If the problem continues, "
                   "repair or reinstall the app."}}},
        {"an audio failure during the recording",
         [&]() -> qv::expected<void, std::string> {
             services.engine_selection = ready_engines;
             if (auto started = start(); !started) return started;
             host->streams.at(0)->on_error("device disconnected");
             return qv::unexpected(std::string("recording"));
         },
         "recording", "recording-error", qv::Json("Audio device was disconnected")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        {
            std::lock_guard l(mu);
            events.clear();
        }
        auto r = c.act();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error);
        auto seen = wait_payload(c.event);
        ASSERT_TRUE(seen) << "no " << c.event;
        EXPECT_EQ(*seen, c.payload);
        std::lock_guard l(mu);
        EXPECT_EQ(std::count_if(events.begin(), events.end(), [&](auto& e) { return e.first == c.event; }),
                  1);
    }
}

TEST_F(RecordingStart, MeetingFolderThatCannotBeCreatedFailsTheStart) {
    const fs::path blocker = recordings / "not-a-folder";
    qv::test::write_file(blocker, "x");
    services.saver_options.recordings_root = [blocker] { return blocker; };
    auto r = start();
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("meeting folder could not be created"), std::string::npos) << r.error();
    EXPECT_FALSE(IS_RECORDING.load());
    EXPECT_FALSE(RECORDING_MANAGER.get().has_value());
    EXPECT_EQ(payload("recording-started"), std::nullopt);
}

TEST_F(RecordingStart, StopDuringTheTailLeavesNoListenerSinkOrTaskBehind) {
    // What a stop does first: mark itself and take the manager out of the registry.
    translation->on_begin = [] {
        IS_RECORDING_STOPPING.store(true);
        RECORDING_MANAGER.take();
    };
    ASSERT_TRUE(start());
    EXPECT_FALSE(TRANSCRIPT_SINK.get().has_value());
    EXPECT_FALSE(TRANSCRIPT_LISTENER_ID.get().has_value());
    EXPECT_FALSE(TRANSCRIPT_SOURCE_LISTENER_ID.get().has_value());
    EXPECT_FALSE(TRANSCRIPTION_TASK.get().has_value());
    EXPECT_EQ(payload("recording-started"), std::nullopt);
    EXPECT_TRUE(try_acquire_engine_lifecycle_lock());
}

TEST_F(RecordingStart, CancelAfterTheCommitStopsTheSessionOnceTheStartHasFinished) {
    std::vector<std::string> stop_paths;
    bool stopped_after_start = false;
    services.stop_recording = [&](shell::App& a, const std::string& path) {
        stop_paths.push_back(path);
        // The start's tail is complete: it announced the session and handed over its task.
        stopped_after_start =
            payload("recording-started").has_value() && TRANSCRIPTION_TASK.get().has_value();
        return stop_recording(a, services, path);
    };
    std::future<qv::expected<void, std::string>> cancel;
    // The cancel arrives in the tail: the session is committed, the start still holds the engine lock.
    translation->on_begin = [&] {
        cancel = std::async(std::launch::async, [&] { return cancel_recording_start(*app, services); });
        while (engine_lifecycle_lock()->waiting() == 0) std::this_thread::sleep_for(1ms);
    };
    ASSERT_TRUE(start());
    ASSERT_TRUE(cancel.get());
    EXPECT_TRUE(stopped_after_start);
    EXPECT_TRUE(payload("recording-started").has_value());
    EXPECT_FALSE(IS_RECORDING.load());
    EXPECT_FALSE(RECORDING_MANAGER.get().has_value());
    ASSERT_EQ(stop_paths.size(), 1u);
    const fs::path path = stop_paths[0];
    EXPECT_EQ(path.parent_path(), *app->path().app_data_dir());
    EXPECT_TRUE(
        std::regex_match(path.filename().string(),
                         std::regex("cancelled-start-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-"
                                    "[0-9a-f]{12}\\.wav")))
        << path;
    // Without a session the cancel changes only the epoch.
    const auto epoch = START_CANCEL_EPOCH.current();
    ASSERT_TRUE(cancel_recording_start(*app, services));
    EXPECT_EQ(START_CANCEL_EPOCH.current(), epoch + 1);
    EXPECT_EQ(stop_paths.size(), 1u);
}

TEST_F(RecordingStart, ListenModeChecksTheChosenSourceOnly) {
    struct Case {
        std::optional<std::string> source;
        std::string error;
    };
    const Case cases[] = {
        {"system", "Selected system audio is unavailable"},  // no default output on this host
        {"System", "Unknown Listen audio source: System"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source.value_or("none"));
        EXPECT_EQ(start({std::nullopt, std::nullopt, "x", true, c.source}).error(), c.error);
        EXPECT_FALSE(IS_RECORDING.load());
    }
}

TEST_F(RecordingStart, PauseAndResumeChangeTheStateAndReportIt) {
    EXPECT_EQ(pause_recording(*app, services).error(), "No recording is currently active");
    ASSERT_TRUE(start());
    ASSERT_TRUE(pause_recording(*app, services));
    EXPECT_EQ(pause_recording(*app, services).error(), "Recording is already paused");
    auto paused = get_recording_state();
    EXPECT_EQ(paused["is_paused"], true);
    EXPECT_EQ(paused["is_active"], false);
    EXPECT_TRUE(paused["current_pause_duration"].is_number());
    EXPECT_TRUE(is_recording_paused());
    ASSERT_TRUE(resume_recording(*app, services));
    EXPECT_EQ(resume_recording(*app, services).error(), "Recording is not paused");
    auto resumed = get_recording_state();
    EXPECT_TRUE(resumed["current_pause_duration"].is_null());
    EXPECT_EQ(resumed["is_active"], true);
    EXPECT_EQ(payload("recording-paused")->dump(), R"({"message":"Recording paused"})");
    EXPECT_EQ(payload("recording-resumed")->dump(), R"({"message":"Recording resumed"})");
}

TEST(RecordingQueries, IdleRecordAndAnswers) {
    clear_session_slots();
    EXPECT_EQ(get_recording_state().dump(),
              R"({"active_duration":null,"active_transcription":null,"current_pause_duration":null,)"
              R"("is_active":false,"is_paused":false,"is_recording":false,"recording_duration":null,)"
              R"("recording_session_id":null,"total_pause_duration":0.0})");
    EXPECT_FALSE(is_recording());
    EXPECT_FALSE(is_recording_paused());
    EXPECT_EQ(get_meeting_folder_path(), std::nullopt);
    EXPECT_EQ(get_recording_meeting_name(), std::nullopt);
    EXPECT_EQ(get_transcript_history().dump(), "[]");
    // The flag without a manager: no-manager values, and pause has nothing to act on.
    IS_RECORDING.store(true);
    RECORDING_SESSION_ID.set("id");
    auto built = shell::Builder().mode(shell::Mode::Headless).build(shell::Context{});
    ASSERT_TRUE(built);
    SessionServices services;
    complete_defaults(services);
    EXPECT_EQ(pause_recording(**built, services).error(), "No recording manager found");
    auto record = get_recording_state();
    EXPECT_EQ(record["is_recording"], true);
    EXPECT_EQ(record["recording_session_id"], "id");
    EXPECT_EQ(record["is_paused"], false);
    clear_session_slots();
}

TEST(StartPieces, SnapshotAndResolvers) {
    auto parakeet = transcription::TranscriptionEngine::parakeet(std::make_shared<FakeParakeet>());
    EXPECT_EQ(to_json(*prepared_transcription_snapshot(parakeet, true, false, "v")).dump(),
              R"({"capture_mode":"listen","engine":"standard","provider":"parakeet","model":"tiny"})");
    EXPECT_EQ(prepared_transcription_snapshot(std::nullopt, false, false, "v").error(),
              "The selected transcription engine was not prepared.");
    EXPECT_EQ(to_json(*prepared_transcription_snapshot(std::nullopt, false, true, "v")).dump(),
              R"({"capture_mode":"meeting","engine":"voxtral","provider":"voxtral","model":"v"})");

    struct Recorder : qv::shell::EventEmitter {
        std::vector<std::string> seen;
        qv::expected<void, std::string> emit(const std::string& e, const qv::Json& p) override {
            seen.push_back(e + " " + p.dump());
            return {};
        }
    };
    qv::test::ScriptedAudioHost host;
    host.set_devices({qv::test::endpoint("FakeMic", true), qv::test::endpoint("Other", true)});
    host.set_default_input("source.FakeMic");
    struct Case {
        std::optional<std::string> requested;
        std::string chosen;
        std::vector<std::string> events;
    };
    const Case cases[] = {
        {"Other (input)", "Other", {}},
        {std::nullopt, "FakeMic", {}},
        {"Other (output)", "FakeMic", {R"(mic-device-switched {"device_name":"FakeMic"})"}},
        {"Gone (input)", "FakeMic", {R"(mic-device-switched {"device_name":"FakeMic"})"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.requested.value_or("none"));
        Recorder rec;
        auto mic = resolve_mic_or_default(host, rec, c.requested);
        ASSERT_TRUE(mic);
        EXPECT_EQ(mic->name, c.chosen);
        EXPECT_EQ(rec.seen, c.events);
    }
    host.set_default_input(std::nullopt);
    Recorder rec;
    EXPECT_FALSE(resolve_mic_or_default(host, rec, std::nullopt));
    EXPECT_EQ(rec.seen, std::vector<std::string>{"mic-unavailable {}"});
    // A requested system device is used as given, even when it does not exist.
    EXPECT_EQ(resolve_system_or_default(host, std::string("Nowhere (output)"))->name, "Nowhere");
    EXPECT_FALSE(resolve_system_or_default(host, std::nullopt));
}

}  // namespace
}  // namespace qv::audio::recording_commands
