// The Whisper commands through the real dispatcher over a headless App, with the scripted backend
// (no real model loads or decodes here) and downloads from the fake hosting service that HF_ENDPOINT
// names. Served model files are sparse files of the catalogue's real sizes starting with a magic, so
// they pass or fail the download's checks exactly as a real file would; their content is no model.
#include "whisper_engine/commands.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "audio/engine_lifecycle_lock.hpp"
#include "audio/transcription/language_preference.hpp"
#include "fakes/model_hosting_server.hpp"
#include "shell/app.hpp"
#include "shell/commands.hpp"
#include "support/dispatch.hpp"
#include "support/test_env.hpp"
#include "whisper_engine/support/scripted_backend.hpp"

namespace qv::whisper_engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qv::fakes::ModelHostingServer;
using Answer = std::pair<bool, std::string>;
using Event = std::pair<std::string, std::string>;  // name, payload text

// 27 MiB (27 * 1,048,576 bytes), the smallest size at which a tiny-q5_1 download is accepted. The
// tests serve exactly this size or one byte less to pin both sides of the limit.
constexpr std::uint64_t TINY_Q5_1_MIN = 28'311'552;
const std::string REPO = "ggerganov/whisper.cpp";

// Takes JSON text that is already encoded, so a string result needs its quotes written out, as in
// ok("\"base\"").
Answer ok(const std::string& json) { return {true, json}; }
// Takes plain text and encodes it here, so refused("x") holds the text "x" with its quotes, just
// as the dispatcher's answer does.
Answer refused(const std::string& text) { return {false, Json(text).dump()}; }

// A sparse file of `size` bytes whose first bytes are `head`.
void sparse_file(const fs::path& path, const std::string& head, std::uint64_t size) {
    // The models directory may not exist yet when a test plants a file, so the parents are made
    // first.
    fs::create_directories(path.parent_path());
    {
        // Truncating drops what an earlier call left, so one path can be reused with another head
        // or size. The inner scope closes the stream, which flushes the head before the file is
        // extended.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << head;
    }
    // Growing the file fills the rest with zero bytes that read back normally but need not take up
    // disk space, so files of tens of megabytes stay cheap.
    fs::resize_file(path, size);
}

// Each test gets its own directories, host, command table and App. The listeners capture this
// fixture, and the event members are declared after the App and so destroyed before it; that is
// why TearDown detaches the listeners first.
struct WhisperCommands : ::testing::Test {
    fs::path app_data = qv::test::make_temp_dir("appdata");
    fs::path models = app_data / "models";
    fs::path served = qv::test::make_temp_dir("served");
    ModelHostingServer host;
    std::shared_ptr<qv::test::ScriptedWhisperBackend> backend =
        std::make_shared<qv::test::ScriptedWhisperBackend>();
    qv::shell::CommandTable table;
    std::unique_ptr<qv::shell::App> app;
    std::vector<qv::shell::ListenHandle> listening;
    std::mutex mutex;
    std::condition_variable changed;
    // Payloads are kept as dumped text, so comparisons also pin the order of the keys: modelName
    // comes before error.
    std::vector<Event> events;  // guarded by mutex

    void SetUp() override {
        ::setenv("HF_ENDPOINT", host.base_url().c_str(), 1);
        // Takes the application data directory, not the models directory itself; the commands then
        // work in its "models" subdirectory, which the fixture keeps as models.
        set_models_directory(app_data);
        register_commands(table);
        qv::shell::Builder builder;
        builder.mode(qv::shell::Mode::Headless);
        auto built = builder.build(qv::shell::Context{});
        // A fatal failure in SetUp makes the framework skip the test body, yet TearDown still
        // runs; with no listeners registered its loop simply does nothing.
        ASSERT_TRUE(built) << built.error();
        app = std::move(*built);
        auto services = std::make_shared<WhisperServices>();
        // The commands report through this emitter, which feeds the same App the listeners below
        // are attached to.
        services->events = std::make_shared<qv::shell::AppEventEmitter>(*app);
        app->manage<WhisperServices>(services);
        // Only these six names are recorded, so an empty event list means that none of the six was
        // emitted, not that the App was silent altogether.
        for (const char* name : {"model-download-progress", "model-download-complete", "model-download-error",
                                 "model-loading-started", "model-loading-completed", "model-loading-failed"})
            listening.push_back(app->listen(name, [this, name = std::string(name)](const Json& payload) {
                {
                    // The lock is given up before the notification, so a thread woken in
                    // wait_for_event can take the mutex at once.
                    std::lock_guard lock(mutex);
                    events.emplace_back(name, payload.dump());
                }
                changed.notify_all();
            }));
    }
    void TearDown() override {
        // Must come before the fixture's members go away, since each handler writes to events
        // under mutex.
        for (auto& l : listening) l.unlisten();
        ::unsetenv("HF_ENDPOINT");
        // This flag is global to the process. Clearing it here keeps a test that stopped early
        // while recording was set from making later tests see a recording.
        qv::audio::IS_RECORDING = false;
    }

