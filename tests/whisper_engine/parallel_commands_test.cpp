// The eleven parallel-processing commands through the real dispatcher, over a scripted machine and
// scripted engines: their answers and refusal texts, the resource commands on the snapshot, the
// setup report, cutting audio into chunks; and that the program registers the state and commands.
#include "whisper_engine/parallel_commands.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "app/commands.hpp"
#include "app/startup.hpp"
#include "audio/engine_lifecycle_lock.hpp"
#include "shell/app.hpp"
#include "support/dispatch.hpp"
#include "support/test_env.hpp"
#include "whisper_engine/support/parallel_support.hpp"

namespace qv::whisper_engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qv::test::CallAnswer;

// The last test looks up each of these names in the program's own command table, so a command
// dropped from that table shows up there by name.
const char* const COMMANDS[] = {
    "initialize_parallel_processor",  "start_parallel_processing",  "stop_parallel_processing",
    "pause_parallel_processing",      "resume_parallel_processing", "get_parallel_processing_status",
    "get_system_resources",           "check_resource_constraints", "calculate_optimal_workers",
    "test_parallel_processing_setup", "prepare_audio_chunks"};

// Commands are found in `table` and run against `app`, which manages the same `state` the fixture
// holds. The table is filled once; a test that changes the machine can call make_state() again to
// get a new state and app while the models folder and backend stay.
struct ParallelCommands : ::testing::Test {
    fs::path models = qv::test::make_temp_dir("models");
    // Total and used megabytes, then cores: 8192 MB are available and 1000 / 9192 gives the 10.9%
    // in the setup report.
    std::shared_ptr<qv::test::ScriptedSystemInfo> machine = qv::test::scripted_machine(9192, 1000, 10);
    std::shared_ptr<qv::test::ScriptedWhisperBackend> backend =
        std::make_shared<qv::test::ScriptedWhisperBackend>();
    std::shared_ptr<ParallelProcessorState> state;
    qv::shell::CommandTable table;
    std::unique_ptr<qv::shell::App> app;

    void SetUp() override {
        // Gives tiny-q5_1 a file in the models folder; "base" gets none, which
        // StartRefusesWhatCannotRun relies on.
        qv::test::make_catalogue_stub(models, "tiny-q5_1");
        register_parallel_commands(table);
        make_state();
    }
    void TearDown() override {
        // The flag is global to the process, so it is cleared here even when an assertion left the
        // test early; otherwise later tests would be refused as if a recording ran.
        qv::audio::IS_RECORDING = false;
        // `state` is still null if SetUp stopped before creating it.
        if (state) stop();
    }
    // Reaches the processor directly instead of through a command. The state's mutex guards the
    // pointer, which is null until a processor has been initialized.
    void stop() {
        std::unique_lock lock(state->mutex);
        if (state->processor) state->processor->stop_processing();
    }
    // A fresh state over the machine as it stands (the monitor takes its snapshot now).
    void make_state() {
        state = ParallelProcessorState::create({qv::test::scripted_monitor(machine),
                                                qv::test::scripted_factory(models, backend),
                                                {5ms, 30s, 120s}});
        qv::shell::Builder builder;
        builder.mode(qv::shell::Mode::Headless);
        // The app shares the state with the fixture, so stop() and the commands act on the same
        // processor.
        builder.manage(state);
        auto built = builder.build(qv::shell::Context{});
        ASSERT_TRUE(built) << built.error();
        app = std::move(*built);
    }
    CallAnswer call(const std::string& name, Json payload = Json::object()) {
        auto f = qv::test::start_call(table, *app, name, std::move(payload));
        // The limit turns a command that hangs into a failed comparison, since "no answer" without
        // quotes is not the JSON text that ok() or refused() produce.
        if (f.wait_for(60s) != std::future_status::ready) return {false, "no answer"};
        return f.get();
    }
    // Answers are compared as JSON text, so number format and key order count: ok(4) is {true,
    // "4"}, and a refusal is a quoted JSON string.
    static CallAnswer ok(const Json& j) { return {true, j.dump()}; }
    static CallAnswer refused(const std::string& text) { return {false, Json(text).dump()}; }
    static Json chunks(std::uint32_t n) {
        Json out = Json::array();
        for (const auto& c : qv::test::numbered_chunks(n, 800)) out.push_back(c.to_json());
        return out;
    }
};

TEST_F(ParallelCommands, ProcessorCommandsNeedAnInitializedProcessor) {
    for (const char* name : {"get_parallel_processing_status", "stop_parallel_processing",
                             "pause_parallel_processing", "resume_parallel_processing"})
        EXPECT_EQ(call(name), refused("Parallel processor not initialized")) << name;
    // The chunk is well formed and the model has its file, so the missing processor is the one
    // reason left to refuse.
    EXPECT_EQ(call("start_parallel_processing", {{"audioChunks", chunks(1)}, {"modelName", "tiny-q5_1"}}),
              refused("Parallel processor not initialized"));
}

