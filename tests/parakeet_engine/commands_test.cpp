/*
 * Runs the command functions against the engine they share and checks the JSON, error texts and
 * events that come back. SetUp points the models directory at the app data folder, so files copied
 * under parakeet_dir are what discovery finds. A test then initialises the engine, usually through
 * init_tiny, and a load by name also needs a discovery first, which listing the models performs.
 * RecordingEmitter keeps events in the order they were emitted, so tests compare the whole
 * sequence or its tail. Two tests begin by expecting "not initialized" and depend on no engine
 * being left over from an earlier test.
 */
#include "parakeet_engine/commands.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "audio/engine_lifecycle_lock.hpp"
#include "fakes/model_hosting_server.hpp"
#include "parakeet_engine/support/parakeet_fixture.hpp"
#include "platform/paths.hpp"
#include "support/test_env.hpp"

namespace qv::parakeet_engine {
namespace {

namespace fs = std::filesystem;
using qv::test::script_frames;
using qv::test::TINY_BLANK;

// Keeps each event as its name and dumped payload, so tests compare plain text, key order
// included. The mutex lets a command on another thread emit while the test takes a snapshot.
struct RecordingEmitter : qv::shell::EventEmitter {
    std::mutex m;
    std::vector<std::pair<std::string, std::string>> events;  // name, payload text
    bool fail = false;
    qv::expected<void, std::string> emit(const std::string& event, const Json& payload) override {
        std::lock_guard l(m);
        events.emplace_back(event, payload.dump());
        // The event is already stored at this point, so with fail set a test still sees what was
        // sent.
        if (fail) return qv::unexpected(std::string("no page"));
        return {};
    }
    // Returns a copy, so a test can index and compare it without holding the lock while later
    // events arrive.
    std::vector<std::pair<std::string, std::string>> snapshot() {
        std::lock_guard l(m);
        return events;
    }
};

struct CountingTray : qv::shell::TrayRefresher {
    std::atomic<int> calls{0};
    void update_tray_menu() override { ++calls; }
};

// Both the catalogue address and the paths served by the fake host are built from this prefix; if
// they differed, the host would have nothing at the requested path.
constexpr const char* REPO = "/owner/repo/resolve/0123456789abcdef0123456789abcdef01234567";

struct Commands : ::testing::Test {
    fs::path app_data = *qv::platform::app_data_dir();
    fs::path parakeet_dir = app_data / "models" / "parakeet";
    // Declared before events and services because members are initialised in declaration order and
    // both are built from it.
    std::shared_ptr<RecordingEmitter> sink = std::make_shared<RecordingEmitter>();
    RecordingEmitter& events = *sink;
    ParakeetServices services{.events = sink};
    void SetUp() override { set_models_directory(app_data); }
    // A download's preparation must not run on while the test process ends.
    void TearDown() override { end_model_preparation(); }
    // The engine over a test catalogue of one synthetic model, "tiny", downloadable from `base`.
    void init_tiny(const std::string& base = "http://127.0.0.1:1",
                   std::chrono::milliseconds stall = std::chrono::seconds(30)) {
        // The default address is only a placeholder for tests that never download; the others pass
        // the fake host's base_url.
        ParakeetEngine::Options options;
        options.catalogue = {qv::test::spec_for("tiny", qv::test::tiny_models(), base + REPO)};
        options.limits.stall_timeout = stall;
        // A failed ASSERT in a helper returns from the helper only, so the test body would still
        // run on after it.
        ASSERT_TRUE(parakeet_init_with(options));
    }
};

TEST_F(Commands, ListModelsOnlyAfterInit) {
    EXPECT_EQ(parakeet_get_available_models().error(), "Parakeet engine not initialized");
    // Without an engine this answers false, while listing and loading return an error.
    EXPECT_EQ(*parakeet_has_available_models(), Json(false));
    EXPECT_EQ(parakeet_load_model("x", events).error(), "Parakeet engine not initialized");
    // The refused load emitted nothing, not even its started event.
    EXPECT_TRUE(events.snapshot().empty());

    ASSERT_EQ(*parakeet_init(), Json(nullptr));
    auto first = parakeet_engine();
    ASSERT_EQ(*parakeet_init(), Json(nullptr));
    EXPECT_EQ(parakeet_engine(), first);  // a second init keeps the first engine

    auto list = parakeet_get_available_models();
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ((*list)[0]["name"], "parakeet-tdt-0.6b-v3-int8");
    EXPECT_EQ((*list)[1]["name"], "parakeet-tdt-0.6b-v2-int8");
    // Keys are collected in iteration order, so this pins the order of the fields as well as their
    // names.
    std::vector<std::string> keys;
    for (auto it = (*list)[0].begin(); it != (*list)[0].end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"name", "path", "size_mb", "quantization", "speed",
                                              "description", "status", "preparing"}));
    EXPECT_EQ((*list)[0]["status"], "Missing");
    EXPECT_EQ((*list)[0]["preparing"], false);
    EXPECT_EQ(*parakeet_get_models_directory(), Json(parakeet_dir.string()));