    // Installs an engine with the scripted backend directly, without the whisper_init command. The
    // stall limit is a parameter so that a test of silent servers need not wait the default 30
    // seconds.
    void init(std::chrono::milliseconds stall = 30s) {
        WhisperEngine::Options options;
        options.backend = backend;
        // Fixed inputs keep the hardware profile the same on every machine that runs the tests.
        options.hardware = qv::audio::devices::HardwareProfile::from_inputs(8, nullptr);
        options.download_limits.stall_timeout = stall;
        ASSERT_TRUE(whisper_init_with(options));
    }
    // Returns while the command may still be running, which lets a test issue further commands
    // beside a held decoding or a stalled transfer.
    std::future<Answer> start(const std::string& name, Json payload = Json::object()) {
        return qv::test::start_call(table, *app, name, std::move(payload));
    }
    Answer call(const std::string& name, Json payload = Json::object()) {
        auto f = start(name, std::move(payload));
        // A command that hangs becomes a failed comparison instead of a blocked test. The text is
        // not valid JSON, so it can equal neither a refused() answer nor an expected result.
        if (f.wait_for(120s) != std::future_status::ready) return {false, "no answer"};
        return f.get();
    }
    static Json model(const std::string& name) { return Json{{"modelName", name}}; }
    bool wait_for_event(const std::string& name) {
        std::unique_lock lock(mutex);
        // The predicate looks through everything recorded since the last clear, so an event that
        // arrived before this call counts too. After 60 seconds without it the result is false.
        return changed.wait_for(lock, 60s, [&] {
            for (const auto& e : events)
                if (e.first == name) return true;
            return false;
        });
    }
    void clear_events() {
        std::lock_guard lock(mutex);
        events.clear();
    }
    // Hands out a copy, so callers can walk or index it without the lock while handlers go on
    // appending. Two calls may therefore see different lists if a command is still running.
    std::vector<Event> seen() {
        std::lock_guard lock(mutex);
        return events;
    }
    // The number of progress reports depends on how the transfer is cut into chunks, so tests that
    // compare exact lists leave them out.
    std::vector<Event> seen_except_progress() {
        std::vector<Event> out;
        for (auto& e : seen())
            if (e.first != "model-download-progress") out.push_back(e);
        return out;
    }
    std::vector<int> progress_values() {
        std::vector<int> out;
        for (auto& e : seen())
            if (e.first == "model-download-progress") out.push_back(Json::parse(e.second)["progress"]);
        return out;
    }
    // The status JSON of `name` in whisper_get_available_models.
    std::string status_of(const std::string& name) {
        auto r = call("whisper_get_available_models");
        EXPECT_TRUE(r.first) << r.second;
        for (const auto& m : Json::parse(r.second))
            if (m["name"] == name) return m["status"].dump();
        // Without JSON quotes, so it cannot be mistaken for a dumped status.
        return "absent";
    }
    // Can be called again for the same model to replace what the host serves, as the table of
    // failing downloads does.
    void serve_sparse(const std::string& name, const std::string& head, std::uint64_t size) {
        const fs::path file = served / ("ggml-" + name + ".bin");
        sparse_file(file, head, size);
        host.serve_file(ModelHostingServer::file_path(REPO, "ggml-" + name + ".bin"), file);
    }
    // A string rather than a path, so that a suffix such as ".download" can be appended directly.
    std::string target(const std::string& name) { return (models / ("ggml-" + name + ".bin")).string(); }
};