TEST_F(ParallelCommands, InitializationReportsTheWorkersTheMachineAllows) {
    struct Case {
        std::uint64_t available_mb;
        Json args;
        const char* answer;
    };
    // With 8192 MB available the machine allows 4 workers: a request for 16 is cut to 4, a request
    // for 1 is kept, and no request gives 2. With 1000 MB a request for 16 comes down to 1. The
    // budget is 512 MB unless the caller names one.
    const Case cases[] = {
        {8192,
         {{"maxWorkers", 16}},
         "Parallel processor initialized with 4 workers, 512MB memory per worker"},
        {8192,
         {{"maxWorkers", 1}, {"memoryBudgetMb", 900}},
         "Parallel processor initialized with 1 workers, 900MB memory per worker"},
        {8192, Json::object(), "Parallel processor initialized with 2 workers, 512MB memory per worker"},
        {1000,
         {{"maxWorkers", 16}},
         "Parallel processor initialized with 1 workers, 512MB memory per worker"},
    };
    for (const auto& c : cases) {
        // The used 1000 MB are added to the total, so that exactly available_mb remains.
        machine->set_memory(c.available_mb + 1000, 1000);
        // The worker count is worked out from the snapshot, so the new memory figures take effect
        // through a new state.
        make_state();
        EXPECT_EQ(call("calculate_optimal_workers"), ok(c.available_mb == 8192 ? 4 : 1)) << c.args;
        EXPECT_EQ(call("initialize_parallel_processor", c.args), ok(c.answer)) << c.args;
        EXPECT_EQ(call("get_parallel_processing_status"),
                  ok(Json::parse(
                      R"({"total_chunks":0,"pending_chunks":0,"processing_chunks":0,"completed_chunks":0,)"
                      R"("failed_chunks":0,"retry_queue_size":0,"is_paused":false,"is_stopped":false})")));
    }
}

TEST_F(ParallelCommands, ResourceCommandsJudgeTheSnapshotAndOnlyGetSystemResourcesRenewsIt) {
    // Exactly 70.0% used, which still passes: the limit itself is allowed and 70.1% is the first
    // step beyond it here.
    machine->set_memory_bytes(1000 * 1'000'000ull, 700 * 1'000'000ull);
    make_state();
    const CallAnswer clear = ok(Json::parse(
        R"({"can_proceed":true,"memory_ok":true,"cpu_ok":true,"temperature_ok":true,"warnings":[]})"));
    EXPECT_EQ(call("check_resource_constraints"), clear);
    machine->set_memory_bytes(1000 * 1'000'000ull, 701 * 1'000'000ull);
    EXPECT_EQ(call("check_resource_constraints"), clear);  // not refreshed yet
    EXPECT_EQ(call("calculate_optimal_workers"), ok(1));

    // This call takes a new snapshot, and the later constraint check therefore sees the 701
    // million used bytes.
    auto resources = call("get_system_resources");
    ASSERT_TRUE(resources.first) << resources.second;
    const Json r = Json::parse(resources.second);
    std::vector<std::string> keys;
    for (auto it = r.begin(); it != r.end(); ++it) keys.push_back(it.key());
    // The order of the keys is part of the expectation, not just their presence.
    EXPECT_EQ(keys,
              (std::vector<std::string>{"memory_used_percent", "cpu_usage_percent", "cpu_temperature_celsius",
                                        "available_memory_mb", "total_memory_mb", "cpu_cores"}));
    EXPECT_TRUE(r["cpu_temperature_celsius"].is_null());
    EXPECT_EQ(r["cpu_cores"], 10);
    // A megabyte is 1,048,576 bytes here: 299,000,000 / 1,048,576 is 285.1, cut to 285.
    EXPECT_EQ(r["available_memory_mb"], 285);  // 299,000,000 bytes

    EXPECT_EQ(call("check_resource_constraints"),
              ok(Json::parse(R"({"can_proceed":false,"memory_ok":false,"cpu_ok":true,"temperature_ok":true,)"
                             R"("warnings":["Memory usage too high: 70.1% > 70.0%"]})")));
}