    // Sparse files hold no real model data, yet the status becomes Available: discovery goes by
    // the expected names and sizes here, not by the contents.
    const auto specs = parakeet_model_specs();
    for (const auto& f : specs[0].files)
        qv::test::make_sparse_file(parakeet_dir / "parakeet-tdt-0.6b-v3-int8" / f.name, f.size);
    EXPECT_EQ((*parakeet_get_available_models())[0]["status"], "Available");
    EXPECT_EQ(*parakeet_has_available_models(), Json(true));
}

TEST_F(Commands, LoadEmitsItsEventsAndTranscribeAnswersTheText) {
    init_tiny();
    qv::test::copy_model(qv::test::tiny_models(), parakeet_dir / "tiny");
    EXPECT_EQ(parakeet_transcribe_audio({}).error(),
              "Parakeet transcription failed: No Parakeet model loaded. Please load a model first.");

    auto r = parakeet_load_model("tiny", events);  // no discovery yet
    EXPECT_EQ(r.error(), "Failed to load Parakeet model: Model tiny not found");
    // Listing runs the discovery that makes the copied folder known to the engine; without it the
    // next load would fail like the one above.
    ASSERT_TRUE(parakeet_get_available_models());
    events.fail = true;  // emission failures are only logged
    ASSERT_TRUE(parakeet_load_model("tiny", events));
    // Both attempts are in the list: the first ends in failed, the second in completed, and the
    // second one's events were recorded although emit returned an error for them.
    EXPECT_EQ(events.snapshot(),
              (std::vector<std::pair<std::string, std::string>>{
                  {"parakeet-model-loading-started", R"({"modelName":"tiny"})"},
                  {"parakeet-model-loading-failed",
                   R"({"error":"Failed to load Parakeet model: Model tiny not found","modelName":"tiny"})"},
                  {"parakeet-model-loading-started", R"({"modelName":"tiny"})"},
                  {"parakeet-model-loading-completed", R"({"modelName":"tiny"})"}}));
    EXPECT_EQ(*parakeet_is_model_loaded(), Json(true));
    EXPECT_EQ(*parakeet_get_current_model(), Json("tiny"));
    auto text = parakeet_transcribe_audio(script_frames({{0, 1}, {1, 1}, {2, 1}, {3, 1}, {TINY_BLANK, 1}}));
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text, Json("Hello, world."));
    // A model is already loaded, so validation just answers its name.
    EXPECT_EQ(*parakeet_validate_model_ready(), Json("tiny"));
}

TEST_F(Commands, ValidateLoadsTheFirstAvailableModelOrSaysNoneIs) {
    init_tiny();
    EXPECT_EQ(parakeet_validate_model_ready().error(),
              "No Parakeet models are available. Please download a model to enable fast transcription.");
    qv::test::copy_model(qv::test::tiny_models(), parakeet_dir / "tiny");
    // No listing comes between the copy and this call, so validation has to discover the model
    // itself and then load it.
    EXPECT_EQ(*parakeet_validate_model_ready(), Json("tiny"));
    EXPECT_EQ(*parakeet_get_current_model(), Json("tiny"));
}