TEST_F(WhisperCommands, BeforeInitOnlyTheScansAnswer) {
    // With a usable file on disk, the refusals below come from the absent engine and not from an
    // empty directory.
    qv::test::make_catalogue_stub(models, "small");
    EXPECT_EQ(call("whisper_is_model_loaded"), refused("Whisper engine not initialized"));
    EXPECT_EQ(call("whisper_get_current_model"), refused("Whisper engine not initialized"));
    EXPECT_EQ(call("whisper_get_models_directory"), refused("Whisper engine not initialized"));
    // Answers false without an engine although small lies in the directory; the same question
    // gives true once whisper_init has run.
    EXPECT_EQ(call("whisper_has_available_models"), ok("false"));
    EXPECT_EQ(call("whisper_download_model", model("tiny")), refused("Whisper engine not initialized"));
    EXPECT_EQ(call("whisper_cancel_download", model("tiny")), refused("Whisper engine not initialized"));
    EXPECT_EQ(call("whisper_load_model", model("tiny")), refused("Whisper engine not initialized"));
    // The standalone scan: the whole catalogue, sizes only.
    auto list = call("whisper_get_available_models");
    ASSERT_TRUE(list.first) << list.second;
    const Json models_json = Json::parse(list.second);
    // Files that are not there are listed as well, as Missing, so the size is that of the
    // catalogue and the entries keep fixed positions.
    ASSERT_EQ(models_json.size(), 12u);
    EXPECT_EQ(models_json[2]["name"], "small");
    EXPECT_EQ(models_json[2]["status"], "Available");
    EXPECT_EQ(models_json[0]["status"], "Missing");
    EXPECT_TRUE(seen().empty());
    EXPECT_TRUE(host.requests().empty());

    // Goes through the command itself, unlike init(). No scan is requested before the next two
    // answers, so initialising must already have found the small stub.
    EXPECT_EQ(call("whisper_init"), ok("null"));
    EXPECT_EQ(call("whisper_get_models_directory"), ok(Json(models.string()).dump()));
    EXPECT_EQ(call("whisper_has_available_models"), ok("true"));
}