TEST_F(ParallelCommands, TheSetupReportHasFourLines) {
    auto report = call("test_parallel_processing_setup");
    ASSERT_TRUE(report.first);
    const std::string text = Json::parse(report.second).get<std::string>();
    EXPECT_EQ(text,
              "✅ System Resources: 10.0% CPU, 10.9% Memory, 10 cores\n"
              "✅ Resource constraints: All clear\n"
              "✅ Safe worker count: 4\n"
              "✅ Parallel processor: Can be initialized\n");

    machine->set_memory(9192, 9000);
    // Renews the snapshot first; the report would otherwise still describe the 1000 MB used at
    // set-up. 9000 / 9192 gives 97.9%.
    ASSERT_TRUE(call("get_system_resources").first);
    const std::string strained =
        Json::parse(call("test_parallel_processing_setup").second).get<std::string>();
    // Strain lowers the worker count to 1, not 0, and the processor can still be initialized. It
    // is the start command that refuses under the same load.
    EXPECT_EQ(strained,
              "✅ System Resources: 10.0% CPU, 97.9% Memory, 10 cores\n"
              "⚠️ Resource constraints: Memory usage too high\n"
              "✅ Safe worker count: 1\n"
              "✅ Parallel processor: Can be initialized\n");
}

TEST_F(ParallelCommands, PrepareAudioChunks) {
    auto answer = call(
        "prepare_audio_chunks",
        {{"audioData", std::vector<float>(16000, 0.0f)}, {"sampleRate", 16000}, {"chunkDurationMs", 250}});
    ASSERT_TRUE(answer.first) << answer.second;
    const Json quarter = Json::parse(answer.second);
    ASSERT_EQ(quarter.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(quarter[i]["id"], i);
        EXPECT_EQ(quarter[i]["data"].size(), 4000u);
        EXPECT_EQ(quarter[i]["sample_rate"], 16000);
        EXPECT_EQ(quarter[i]["start_time_ms"].get<double>(), 250.0 * i);
        // Compared as text to show that the duration is written as a floating-point number,
        // "250.0" and not "250".
        EXPECT_EQ(quarter[i]["duration_ms"].dump(), "250.0");
    }

    struct Case {
        std::size_t samples;
        std::optional<double> duration;
        std::vector<std::pair<double, double>> starts_and_durations;
    };
    // Without a duration a chunk lasts 30000 ms, or 480,000 samples: 1,000,000 samples make two
    // full chunks and a rest of 40,000, which is 2500 ms. The last chunk keeps its true length
    // without padding, and empty audio gives no chunks.
    const Case cases[] = {
        {40000, std::nullopt, {{0, 2500}}},
        {1'000'000, std::nullopt, {{0, 30000}, {30000, 30000}, {60000, 2500}}},
        {0, std::nullopt, {}},
        {10, 0.5, {{0, 0.5}, {0.5, 0.125}}},  // 8 samples per chunk, then the last 2
    };
    for (const auto& c : cases) {
        auto r = prepare_audio_chunks(std::vector<float>(c.samples, 0.25f), 16000, c.duration);
        ASSERT_TRUE(r) << c.samples;
        std::vector<std::pair<double, double>> got;
        for (const auto& chunk : *r) got.emplace_back(chunk["start_time_ms"], chunk["duration_ms"]);
        EXPECT_EQ(got, c.starts_and_durations) << c.samples;
    }

    const std::string refusal = "Chunk duration and sample rate must give at least one sample per chunk";
    EXPECT_EQ(call("prepare_audio_chunks", {{"audioData", {0.1, 0.2}}, {"sampleRate", 0}}), refused(refusal));
    // At 16 samples per millisecond 0.05 ms is 0.8 of a sample, too little for a chunk. The
    // function is called directly because JSON has no way to write NaN.
    for (double duration : {0.0, -5.0, 0.05, std::nan("")})
        EXPECT_EQ(prepare_audio_chunks({0.1f}, 16000, duration).error(), refusal) << duration;
}

TEST_F(ParallelCommands, StartRefusesWhatCannotRun) {
    ASSERT_TRUE(call("initialize_parallel_processor").first);
    Json lacking = chunks(2);
    // The first chunk stays valid: one bad chunk is enough to refuse the whole request.
    lacking[1].erase("data");
    EXPECT_EQ(call("start_parallel_processing", {{"audioChunks", lacking}, {"modelName", "tiny-q5_1"}}),
              refused("Failed to parse audio chunks: missing field `data`"));
    EXPECT_EQ(call("start_parallel_processing", {{"audioChunks", chunks(2)}, {"modelName", "base"}}),
              refused("Failed to start parallel processing: Model base is not downloaded"));
    qv::audio::IS_RECORDING = true;
    EXPECT_EQ(
        call("start_parallel_processing", {{"audioChunks", chunks(2)}, {"modelName", "tiny-q5_1"}}),
        refused(
            "Failed to start parallel processing: Stop the active recording before starting another local "
            "AI job."));
    // Cleared again so that the next start gets as far as the memory check instead of stopping at
    // the recording.
    qv::audio::IS_RECORDING = false;
    // No get_system_resources call follows, yet the start refuses on these figures, so it does not
    // rely on the snapshot taken at set-up.
    machine->set_memory(9192, 9000);
    EXPECT_EQ(call("start_parallel_processing", {{"audioChunks", chunks(2)}, {"modelName", "tiny-q5_1"}}),
              refused("Failed to start parallel processing: Cannot start processing: Memory usage too high"));
    // The refused starts left nothing queued in the processor.
    EXPECT_EQ(Json::parse(call("get_parallel_processing_status").second)["total_chunks"], 0);
}