TEST_F(Commands, LocalAiJobsAreRefusedWhileARecordingOrAnotherJobHoldsTheLock) {
    init_tiny();
    qv::test::copy_model(qv::test::tiny_models(), parakeet_dir / "tiny");
    ASSERT_TRUE(parakeet_get_available_models());
    // The first pass sets the recording flag and the second holds the lifecycle lock. The same
    // five commands must be refused in both, each time with the text for that cause.
    for (bool recording : {true, false}) {
        // Lives inside the loop body, so the lock is given up at the end of the pass and the
        // delete after the loop can take it.
        std::optional<qv::audio::EngineLifecycleGuard> held;
        if (recording)
            qv::audio::IS_RECORDING = true;
        else
            held.emplace(qv::audio::acquire_engine_lifecycle_lock());
        const std::string text =
            recording ? qv::audio::RECORDING_ACTIVE_MESSAGE : qv::audio::ENGINE_BUSY_MESSAGE;
        EXPECT_EQ(parakeet_load_model("tiny", events).error(), text);
        EXPECT_EQ(parakeet_validate_model_ready().error(), text);
        EXPECT_EQ(parakeet_delete_corrupted_model("tiny").error(), text);
        EXPECT_EQ(parakeet_transcribe_audio({}).error(), text);
        EXPECT_EQ(parakeet_download_model("tiny", services).error(), text);
        // The flag is global: left set, it would make the second pass report a recording instead
        // of a busy engine.
        qv::audio::IS_RECORDING = false;
    }
    // The refusals came before any effect: no event was sent, no model loaded and no file deleted.
    // The same delete succeeds below once nothing holds the lock.
    EXPECT_TRUE(events.snapshot().empty());
    EXPECT_EQ(*parakeet_is_model_loaded(), Json(false));
    EXPECT_TRUE(fs::exists(parakeet_dir / "tiny" / "vocab.txt"));
    EXPECT_EQ(*parakeet_delete_corrupted_model("tiny"), Json("Successfully deleted Parakeet model 'tiny'"));
}

TEST_F(Commands, OpenTheModelsFolderCreatesItFirst) {
    struct Recorder : FolderOpener {
        std::vector<fs::path> opened;
        qv::expected<void, std::string> open(const fs::path& p) override {
            opened.push_back(p);
            return {};
        }
    };
    auto recorder = std::make_shared<Recorder>();
    // Removed first, so that the folder found afterwards can only have been made by the command.
    fs::remove_all(parakeet_dir);
    EXPECT_EQ(*open_parakeet_models_folder(*recorder), Json(nullptr));  // no engine needed
    EXPECT_TRUE(fs::is_directory(parakeet_dir));
    EXPECT_EQ(recorder->opened, std::vector<fs::path>{parakeet_dir});
}

TEST_F(Commands, DownloadReportsProgressCompletionAndRefreshesTheTray) {
    qv::fakes::ModelHostingServer host;
    for (const char* f :
         {"encoder-model.int8.onnx", "decoder_joint-model.int8.onnx", "nemo128.onnx", "vocab.txt"})
        host.serve(std::string(REPO) + "/" + f, qv::test::read_file(qv::test::tiny_models() / f));
    init_tiny(host.base_url());
    auto tray = std::make_shared<CountingTray>();
    services.tray = tray;

    ASSERT_EQ(*parakeet_download_model("tiny", services), Json(nullptr));
    auto ev = events.snapshot();
    // Guards the indexing below, which reads the last event and the one before it.
    ASSERT_GE(ev.size(), 2u);
    EXPECT_EQ(ev.back(), (std::pair<std::string, std::string>{"parakeet-model-download-complete",
                                                              R"({"modelName":"tiny"})"}));
    // The final progress report comes just before the completion event and is the one that carries
    // 100 and "completed".
    const Json last = Json::parse(ev[ev.size() - 2].second);
    EXPECT_EQ(ev[ev.size() - 2].first, "parakeet-model-download-progress");
    EXPECT_EQ(last["progress"], 100);
    EXPECT_EQ(last["status"], "completed");
    std::vector<std::string> keys;
    for (auto it = last.begin(); it != last.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"downloaded_bytes", "downloaded_mb", "modelName", "progress",
                                              "speed_mbps", "status", "total_bytes", "total_mb"}));
    // Covers all but the last two events: with 7 events it checks 0 to 4. Writing i + 2 on the
    // left avoids subtracting from an unsigned size.
    for (std::size_t i = 0; i + 2 < ev.size(); ++i) {
        const Json p = Json::parse(ev[i].second);
        EXPECT_LE(p["progress"], 99);
        EXPECT_EQ(p["status"], "downloading");
    }
    // One refresh for the whole download, however many progress events there were.
    EXPECT_EQ(tray->calls, 1);
    for (const char* f :
         {"encoder-model.int8.onnx", "decoder_joint-model.int8.onnx", "nemo128.onnx", "vocab.txt"})
        EXPECT_EQ(qv::test::read_file(parakeet_dir / "tiny" / f),
                  qv::test::read_file(qv::test::tiny_models() / f));

    // The returned error has the "Failed to download" prefix, while the event carries the bare
    // message.
    auto r = parakeet_download_model("nope", services);
    EXPECT_EQ(r.error(), "Failed to download Parakeet model: Model nope not found");
    EXPECT_EQ(events.snapshot().back(), (std::pair<std::string, std::string>{
                                            "parakeet-model-download-error",
                                            R"({"error":"Model nope not found","modelName":"nope"})"}));
}