TEST_F(WhisperCommands, LoadValidateTranscribeAndDeleteOverTheScriptedBackend) {
    init();
    EXPECT_EQ(call("whisper_transcribe_audio", {{"audioData", {0, 0}}}),
              refused("Transcription failed: No model loaded. Please load a model first."));
    EXPECT_EQ(call("whisper_validate_model_ready"),
              refused("No Whisper models are available. Please download a model to enable transcription."));
    // small is created first, yet base is the one chosen below, which shows that the list's order
    // decides and not the order of creation.
    qv::test::make_catalogue_stub(models, "small");
    qv::test::make_catalogue_stub(models, "base");

    // The engine's table is from the discovery before the files came: the load fails with its events.
    EXPECT_EQ(call("whisper_load_model", model("base")), refused("Failed to load model: Model base is not downloaded"));
    // Two available models: the first in list order is loaded.
    EXPECT_EQ(call("whisper_validate_model_ready"), ok("\"base\""));
    EXPECT_EQ(call("whisper_get_current_model"), ok("\"base\""));
    // This load finds its file because the validation just before scanned the directory and
    // brought the engine's table up to date.
    EXPECT_EQ(call("whisper_load_model", model("small")), ok("null"));
    EXPECT_EQ(call("whisper_validate_model_ready"), ok("\"small\""));  // the loaded one, no scan
    // The load of base done by whisper_validate_model_ready leaves no trace here; only the two
    // explicit whisper_load_model calls emit events.
    EXPECT_EQ(seen(), (std::vector<Event>{
                          {"model-loading-started", R"({"modelName":"base"})"},
                          {"model-loading-failed",
                           R"({"modelName":"base","error":"Failed to load model: Model base is not downloaded"})"},
                          {"model-loading-started", R"({"modelName":"small"})"},
                          {"model-loading-completed", R"({"modelName":"small"})"}}));
    EXPECT_EQ(call("whisper_is_model_loaded"), ok("true"));

    // The language preference is read at each call.
    backend->set_segments({std::string(" Guten Tag.")});
    qv::audio::transcription::store_language_preference("de");
    EXPECT_EQ(call("whisper_transcribe_audio", {{"audioData", std::vector<float>(16000, 0.0f)}}),
              ok("\"Guten Tag.\""));
    EXPECT_EQ(backend->decodings().back().language, "de");
    EXPECT_EQ(backend->decodings().back().samples, 16000u);
    qv::audio::transcription::store_language_preference("auto-translate");
    ASSERT_TRUE(call("whisper_transcribe_audio", {{"audioData", {0.0f}}}).first);
    // The stored value "auto-translate" reaches the backend as a decoding flag rather than as a
    // language to decode in.
    EXPECT_TRUE(backend->decodings().back().params.translate);

    EXPECT_EQ(call("whisper_delete_corrupted_model", model("medium")),
              refused("Failed to delete model: Can only delete corrupted or available models. Model "
                      "'medium' has status: Missing"));
    EXPECT_EQ(call("whisper_delete_corrupted_model", model("nope")),
              refused("Failed to delete model: Model 'nope' not found"));
    fs::remove(target("base"));  // an Available model whose file vanished
    EXPECT_EQ(call("whisper_delete_corrupted_model", model("base")), ok("\"Successfully deleted model 'base'\""));
    // 70 MiB is 73,400,320 bytes, above the minimum of 69,206,016 (66 MiB), so the size check
    // passes and only the first bytes make the file corrupted.
    sparse_file(models / "ggml-tiny.bin", "RIFF", 70 * 1'048'576);  // right size, wrong magic
    // Deletion goes by the status the engine has recorded, so this scan must come first; without
    // it tiny would still be recorded as Missing and be refused, like medium above.
    ASSERT_EQ(status_of("tiny"), R"({"Corrupted":{"file_size":73400320,"expected_min_size":69206016}})");
    EXPECT_EQ(call("whisper_delete_corrupted_model", model("tiny")),
              ok("\"Successfully deleted corrupted model 'tiny'\""));
    EXPECT_FALSE(fs::exists(target("tiny")));
    // small is also the model loaded at this point, and that does not stop the deletion.
    EXPECT_EQ(call("whisper_delete_corrupted_model", model("small")), ok("\"Successfully deleted model 'small'\""));
    EXPECT_FALSE(fs::exists(target("small")));
    EXPECT_EQ(status_of("small"), "\"Missing\"");
}

TEST_F(WhisperCommands, LockingCommandsAreRefusedWhileAJobOrARecordingHoldsTheLock) {
    init();
    qv::test::make_catalogue_stub(models, "tiny");
    // The stub was made after init(), so a scan is needed before the engine will load it.
    ASSERT_TRUE(call("whisper_get_available_models").first);
    ASSERT_EQ(call("whisper_load_model", model("tiny")), ok("null"));
    // Drops the events of the load above, so that the empty list at the end proves the refused
    // commands emitted nothing.
    clear_events();

    // A decoding in progress holds the lock for its whole run.
    backend->hold_decodings();
    auto running = start("whisper_transcribe_audio", {{"audioData", {0.0f}}});
    // Waits until the decoding has really begun. Without this the next command could win the race
    // for the lock and run instead of being refused.
    ASSERT_TRUE(backend->wait_for_held(1));
    const Answer busy = refused(qv::audio::ENGINE_BUSY_MESSAGE);
    // tiny is already loaded, and loading it again is refused all the same: the lock is tried
    // before anything else can answer.
    EXPECT_EQ(call("whisper_load_model", model("tiny")), busy);
    EXPECT_EQ(call("whisper_validate_model_ready"), busy);
    EXPECT_EQ(call("whisper_delete_corrupted_model", model("tiny")), busy);
    EXPECT_EQ(call("whisper_download_model", model("tiny")), busy);
    EXPECT_EQ(call("whisper_transcribe_audio", {{"audioData", {0.0f}}}), busy);
    // The lock-free commands run beside it.
    EXPECT_EQ(call("whisper_is_model_loaded"), ok("true"));
    EXPECT_EQ(call("whisper_get_current_model"), ok("\"tiny\""));
    EXPECT_EQ(call("whisper_cancel_download", model("tiny")), ok("\"cancelled\""));
    // Must come before running.get(), which would otherwise wait for a decoding that is still
    // held.
    backend->release_decodings();
    EXPECT_EQ(running.get(), ok("\"scripted words\""));

    // No job is running now, so the recording flag alone causes the refusals, and with a message
    // of its own.
    qv::audio::IS_RECORDING = true;
    const Answer recording = refused(qv::audio::RECORDING_ACTIVE_MESSAGE);
    EXPECT_EQ(call("whisper_download_model", model("tiny")), recording);
    EXPECT_EQ(call("whisper_load_model", model("tiny")), recording);
    EXPECT_EQ(call("whisper_transcribe_audio", {{"audioData", {0.0f}}}), recording);
    qv::audio::IS_RECORDING = false;
    EXPECT_TRUE(seen().empty());
    EXPECT_TRUE(host.requests().empty());
    // The refused deletion must not have touched the file.
    EXPECT_TRUE(fs::exists(target("tiny")));
}