TEST_F(ParallelCommands, ARunFromStartToStop) {
    ASSERT_TRUE(call("initialize_parallel_processor", {{"maxWorkers", 2}}).first);
    // Must come before the start, or the workers could finish their chunks before the test looks
    // at them.
    backend->hold_decodings();
    Json as_arrays = Json::array();
    // A chunk may also be given as an array, by position: id, samples, sample rate, start and
    // duration in milliseconds.
    for (const auto& c : chunks(3)) as_arrays.push_back(Json::array({c["id"], c["data"], 16000, 0.0, 50.0}));
    EXPECT_EQ(call("start_parallel_processing", {{"audioChunks", as_arrays}, {"modelName", "tiny-q5_1"}}),
              ok("Started parallel processing of 3 chunks with model tiny-q5_1"));
    // Waits until both workers are inside a decoding. That fixes the counts below at 2 processing
    // and 1 pending; without it they would depend on timing.
    ASSERT_TRUE(backend->wait_for_held(2));
    EXPECT_EQ(call("pause_parallel_processing"), ok("Processing paused"));
    Json status = Json::parse(call("get_parallel_processing_status").second);
    // Pausing does not interrupt decodings under way, so both chunks still count as processing.
    EXPECT_EQ(status["processing_chunks"], 2);
    EXPECT_EQ(status["pending_chunks"], 1);
    EXPECT_EQ(status["is_paused"], true);
    EXPECT_EQ(call("resume_parallel_processing"), ok("Processing resumed"));
    // Released before the stop so that the two held decodings can end; they are expected to count
    // as completed.
    backend->release_decodings();
    EXPECT_EQ(call("stop_parallel_processing"), ok("Processing stopped"));
    // Stopping a stopped processor is accepted and gives the same answer.
    EXPECT_EQ(call("stop_parallel_processing"), ok("Processing stopped"));
    status = Json::parse(call("get_parallel_processing_status").second);
    EXPECT_EQ(status["is_stopped"], true);
    // A worker may or may not pick up the third chunk between the release and the stop, so 2
    // completed with 1 pending and 3 with 0 are both right; the sum shows that no chunk was lost.
    EXPECT_EQ(status["completed_chunks"].get<int>() + status["pending_chunks"].get<int>(), 3);
    EXPECT_GE(status["completed_chunks"], 2);
    // The stopped run must have given the batch engine lock back.
    EXPECT_TRUE(qv::audio::try_acquire_batch_engine_lock());

    // A new processor replaces this one after stopping whatever still runs.
    backend->hold_decodings();
    // The stopped processor accepts another run without a new initialization.
    ASSERT_TRUE(
        call("start_parallel_processing", {{"audioChunks", chunks(1)}, {"modelName", "tiny-q5_1"}}).first);
    ASSERT_TRUE(backend->wait_for_held(1));
    // Started without waiting, because the initialization has to stop a run whose decoding is
    // still held; waiting for it here would keep the release on the next line from being reached.
    auto replaced = qv::test::start_call(table, *app, "initialize_parallel_processor", Json::object());
    backend->release_decodings();
    ASSERT_EQ(replaced.wait_for(60s), std::future_status::ready);
    EXPECT_TRUE(replaced.get().first);
    // The replaced processor's model contexts have been freed, not merely left idle.
    EXPECT_EQ(backend->live_contexts(), 0u);
}

TEST(ParallelProgram, RegistersTheStateAndTheElevenCommands) {
    qv::shell::Builder builder;
    builder.mode(qv::shell::Mode::Headless);
    // Uses the program's own registration in place of the fixture's scripted state, so a state
    // left out of start-up is noticed here.
    app_lib::register_state(builder);
    auto app = builder.build(qv::shell::Context{});
    ASSERT_TRUE(app) << app.error();
    auto state = (*app)->try_state<ParallelProcessorState>();
    ASSERT_TRUE(state);
    EXPECT_TRUE(state->system_monitor);
    auto table = app_lib::build_command_table();
    for (const char* name : COMMANDS) EXPECT_TRUE(table->find(name)) << name;
}

}  // namespace
}  // namespace qv::whisper_engine