TEST_F(Commands, AStalledDownloadFailsAndRetryResumesIt) {
    qv::fakes::ModelHostingServer host;
    const std::string vocab = qv::test::read_file(qv::test::tiny_models() / "vocab.txt");
    for (const char* f :
         {"encoder-model.int8.onnx", "decoder_joint-model.int8.onnx", "nemo128.onnx", "vocab.txt"})
        host.serve(std::string(REPO) + "/" + f, qv::test::read_file(qv::test::tiny_models() / f));
    host.set_mode(std::string(REPO) + "/vocab.txt", qv::fakes::ModelHostingServer::Mode::Stall);
    init_tiny(host.base_url(), std::chrono::milliseconds(300));
    auto r = parakeet_download_model("tiny", services);
    // The limit of 300 ms appears in the message as 0.3 seconds.
    const std::string timeout = "Download timeout for vocab.txt: no data received for 0.3 seconds";
    EXPECT_EQ(r.error(), "Failed to download Parakeet model: " + timeout);
    EXPECT_EQ(events.snapshot().back().first, "parakeet-model-download-error");
    EXPECT_EQ(Json::parse(events.snapshot().back().second)["error"], timeout);
    // The ten bytes that arrived before the stall stay on disk, and the retry starts from them.
    EXPECT_EQ(qv::test::read_file(parakeet_dir / "tiny" / "vocab.txt"), vocab.substr(0, 10));

    host.release_stalls();
    host.set_mode(std::string(REPO) + "/vocab.txt", qv::fakes::ModelHostingServer::Mode::Normal);
    ASSERT_EQ(*parakeet_retry_download("tiny", services), Json(nullptr));
    // The other three files are complete and skipped, so the last request is for vocab.txt, and
    // its offset is the 10 bytes already there.
    EXPECT_EQ(host.requests().back().range, "bytes=10-");
    EXPECT_EQ(qv::test::read_file(parakeet_dir / "tiny" / "vocab.txt"), vocab);
}

TEST_F(Commands, CancelEndsTheDownloadWithTheCancellationEvent) {
    EXPECT_EQ(parakeet_cancel_download("tiny").error(), "Parakeet engine not initialized");
    qv::fakes::ModelHostingServer host;
    for (const char* f :
         {"encoder-model.int8.onnx", "decoder_joint-model.int8.onnx", "nemo128.onnx", "vocab.txt"})
        host.serve(std::string(REPO) + "/" + f, qv::test::read_file(qv::test::tiny_models() / f));
    // Stalling the third file keeps the run busy until it is cancelled.
    host.set_mode(std::string(REPO) + "/nemo128.onnx", qv::fakes::ModelHostingServer::Mode::Stall);
    init_tiny(host.base_url());
    EXPECT_EQ(*parakeet_cancel_download("tiny"), Json("cancelled"));  // nothing running

    CommandResult result;
    // The command blocks until the download ends, so it needs its own thread; result is read only
    // after the join.
    std::thread download([&] { result = parakeet_download_model("tiny", services); });
    while (host.requests().size() < 3) std::this_thread::yield();  // nemo128.onnx is on its way
    EXPECT_EQ(*parakeet_cancel_download_within("tiny", std::chrono::seconds(30)), Json("cancelled"));
    download.join();
    // A cancellation is not an error for the caller: the command answers null and the event tells
    // the page.
    EXPECT_EQ(*result, Json(nullptr));
    EXPECT_EQ(events.snapshot().back(), (std::pair<std::string, std::string>{
                                            "parakeet-model-download-progress",
                                            R"({"modelName":"tiny","progress":0,"status":"cancelled"})"}));
    // The run left the model Missing; discovery sees a partly filled folder.
    EXPECT_TRUE((*parakeet_get_available_models())[0]["status"].contains("Corrupted"));
}

}  // namespace
}  // namespace qv::parakeet_engine