TEST_F(WhisperCommands, DownloadFetchesValidatesAndReportsTheModel) {
    init();
    serve_sparse("tiny-q5_1", "ggml", TINY_Q5_1_MIN);  // exactly the minimum is accepted
    ASSERT_EQ(status_of("tiny-q5_1"), "\"Missing\"");

    EXPECT_EQ(call("whisper_download_model", model("tiny-q5_1")), ok("null"));
    const auto requests = host.requests();
    // Fatal, because the next lines index the first request.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, "/ggerganov/whisper.cpp/resolve/main/ggml-tiny-q5_1.bin");
    EXPECT_EQ(requests[0].header("User-Agent"), "Quorvantelix/2.0.0");
    EXPECT_FALSE(requests[0].range);  // never resumed

    const auto values = progress_values();
    ASSERT_GE(values.size(), 3u);
    EXPECT_EQ(values.front(), 0);
    EXPECT_EQ(values.back(), 100);
    // Starts at 1 because each value is compared with the one before it; equal neighbours are
    // allowed, a step back is not.
    for (std::size_t i = 1; i < values.size(); ++i) EXPECT_GE(values[i], values[i - 1]);
    // Completion is reported after the last progress value, so a listener has seen 100 before it
    // hears that the model is ready.
    EXPECT_EQ(seen().back(), (Event{"model-download-complete", R"({"modelName":"tiny-q5_1"})"}));
    EXPECT_EQ(seen()[0], (Event{"model-download-progress", R"({"modelName":"tiny-q5_1","progress":0})"}));
    EXPECT_EQ(fs::file_size(target("tiny-q5_1")), TINY_Q5_1_MIN);
    EXPECT_EQ(status_of("tiny-q5_1"), "\"Available\"");
}

TEST_F(WhisperCommands, WithoutAContentLengthEveryReportIsZeroUntilTheFinalHundred) {
    init();
    serve_sparse("tiny-q5_1", "ggml", TINY_Q5_1_MIN);
    // Without a total there is nothing to compute a percentage from, so only the end of the
    // transfer can be reported truthfully.
    host.set_mode(ModelHostingServer::file_path(REPO, "ggml-tiny-q5_1.bin"), ModelHostingServer::Mode::NoContentLength);
    EXPECT_EQ(call("whisper_download_model", model("tiny-q5_1")), ok("null"));
    const auto values = progress_values();
    ASSERT_GE(values.size(), 2u);
    EXPECT_EQ(values.back(), 100);
    // Writing i + 1 < size leaves out the last value, the final 100, without subtracting from an
    // unsigned size.
    for (std::size_t i = 0; i + 1 < values.size(); ++i) EXPECT_EQ(values[i], 0) << i;
    EXPECT_EQ(fs::file_size(target("tiny-q5_1")), TINY_Q5_1_MIN);
}

TEST_F(WhisperCommands, FailedDownloadsLeaveNoPartialFileAndKeepWhatWasThere) {
    init();
    const std::string path = ModelHostingServer::file_path(REPO, "ggml-tiny-q5_1.bin");
    struct Case {
        const char* what;
        std::string head;
        std::uint64_t size;
        // Empty means the host serves the file normally, so the failure must come from the content
        // itself.
        std::optional<ModelHostingServer::Mode> mode;
        bool old_file;  // a corrupted file from before lies at the target
        std::string error;
    } cases[] = {
        {"one byte short", "ggml", TINY_Q5_1_MIN - 1, std::nullopt, false,
         "Downloaded model file is too small: 28311551 bytes (expected at least 28311552 bytes)"},
        {"no model magic", "RIFF", TINY_Q5_1_MIN, std::nullopt, false,
         R"(Invalid model file: missing GGML/GGUF magic number. Found: "RIFF")"},
        {"not found", "ggml", TINY_Q5_1_MIN, ModelHostingServer::Mode::Missing, true,
         "Download failed with status: 404 Not Found"},
        {"server error", "ggml", TINY_Q5_1_MIN, ModelHostingServer::Mode::ServerError, true,
         "Download failed with status: 500 Internal Server Error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        clear_events();
        serve_sparse("tiny-q5_1", c.head, c.size);
        // The mode stays set for the path until changed, so each round sets it again, back to
        // Normal where the case names none.
        host.set_mode(path, c.mode.value_or(ModelHostingServer::Mode::Normal));
        // 3 MiB with a correct magic: far below the 27 MiB minimum, so this old file counts as
        // corrupted because of its size alone.
        if (c.old_file) sparse_file(target("tiny-q5_1"), "ggml", 3 * 1'048'576);
        // The answer carries the prefix "Failed to download model: ", while the event below
        // carries the bare error.
        EXPECT_EQ(call("whisper_download_model", model("tiny-q5_1")), refused("Failed to download model: " + c.error));
        EXPECT_EQ(seen_except_progress(),
                  (std::vector<Event>{
                      {"model-download-error", Json{{"modelName", "tiny-q5_1"}, {"error", c.error}}.dump()}}));
        // The transfer's own file never stays; a file that lay at the target before stays as it was.
        EXPECT_FALSE(fs::exists(target("tiny-q5_1") + ".download"));
        if (c.old_file) {
            EXPECT_EQ(fs::file_size(target("tiny-q5_1")), 3u * 1'048'576);
            EXPECT_TRUE(status_of("tiny-q5_1").starts_with("{\"Corrupted\""));
        } else {
            EXPECT_FALSE(fs::exists(target("tiny-q5_1")));
            EXPECT_EQ(status_of("tiny-q5_1"), "\"Missing\"");
        }
        // Clears the old file for the next round; removing a file that does not exist is not an
        // error.
        fs::remove(target("tiny-q5_1"));
    }

    // A redirect to plain HTTP is not followed.
    clear_events();
    host.set_mode(path, ModelHostingServer::Mode::RedirectToHttp);
    auto redirected = call("whisper_download_model", model("tiny-q5_1"));
    EXPECT_FALSE(redirected.first);
    // Only the fixed beginning is compared, since the rest of the text describes the refused
    // redirect in words this test does not pin.
    EXPECT_TRUE(Json::parse(redirected.second).get<std::string>().starts_with(
        "Failed to download model: Failed to start download: "))
        << redirected.second;
    EXPECT_EQ(seen_except_progress().size(), 1u);
    EXPECT_FALSE(fs::exists(target("tiny-q5_1")));

    // A name outside the catalogue: the error event and no request at all.
    clear_events();
    // Forgets the requests of the cases above, so that the empty list at the end speaks for this
    // call alone.
    host.clear_requests();
    EXPECT_EQ(call("whisper_download_model", model("huge")), refused("Failed to download model: Unsupported model: huge"));
    EXPECT_EQ(seen(), (std::vector<Event>{{"model-download-error",
                                           R"({"modelName":"huge","error":"Unsupported model: huge"})"}}));
    EXPECT_TRUE(host.requests().empty());
}

TEST_F(WhisperCommands, AServerThatFallsSilentFailsTheDownloadAfterTheStallLimit) {
    // Half a second instead of 30, which also appears in the error texts as "0.5 seconds".
    init(500ms);
    serve_sparse("tiny-q5_1", "ggml", TINY_Q5_1_MIN);
    // 1 MiB of the 27 MiB body is sent, so the transfer has started and written data by the time
    // the server goes quiet.
    host.set_stall_after(1'048'576);
    const auto path = ModelHostingServer::file_path(REPO, "ggml-tiny-q5_1.bin");
    // Silent after a megabyte of the body, then silent from the start (not even a head).
    const std::pair<ModelHostingServer::Mode, std::string> cases[] = {
        {ModelHostingServer::Mode::Stall, "Failed to read chunk: no data received for 0.5 seconds"},
        {ModelHostingServer::Mode::Silent, "Failed to start download: no data received for 0.5 seconds"},
    };
    for (const auto& [mode, error] : cases) {
        host.set_mode(path, mode);
        // In the second round this also confirms that the first failure left nothing behind for
        // the scan to find.
        ASSERT_EQ(status_of("tiny-q5_1"), "\"Missing\"");
        EXPECT_EQ(call("whisper_download_model", model("tiny-q5_1")),
                  refused("Failed to download model: " + error));
        EXPECT_EQ(seen().back(),
                  (Event{"model-download-error", Json{{"modelName", "tiny-q5_1"}, {"error", error}}.dump()}));
        EXPECT_FALSE(fs::exists(target("tiny-q5_1")));
        EXPECT_EQ(status_of("tiny-q5_1"), "\"Missing\"");
    }
}

TEST_F(WhisperCommands, ACancelEndsAStalledTransferWithoutAnErrorOrAFile) {
    init();
    serve_sparse("tiny-q5_1", "ggml", TINY_Q5_1_MIN);
    host.set_stall_after(1'048'576);
    host.set_mode(ModelHostingServer::file_path(REPO, "ggml-tiny-q5_1.bin"), ModelHostingServer::Mode::Stall);
    ASSERT_EQ(status_of("tiny-q5_1"), "\"Missing\"");
    // Answers the same as a real cancel and leaves no mark behind: the download started next still
    // runs.
    EXPECT_EQ(call("whisper_cancel_download", model("tiny-q5_1")), ok("\"cancelled\""));  // none running

    auto running = start("whisper_download_model", model("tiny-q5_1"));
    // Cancelling before the transfer has begun would test another path, so the test waits for the
    // first progress report.
    ASSERT_TRUE(wait_for_event("model-download-progress"));  // the file is being written
    // Listing models does not take the engine lock, so it can report the state of a download in
    // progress.
    EXPECT_TRUE(status_of("tiny-q5_1").starts_with(R"({"Downloading":{"progress":)"));
    // A second download of the same model meets the engine lock, not the registration.
    EXPECT_EQ(call("whisper_download_model", model("tiny-q5_1")), refused(qv::audio::ENGINE_BUSY_MESSAGE));
    EXPECT_EQ(call("whisper_cancel_download", model("tiny-q5_1")), ok("\"cancelled\""));
    // Fatal, so that a cancel without effect ends the test here instead of blocking in get(). Had
    // the 30-second stall limit ended the transfer instead, the answer below would be a refusal
    // and not null.
    ASSERT_EQ(running.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(running.get(), ok("null"));
    for (auto& e : seen()) EXPECT_NE(e.first, "model-download-error");
    EXPECT_FALSE(fs::exists(target("tiny-q5_1")));
    EXPECT_EQ(status_of("tiny-q5_1"), "\"Missing\"");
    // The refused second download never reached the host.
    EXPECT_EQ(host.requests().size(), 1u);
}

TEST_F(WhisperCommands, OpenModelsFolderRecreatesItAndHandsItToTheOpener) {
    const fs::path bin = qv::test::make_temp_dir("bin");
    const fs::path record = bin / "opened.txt";
    qv::test::write_file(bin / "xdg-open", "#!/bin/sh\nprintf '%s' \"$1\" > " + record.string() + ".tmp && mv " +
                                               record.string() + ".tmp " + record.string() + "\n");
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    // The temporary directory comes first, so a lookup finds this opener before any installed one,
    // while the script can still find mv in the rest of the path.
    const std::string path = bin.string() + ":" + ::getenv("PATH");
    ::setenv("PATH", path.c_str(), 1);

    fs::remove_all(models);
    EXPECT_EQ(call("open_models_folder"), ok("null"));  // no engine needed
    EXPECT_TRUE(fs::is_directory(models));
    // The command may answer before the opener has finished, so the record is polled for: 3000
    // rounds of 10 ms, 30 seconds at most.
    for (int i = 0; i < 3000 && !fs::exists(record); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(qv::test::read_file(record), models.string()) << "awaited the opener's record for 30 s";
}

}  // namespace
}  // namespace qv::whisper_engine
