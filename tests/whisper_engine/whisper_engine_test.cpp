// The Whisper engine over the scripted backend: catalogue and discovery on sparse files, loading and
// its refusals, the decoding parameters it hands the library, reading and cleaning the result, the
// short-audio notice, and the batch unload through the program's engine lookups.
#include "whisper_engine/whisper_engine.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "audio/engine_lifecycle_lock.hpp"
#include "audio/transcription/engine_selection.hpp"
#include "audio/transcription/transcription_task.hpp"
#include "support/engine_registry.hpp"
#include "support/test_env.hpp"
#include "transcription_fakes.hpp"
#include "whisper_engine/commands.hpp"
#include "whisper_engine/support/scripted_backend.hpp"
#include "whisper_engine/transcription_adapter.hpp"

namespace qv::whisper_engine {
namespace {

namespace fs = std::filesystem;
using qv::audio::devices::HardwareProfile;
using qv::test::ScriptedWhisperBackend;

// Every line, info included, from the first log call of this process on.
const qv::test::TerminalLog& LOG = qv::test::TerminalLog::get();

// Writes `head` at the start of the file and then sets the length to `size`. The added part reads
// as zeros, so a model of hundreds of megabytes can be imitated without writing its content. An
// existing file is replaced, which lets a test reuse one path.
void write_bytes(const fs::path& path, const std::string& head, std::uint64_t size) {
    fs::create_directories(path.parent_path());
    {
        // The inner block closes the stream, which puts the header on disk before the file is
        // resized.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << head;
    }
    fs::resize_file(path, size);
}

// Silence at 16 kHz: 0.5 s gives 8000 samples. The content does not matter, because the scripted
// backend answers the same whatever it is given.
std::vector<float> seconds(double s) { return std::vector<float>(static_cast<std::size_t>(s * 16000), 0.0f); }

// One engine over its own temporary model folder and scripted backend. The backend is shared with
// the engine, so a test can change its answers and read its records while the engine uses it.
struct Scripted {
    fs::path models = qv::test::make_temp_dir("models");
    std::shared_ptr<ScriptedWhisperBackend> backend = std::make_shared<ScriptedWhisperBackend>();
    std::shared_ptr<WhisperEngine> engine;

    explicit Scripted(HardwareProfile hw = HardwareProfile::from_inputs(8, nullptr)) {
        engine = qv::test::scripted_engine(models, backend, hw);
    }
    // Discovers, then loads `name` (a stub file is made for it).
    void load(const std::string& name = "tiny") {
        // The order matters: the stub must exist before discovery runs, and load_model() knows
        // only the models that a discovery has listed. A failed assertion here leaves just this
        // helper, not the test that called it.
        qv::test::make_catalogue_stub(models, name);
        engine->discover_models();
        ASSERT_TRUE(engine->load_model(name));
    }
    // Needs at least one decoding on record. The result is a copy, so it stays valid after later
    // calls, apart from the raw pointers inside its parameters.
    ScriptedWhisperBackend::Decoding last() const { return backend->decodings().back(); }
};

TEST(WhisperDiscovery, ClassifiesFilesBySizeAndHeader) {
    Scripted s;
    auto list = s.engine->discover_models();
    ASSERT_EQ(list.size(), 12u);
    for (std::size_t i = 0; i < list.size(); ++i) {
        // The list follows the catalogue's order even when no file exists, which is why other
        // tests can pick a model by its index.
        EXPECT_EQ(list[i].name, whisper_catalogue()[i].name);
        EXPECT_EQ(list[i].status, ModelStatus::missing()) << list[i].name;
    }
    EXPECT_EQ(list[0].to_json().dump(),
              R"({"name":"tiny","path":")" + (s.models / "ggml-tiny.bin").string() +
                  R"(","size_mb":74,"accuracy":"Decent","speed":"Very Fast","status":"Missing",)"
                  R"("description":"Fastest processing, good for real-time use"})");

    // The smallest accepted size is 90 % of the catalogue size, rounded down to whole MiB. For
    // tiny, 74 gives 66 MiB, or 69206016 bytes; for tiny-q5_1, 31 gives 27 MiB, or 28311552 bytes.
    // A file that is large enough but has the wrong header is reported in the same Corrupted form,
    // so its file_size can exceed expected_min_size. The 500000-byte file counts as missing
    // although its header is right.
    struct Case {
        const char* file;
        std::string head;
        std::uint64_t size;
        const char* status_json;
    } cases[] = {
        {"ggml-tiny.bin", "lmgg", 68 * 1'048'576ull, R"("Available")"},
        {"ggml-tiny.bin", "RIFF", 68 * 1'048'576ull,
         R"({"Corrupted":{"file_size":71303168,"expected_min_size":69206016}})"},
        {"ggml-tiny.bin", "lmgg", 500'000, R"("Missing")"},
        // Under 2 MiB counts as too small, whatever the catalogue size.
        {"ggml-tiny-q5_1.bin", "lmgg", 1'572'864,
         R"({"Corrupted":{"file_size":1572864,"expected_min_size":28311552}})"},
        {"ggml-large-v3-turbo.bin", "GGUF", 1394 * 1'048'576ull, R"("Available")"},
        {"ggml-large-v3-turbo.bin", "GGUF", 1393 * 1'048'576ull,
         R"({"Corrupted":{"file_size":1460666368,"expected_min_size":1461714944}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " " + c.head + " " + std::to_string(c.size));
        // Several cases use the same file name, so each gets a fresh folder and its own engine.
        const fs::path dir = qv::test::make_temp_dir("models");
        write_bytes(dir / c.file, c.head, c.size);
        auto engine = qv::test::scripted_engine(dir, s.backend);
        // Counts the matching entries, so the case cannot pass merely because no listed path had
        // the file's name.
        std::size_t checked = 0;
        for (const auto& m : engine->discover_models()) {
            if (m.path.filename() != c.file) continue;
            EXPECT_EQ(m.status.to_json().dump(), c.status_json);
            ++checked;
        }
        EXPECT_EQ(checked, 1u);
    }
    // The log is read by another thread, so its lines are waited for and not looked up at once.
    // These two show that a wrong header and a short file are reported differently, although both
    // statuses are Corrupted.
    EXPECT_TRUE(
        LOG.wait_for("Model file ggml-tiny.bin has correct size but appears corrupted (failed validation)"));
    EXPECT_TRUE(
        LOG.wait_for("Model file ggml-tiny-q5_1.bin exists but is corrupted (1 MB, expected ~31 MB)"));
}

TEST(WhisperDiscovery, ShowsARunningDownloadAsDownloadingUntilItIsUnregistered) {
    Scripted s;
    write_bytes(s.models / "ggml-base.bin", "lmgg", 3 * 1'048'576);  // a partial file looks corrupted
    s.engine->register_active_download("base", std::make_shared<ActiveDownload>());
    // Index 1 is base. The registered download takes precedence over what the file on disk looks
    // like, and a new record stands at 0 percent.
    EXPECT_EQ(s.engine->discover_models()[1].status, ModelStatus::downloading(0));
    EXPECT_EQ(s.engine->load_model("base").error(), "Model base is currently downloading");
    s.engine->unregister_active_download("base");
    // Only the kind is compared, because a corrupted status also carries the file's sizes.
    EXPECT_EQ(s.engine->discover_models()[1].status.kind(), ModelStatus::Kind::Corrupted);
}

TEST(WhisperModelFile, AcceptsTheGgmlFamilyMagicsInEitherByteOrder) {
    const fs::path dir = qv::test::make_temp_dir("files");
    // The last three are the first three with their bytes reversed, as a 32-bit magic appears when
    // written in the other byte order.
    for (const char* magic : {"ggml", "ggmf", "GGUF", "lmgg", "fmgg", "FUGG"}) {
        write_bytes(dir / "m.bin", magic, 16);
        EXPECT_TRUE(WhisperEngine::validate_model_file(dir / "m.bin")) << magic;
    }
    write_bytes(dir / "m.bin", "RIFF", 16);
    EXPECT_EQ(WhisperEngine::validate_model_file(dir / "m.bin").error(),
              R"(Invalid model file: missing GGML/GGUF magic number. Found: "RIFF")");
    // The message has to stay valid, readable text whatever the four bytes are: 0xFF becomes the
    // replacement character, while the quote and the newline are escaped.
    write_bytes(dir / "m.bin", "\xff\"a\n", 16);
    EXPECT_EQ(WhisperEngine::validate_model_file(dir / "m.bin").error(),
              R"(Invalid model file: missing GGML/GGUF magic number. Found: "�\"a\n")");
    // The file opens but is shorter than the four header bytes, so this takes the read failure and
    // not the wrong-magic one. Only the start is compared, as the rest is the reason for the
    // failed read.
    write_bytes(dir / "m.bin", "gg", 2);
    EXPECT_TRUE(WhisperEngine::validate_model_file(dir / "m.bin")
                    .error()
                    .starts_with("Failed to read model file header: "));
    EXPECT_TRUE(WhisperEngine::validate_model_file(dir / "none.bin")
                    .error()
                    .starts_with("Failed to open model file: No such file or directory"));
}

// This test works on process-wide slots and expects them empty: its first check needs a models
// directory that has not been set, and a later one an engine that has not been built.
TEST(WhisperSlots, InitBuildsOneEngineAndTheStandaloneScanNeedsTheFolder) {
    EXPECT_EQ(discover_models_standalone().error(), "Models directory not initialized");
    const fs::path data = qv::test::make_temp_dir("appdata");
    // Takes the application's data folder, not the model folder, and creates the "models" folder
    // inside it.
    set_models_directory(data);
    EXPECT_TRUE(fs::is_directory(data / "models"));
    // The standalone scan checks sizes only: a 1 MiB file of anything counts.
    write_bytes(data / "models" / "ggml-small.bin", "RIFF", 1'048'576);
    auto list = discover_models_standalone();
    ASSERT_TRUE(list);
    // Index 2 is small, the one file written above; index 0 is tiny, which has no file.
    EXPECT_EQ((*list)[2].status, ModelStatus::available());
    EXPECT_EQ((*list)[0].status, ModelStatus::missing());
    EXPECT_TRUE(LOG.wait_for("Found 1 downloaded Whisper models"));

    EXPECT_EQ(whisper_engine(), nullptr);
    ASSERT_TRUE(whisper_init());
    auto first = whisper_engine();
    ASSERT_TRUE(first);
    // A second init succeeds but keeps the existing engine. The pointer comparison below would
    // fail if it built a new one, and with that a loaded model would be lost.
    ASSERT_TRUE(whisper_init());
    EXPECT_EQ(whisper_engine(), first);
    EXPECT_EQ(first->models_dir(), data / "models");
    // It discovers nothing: loading needs a discovery first.
    EXPECT_EQ(first->load_model("small").error(), "Model small not found");
}

TEST(WhisperLoading, RefusesUnknownAndUnusableModelsWithoutTouchingTheLoadedOne) {
    Scripted s;
    qv::test::make_catalogue_stub(s.models, "large-v3-turbo");
    // The file is there and the name is in the catalogue, but no discovery has run, so the engine
    // does not know the model yet.
    EXPECT_EQ(s.engine->load_model("large-v3-turbo").error(), "Model large-v3-turbo not found");
    s.load("tiny");
    // Refused for its header, since RIFF is not a model magic.
    write_bytes(s.models / "ggml-small.bin", "RIFF", 500 * 1'048'576ull);
    s.engine->discover_models();
    // Each refusal has its own text: base is listed without a file, small has an unusable file,
    // and huge is not in the catalogue at all.
    EXPECT_EQ(s.engine->load_model("base").error(), "Model base is not downloaded");
    EXPECT_EQ(s.engine->load_model("small").error(), "Model small is corrupted and cannot be loaded");
    EXPECT_EQ(s.engine->load_model("huge").error(), "Model huge not found");
    EXPECT_EQ(s.engine->get_current_model(), "tiny");
    EXPECT_TRUE(s.engine->is_model_loaded());
    // Only tiny reached the backend, so the refusals are decided from the list before a load is
    // tried and before the loaded model is given up.
    ASSERT_EQ(s.backend->loads().size(), 1u);
    EXPECT_EQ(s.backend->loads()[0].path, (s.models / "ggml-tiny.bin").string());
}

TEST(WhisperLoading, ReloadIsSkippedAndAnotherModelReplacesTheLoadedOne) {
    Scripted s;
    s.load("tiny");
    // Loading the current model again reports success without a second call to the backend, so
    // callers need not check first.
    ASSERT_TRUE(s.engine->load_model("tiny"));
    EXPECT_EQ(s.backend->loads().size(), 1u);
    EXPECT_TRUE(LOG.wait_for("Model tiny is already loaded, skipping reload"));

    qv::test::make_catalogue_stub(s.models, "base");
    s.engine->discover_models();
    // The stub passes discovery's size and header rules, so this failure can only come from the
    // load itself. The engine wraps the library's text and adds the advice to download again.
    s.backend->fail_loads("whisper_model_load: invalid model data (bad magic)");
    EXPECT_EQ(s.engine->load_model("base").error(),
              "Failed to load model base: whisper_model_load: invalid model data (bad magic). The model is "
              "damaged: download it again from the Models settings.");
    EXPECT_TRUE(LOG.wait_for("Unloading current model 'tiny' before loading 'base'"));
    // The old model is unloaded before the new one is tried, so a failed switch leaves no model
    // loaded and does not fall back to tiny.
    EXPECT_FALSE(s.engine->is_model_loaded());
    EXPECT_EQ(s.engine->get_current_model(), std::nullopt);
    EXPECT_EQ(s.backend->live_contexts(), 0u);  // the old model was freed

    // False means there was nothing to unload, which is not an error.
    EXPECT_FALSE(s.engine->unload_model());
    // Listed as corrupted, for its delete and its download, until the file is replaced.
    for (const auto& m : s.engine->discover_models()) {
        if (m.name == "base") {
            // Discovery alone would accept this stub. The status comes from the failed load, which
            // the engine remembers across discoveries.
            EXPECT_EQ(m.status.kind(), ModelStatus::Kind::Corrupted) << m.status.debug();
        }
    }
    // This refusal comes from the remembered status, not the backend: its text is the one for
    // corrupted models, without the library's message.
    EXPECT_EQ(s.engine->load_model("base").error(), "Model base is corrupted and cannot be loaded");
    s.backend->fail_loads(std::nullopt);
    const fs::path base = s.models / "ggml-base.bin";
    // Size and content stay as they were, so the newer modification time is the only sign that the
    // file was replaced. Without it the model would still be refused, even though the backend no
    // longer fails.
    fs::last_write_time(base,
                        fs::last_write_time(base) + std::chrono::seconds(1));  // as a download leaves it
    s.engine->discover_models();
    ASSERT_TRUE(s.engine->load_model("base"));
    EXPECT_EQ(s.engine->get_current_model(), "base");
    EXPECT_TRUE(s.engine->unload_model());
    EXPECT_EQ(s.backend->live_contexts(), 0u);
    // Two models were given up here: tiny when base replaced it, and base by the explicit unload.
    // The log belongs to the whole process, so an exact count also relies on earlier tests not
    // having written this line.
    EXPECT_EQ(LOG.count("📉Whisper model unloaded", 2), 2u);
}

// Whisper as the live engine: the recording start's model check begins the load and returns while it
// runs, the engine meanwhile reports the model it is loading, and the live task holds the speech cut
// during the load and decodes it, oldest first, once the load has ended.
TEST(WhisperLoading, TheStartBeginsTheLoadAndTheLiveTaskHoldsSpeechUntilItEnds) {
    using namespace qv::audio::transcription;
    struct Config : TranscriptConfigSource {
        TranscriptConfigRead read() override { return TranscriptConfigRead::of({"localWhisper", "tiny"}); }
    };
    // Stands in for the program's engine slots: Whisper is always ready, and Parakeet initializes
    // without ever giving an engine.
    struct Slots {
        std::shared_ptr<WhisperRecognizer> whisper;
        qv::expected<void, std::string> whisper_init() { return {}; }
        std::shared_ptr<WhisperRecognizer> whisper_engine() { return whisper; }
        qv::expected<void, std::string> parakeet_init() { return {}; }
        std::shared_ptr<ParakeetRecognizer> parakeet_engine() { return nullptr; }
    };
    Scripted s;
    qv::test::make_catalogue_stub(s.models, "tiny");
    s.backend->set_segments({std::string(" held words")});
    // Must come before the check below, or the load could finish before the test looks at it.
    s.backend->hold_loads();
    auto slots = std::make_shared<Slots>();
    slots->whisper = std::make_shared<WhisperRecognizerAdapter>(s.engine);
    EngineSelection selection{std::make_shared<Config>(), qv::test::registry_over(slots)};

    ASSERT_TRUE(validate_transcription_model_ready(selection));
    auto load = s.engine->latest_load();
    ASSERT_TRUE(load);
    // The outcome stays empty while the load runs. The load is held, so this cannot depend on
    // timing.
    EXPECT_FALSE(load->outcome()) << "the check returned while the model was still loading";
    // The recognizer already counts the model as loaded while it is still loading. The engine
    // choice below therefore accepts it and does not begin a second load.
    EXPECT_TRUE(slots->whisper->is_model_loaded());
    EXPECT_EQ(slots->whisper->get_current_model(), "tiny");
    auto engine = get_or_init_transcription_engine(selection);
    ASSERT_TRUE(engine) << engine.error();

    auto events = std::make_shared<qv::test::EventRecorder>();
    // Unbounded, so the sends below cannot block while the task is holding speech back.
    auto chunks = qv::rt::Channel<qv::audio::AudioChunk>::unbounded();
    reset_speech_detected();
    auto task = TranscriptionTask::start({events, *engine, "rec-whisper", {}, chunks, nullptr, {}});
    // Two one-second chunks that start at 0.0 s and 2.0 s. The start times identify them in the
    // updates at the end.
    for (std::uint64_t i = 0; i < 2; ++i) {
        qv::audio::AudioChunk c;
        c.samples.assign(16000, 0.1f);
        c.sample_rate = 16000;
        c.timestamp = 2.0 * static_cast<double>(i);
        c.chunk_id = i;
        c.speaker_label = "mic";
        chunks.send(std::move(c));
    }
    // Closing the channel tells the task that no more audio will come, so it can finish its queue.
    chunks.close();
    // The event arrives while the load is still held, so reaching the end of the queue does not
    // wait for any decoding.
    ASSERT_TRUE(events->wait_for("transcription-queue-complete", 1));
    EXPECT_TRUE(s.backend->decodings().empty()) << "nothing is decoded before the model has loaded";

    s.backend->release_loads();
    ASSERT_TRUE(task->wait_for(std::chrono::seconds(60)));
    EXPECT_EQ(s.backend->loads().size(), 1u) << "the engine choice reuses the load the check began";
    EXPECT_EQ(s.backend->decodings().size(), 2u);
    auto updates = events->named("transcript-update");
    ASSERT_EQ(updates.size(), 2u);
    // The text is the same for both chunks, so the start times are what prove the order. The
    // leading space of the scripted segment is gone from the update.
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(updates[i].payload["text"], "held words");
        EXPECT_EQ(updates[i].payload["audio_start_time"].get<double>(), 2.0 * static_cast<double>(i));
    }
    EXPECT_TRUE(events->named("transcription-error").empty());
}

TEST(WhisperLoading, TheTierDecidesFlashAttentionAndTheDecodingProfile) {
    struct Case {
        HardwareProfile hw;
        bool flash;
        int beam, threads;
        float temperature;
        const char* loaded;
    };
    // Sets the tier directly, keeping the given core count, so that Medium and Low can be tested
    // whatever tier from_inputs would choose.
    auto tier = [](qv::audio::devices::PerformanceTier t, unsigned cores) {
        HardwareProfile p = HardwareProfile::from_inputs(cores, nullptr);
        p.performance_tier = t;
        return p;
    };
    using qv::audio::devices::PerformanceTier;
    // The thread count follows both the tier and the cores: High gives 6 threads on 8 cores but 4
    // on 4 cores, while Low stays at 2 even on 16. Beam size falls and temperature rises from
    // Ultra down to Low.
    const Case cases[] = {
        {HardwareProfile::from_inputs(8, nullptr), true, 3, 6, 0.2f,
         "Successfully loaded model: tiny with CPU with Flash Attention (Performance "
         "Tier: High, "
         "Beam Size: 3, Threads: Some(6))"},
        {HardwareProfile::from_inputs(8, "16"), true, 5, 8, 0.1f,
         "(Performance Tier: Ultra, Beam Size: 5, Threads: Some(8))"},
        {HardwareProfile::from_inputs(4, "16"), true, 3, 4, 0.2f,
         "(Performance Tier: High, Beam Size: 3, Threads: Some(4))"},
        {tier(PerformanceTier::Medium, 8), false, 2, 4, 0.3f,
         "Successfully loaded model: tiny with CPU (Performance Tier: Medium, Beam Size: "
         "2, "
         "Threads: Some(4))"},
        {tier(PerformanceTier::Low, 16), false, 1, 2, 0.4f,
         "(Performance Tier: Low, Beam Size: 1, Threads: Some(2))"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.loaded);
        // The hardware profile is handed over when the engine is built, so each row needs an
        // engine of its own.
        Scripted s(c.hw);
        s.load("tiny");
        const auto load = s.backend->loads().back();
        // The GPU is requested in every tier, even though only the CPU back end is linked; the
        // tier changes flash attention alone.
        EXPECT_TRUE(load.params.use_gpu);
        EXPECT_EQ(load.params.flash_attn, c.flash);
        EXPECT_EQ(load.params.gpu_device, 0);
        EXPECT_TRUE(LOG.wait_for(c.loaded));
        ASSERT_TRUE(s.engine->transcribe_audio_with_confidence(seconds(1), "en"));
        EXPECT_EQ(s.last().params.beam_search.beam_size, c.beam);
        EXPECT_EQ(s.last().params.n_threads, c.threads);
        EXPECT_FLOAT_EQ(s.last().params.temperature, c.temperature);
    }
    // This build links ggml's CPU back end only, and says so.
    EXPECT_TRUE(
        LOG.wait_for("Whisper acceleration decision: compiled_backend=CPU runtime_detected_gpu=Metal "
                     "use_gpu=true flash_attn=true gpu_device=0"));
    EXPECT_TRUE(LOG.wait_for("flash_attn=false gpu_device=0"));
    EXPECT_TRUE(LOG.wait_for("Linux detected - whisper.cpp back ends: CPU"));
    EXPECT_TRUE(LOG.wait_for("Hardware acceleration support: disabled (CPU only)"));
}

TEST(WhisperDecoding, HandsTheLibraryTheHighTierParameters) {
    Scripted s;
    s.load();
    ASSERT_TRUE(s.engine->transcribe_audio_with_confidence(seconds(2), "en"));
    const auto d = s.last();
    // Refers into `d`, so the copy must outlive it. The pointers in these parameters are no longer
    // valid, which is why language and prompt are read from `d` further down.
    const whisper_full_params& p = d.params;
    EXPECT_EQ(p.strategy, WHISPER_SAMPLING_BEAM_SEARCH);
    EXPECT_EQ(p.beam_search.beam_size, 3);
    EXPECT_FLOAT_EQ(p.beam_search.patience, 1.0f);
    EXPECT_EQ(p.n_threads, 6);
    EXPECT_FLOAT_EQ(p.temperature, 0.2f);
    EXPECT_FLOAT_EQ(p.max_initial_ts, 1.0f);
    EXPECT_FLOAT_EQ(p.temperature_inc, 0.2f);
    EXPECT_FLOAT_EQ(p.entropy_thold, 2.4f);
    EXPECT_FLOAT_EQ(p.logprob_thold, -1.0f);
    EXPECT_FLOAT_EQ(p.no_speech_thold, 0.55f);
    EXPECT_EQ(p.max_len, 200);
    EXPECT_TRUE(p.no_context && p.no_timestamps && p.token_timestamps && p.suppress_nst && p.suppress_blank);
    EXPECT_FALSE(p.single_segment || p.translate || p.print_special || p.print_progress || p.print_realtime ||
                 p.print_timestamps);
    EXPECT_EQ(d.language, "en");
    EXPECT_EQ(d.initial_prompt, std::nullopt);
    // Two seconds at 16 kHz: the samples reach the library without padding or trimming.
    EXPECT_EQ(d.samples, 32000u);
    // Library defaults stay where nothing is said.
    const whisper_full_params defaults = whisper_full_default_params(WHISPER_SAMPLING_BEAM_SEARCH);
    EXPECT_EQ(p.n_max_text_ctx, defaults.n_max_text_ctx);
    EXPECT_FLOAT_EQ(p.length_penalty, defaults.length_penalty);
}

TEST(WhisperDecoding, LanguageOverrideAndPromptFollowTheirRules) {
    Scripted s;
    s.load();
    // "auto" and "auto-translate" send no language, which leaves detection to the library; the
    // second also turns on translation. An override sets the temperature to 0, and an override of
    // "auto" still does so while the language falls back to the first one, "fr".
    struct Case {
        std::optional<std::string> language, override_;
        std::optional<std::string> sent;
        bool translate;
        float temperature;
    } cases[] = {
        {std::nullopt, std::nullopt, std::nullopt, false, 0.2f},
        {"auto", std::nullopt, std::nullopt, false, 0.2f},
        {"auto-translate", std::nullopt, std::nullopt, true, 0.2f},
        {"fr", std::nullopt, "fr", false, 0.2f},
        {"en", "de", "de", false, 0.0f},
        {"fr", "auto", "fr", false, 0.0f},
    };
    // The hint is set outside any engine and stays until it is replaced. It has to be present
    // here, or the rows without an override would have no prompt to show.
    set_vocabulary_hint("Quorvantelix, Mirelkast");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.language.value_or("none") + " / " + c.override_.value_or("none"));
        ASSERT_TRUE(
            s.engine->transcribe_audio_with_confidence_and_prompt(seconds(1), c.language, c.override_));
        EXPECT_EQ(s.last().language, c.sent);
        EXPECT_EQ(s.last().params.translate, c.translate);
        EXPECT_FLOAT_EQ(s.last().params.temperature, c.temperature);
        // An override never carries the vocabulary prompt.
        EXPECT_EQ(s.last().initial_prompt.has_value(), !c.override_.has_value());
    }
    // The plain method applies the same language rule as the one that returns a confidence.
    ASSERT_TRUE(s.engine->transcribe_audio(seconds(1), "auto-translate"));
    EXPECT_TRUE(s.last().params.translate);
    EXPECT_EQ(s.last().language, std::nullopt);

    // 700 bytes with a three-byte character at bytes 599..601: cut before it, to 599 bytes.
    const std::string hint = std::string(599, 'a') + "€" + std::string(98, 'b');
    ASSERT_EQ(hint.size(), 700u);
    set_vocabulary_hint(hint);
    ASSERT_TRUE(s.engine->transcribe_audio_with_confidence(seconds(1), "en"));
    const auto first = s.last();
    EXPECT_EQ(first.initial_prompt, std::string(599, 'a'));
    ASSERT_TRUE(s.engine->transcribe_audio(seconds(1), "en"));
    // Equal addresses show that both methods hand over the same stored text while the hint is
    // unchanged. The address is only compared, never read, because it is valid only during the
    // call.
    EXPECT_EQ(s.last().initial_prompt_address, first.initial_prompt_address);  // the cached copy
    // Nothing but blanks and separators leaves no terms, and then no prompt is sent at all instead
    // of an empty one.
    set_vocabulary_hint("  \n ; ,");
    ASSERT_TRUE(s.engine->transcribe_audio(seconds(1), "en"));
    EXPECT_EQ(s.last().initial_prompt, std::nullopt);
}

TEST(WhisperDecoding, VocabularyHintKeepsFortyTrimmedTerms) {
    Scripted s;
    s.load();
    auto prompt_for = [&](const std::string& text) {
        set_vocabulary_hint(text);
        EXPECT_TRUE(s.engine->transcribe_audio(seconds(1), "en"));
        return s.last().initial_prompt.value_or("<none>");
    };
    // Commas, semicolons and newlines all separate terms. Empty terms are dropped, and the rest
    // are trimmed and joined with a comma and a space.
    EXPECT_EQ(prompt_for(" alpha ,beta;; \ngamma"), "alpha, beta, gamma");
    std::string fifty;
    // The first 40 terms join to 189 bytes, far below the length at which a long prompt is cut, so
    // it is the limit on terms that ends the prompt at t40.
    for (int i = 1; i <= 50; ++i) fifty += fmt::format("t{};", i);
    const std::string p = prompt_for(fifty);
    EXPECT_TRUE(p.starts_with("t1, t2, ")) << p;
    EXPECT_TRUE(p.ends_with(", t40")) << p;
}

TEST(WhisperDecoding, ReadsSegmentsIntoTextAndConfidence) {
    Scripted s;
    // The confidences fit 0.1 plus 0.01 per byte of a segment, at most 1.0, averaged over the
    // segments that could be read. "  Hello " and " there.\n" have 8 bytes each and give 0.18,
    // with the missing segment left out. An empty segment and one of 202 bytes give 0.1 and 1.0,
    // so 0.55. The bytes are counted before trimming and cleaning, so a dropped phrase still has
    // its 0.31.
    struct Case {
        qv::whisper_engine::SegmentTexts segments;
        // Null skips the text comparison for rows that are only about the confidence.
        const char* text;
        float confidence;
    } cases[] = {
        {{std::string(""), std::string(200, 'x') + " y"}, nullptr, 0.55f},
        {{std::string(45, 'x')}, nullptr, 0.55f},
        {{std::string("  Hello "), std::nullopt, std::string(" there.\n")}, "Hello there.", 0.18f},
        {{std::string("\xff ok")}, "\xEF\xBF\xBD ok", 0.16f},  // invalid bytes read as U+FFFD
        {{}, "", 0.0f},
        {{std::nullopt}, "", 0.0f},
        {{std::string(" Thanks for watching!")}, "", 0.31f},
    };
    // Without a model both methods answer the same error and never reach the backend.
    EXPECT_EQ(s.engine->transcribe_audio_with_confidence(seconds(1), "en").error(), NO_MODEL_LOADED);
    EXPECT_EQ(s.engine->transcribe_audio(seconds(1), "en").error(), NO_MODEL_LOADED);
    EXPECT_TRUE(s.backend->decodings().empty());
    s.load();
    for (const auto& c : cases) {
        s.backend->set_segments(c.segments);
        auto r = s.engine->transcribe_audio_with_confidence(seconds(1), "en");
        ASSERT_TRUE(r);
        if (c.text) {
            EXPECT_EQ(r->text, c.text);
        }
        EXPECT_NEAR(r->confidence, c.confidence, 1e-5);
        EXPECT_FALSE(r->is_partial);
    }
    // The library's error text is passed on unchanged by both methods.
    s.backend->fail_decodings("failed to encode");
    EXPECT_EQ(s.engine->transcribe_audio_with_confidence(seconds(1), "en").error(), "failed to encode");
    EXPECT_EQ(s.engine->transcribe_audio(seconds(1), "en").error(), "failed to encode");
}

TEST(WhisperCleaning, DropsHallucinationsAndRepetitions) {
    // Some inputs are dropped whole, others only lose their repeats. Repeats are folded by exact
    // spelling, so "no No no NO maybe" stays as it is, yet "yes YES Yes yES" is dropped although
    // its spellings differ. Three "um" in a row empty the text, while two lose just the repeat;
    // the end of "datum" does not count as a third.
    const std::pair<const char*, const char*> cases[] = {
        {"", ""},
        {"Thanks for watching!", ""},
        {"And then APPLAUSE broke out", ""},
        {"...........", ""},
        {"ab ab ab ab", ""},  // 11 bytes of three characters
        {"yes yes", "yes yes"},
        {"hello hello hello world", "hello world"},
        {"I think I think I think so", "I think I think so"},
        {"yes YES Yes yES", ""},
        {"no No no NO maybe", "no No no NO maybe"},
        {"we  will\tmeet   on Monday", "we will meet on Monday"},
        {"a b c a b c d", "a b c d"},
        {"Grüße aus Köln", "Grüße aus Köln"},
        // Sound tags and closing phrases count only as whole words, bracketed or not.
        {"[Applause]", ""},
        {"(LAUGHTER)", ""},
        {"[MUSIC PLAYING] so we start", ""},
        {"Laughter.", ""},
        {"The slaughter of the budget", "The slaughter of the budget"},
        {"Two applauses for the team", "Two applauses for the team"},
        {"Manslaughter charges were dropped", "Manslaughter charges were dropped"},
        {"no thanks for watchingmore", "no thanks for watchingmore"},
        {"Laughterhouse is a club", "Laughterhouse is a club"},
        {"the drum um um um beat", ""},
        {"datum um um upload", "datum um upload"},       // kept, only the repeat goes
        {"Élaughter is a word", "Élaughter is a word"},  // a non-ASCII letter before it is a letter too
    };
    // The cleaning is a static function, so it needs neither an engine nor a model. The input is
    // printed on failure because many rows expect the same empty text.
    for (const auto& [in, out] : cases) EXPECT_EQ(WhisperEngine::clean_repetitive_text(in), out) << in;
}

TEST(WhisperTranscribeAudio, WarnsOnceAboutShortAudioAndNumbersItsCalls) {
    Scripted s;
    s.load();
    const std::string warning =
        "Audio duration is short (0.5s < 1.0s). Consider padding the input audio with "
        "silence. Further short audio warnings will be suppressed.";
    ASSERT_TRUE(s.engine->transcribe_audio(seconds(0.5), "en"));
    ASSERT_TRUE(s.engine->transcribe_audio(seconds(0.5), "en"));
    // 12 s at 16 kHz is 192000 samples. Audio of normal length also re-arms the warning, so the
    // next short call may warn again.
    ASSERT_TRUE(s.engine->transcribe_audio(seconds(12), "en"));  // #3, long: logged at start and end
    EXPECT_TRUE(LOG.wait_for("Audio duration normalized, resuming transcription"));
    // Lines come in order: once the third call's are there, the two short calls' are complete.
    EXPECT_TRUE(LOG.wait_for("Starting transcription #3 of 192000 samples (12.0s duration)"));
    EXPECT_TRUE(LOG.wait_for("Transcription #3 result: 'scripted words'"));
    EXPECT_EQ(LOG.count(warning, 1), 1u);
    EXPECT_EQ(LOG.count("Audio duration is short", 1), 1u);
    ASSERT_TRUE(s.engine->transcribe_audio(seconds(0.5), "en"));  // re-armed
    // The fourth call adds exactly one warning to the first; the second call, right after another
    // short one, added none.
    EXPECT_EQ(LOG.count("Audio duration is short", 2), 2u);

    s.backend->set_segments({std::string(" well well done")});
    // The number 5 shows that short calls are counted too, although they log no start line.
    ASSERT_TRUE(s.engine->transcribe_audio(seconds(2), "en"));  // #5
    EXPECT_TRUE(LOG.wait_for("Cleaned repetitive transcription #5: 'well well done' -> 'well done'"));
    EXPECT_TRUE(LOG.wait_for("Transcription #5 result: 'well done'"));
    // Of the five calls only the 12 s one announces its start. The result of the fifth is already
    // in the log, so a start line from any of them would have been counted.
    EXPECT_EQ(LOG.count("Starting transcription #", 1), 1u);
}

TEST(WhisperDecoding, UnloadWaitsForARunningDecoding) {
    Scripted s;
    s.load();
    // Set before the thread starts, so the decoding is certain to stop inside the backend.
    s.backend->hold_decodings();
    // Begins as an error, so a decoding that never ran cannot pass for a result.
    qv::expected<WhisperTranscript, std::string> decoded = qv::unexpected(std::string("not run"));
    std::thread decoding([&] { decoded = s.engine->transcribe_audio_with_confidence(seconds(1), "en"); });
    // The unload may start only once the decoding is inside the backend; otherwise it could remove
    // the model first and the decoding would fail for lack of one.
    ASSERT_TRUE(s.backend->wait_for_held(1));
    // Atomic because the test polls it while the other thread runs. `had_model` can be a plain
    // bool, as it is read only after the join.
    std::atomic<bool> unloaded{false};
    bool had_model = false;
    std::thread unloading([&] {
        had_model = s.engine->unload_model();
        unloaded = true;
    });
    // While the decoding runs the unload cannot finish (a slow machine can only make this pass).
    for (int i = 0; i < 30 && !unloaded; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(unloaded);
    // The context must stay alive for as long as the library works on it, so the unload may not
    // free it yet.
    EXPECT_EQ(s.backend->live_contexts(), 1u);
    s.backend->release_decodings();
    decoding.join();
    unloading.join();
    ASSERT_TRUE(decoded) << decoded.error();
    // The decoding returns its full result; the waiting unload does not cut it short.
    EXPECT_EQ(decoded->text, "scripted words");
    EXPECT_TRUE(had_model);
    EXPECT_EQ(s.backend->live_contexts(), 0u);
}

TEST(WhisperBatchUnload, FreesTheWhisperModelUnlessARecordingRuns) {
    Scripted s;
    s.load();
    qv::audio::install_batch_engine_lookup(
        [&](const std::string& id) -> std::shared_ptr<qv::audio::transcription::Recognizer> {
            if (id != "localWhisper") return nullptr;
            // A new adapter is made for each lookup, but it wraps the same engine, so an unload
            // through it frees the model this test loaded.
            return std::make_shared<WhisperRecognizerAdapter>(s.engine);
        });
    qv::audio::unload_engine_after_batch("parakeet");  // Parakeet: no engine found, nothing happens
    EXPECT_TRUE(s.engine->is_model_loaded());

    // A process-wide flag. It has to be cleared again before the last unload below, which would
    // otherwise be skipped as well.
    qv::audio::IS_RECORDING = true;
    qv::audio::unload_engine_after_batch("localWhisper");
    qv::audio::IS_RECORDING = false;
    EXPECT_TRUE(s.engine->is_model_loaded());
    EXPECT_TRUE(LOG.wait_for("Skipping model unload after batch: recording in progress"));

    // The same call as before, now with no recording running, frees the model.
    qv::audio::unload_engine_after_batch("localWhisper");
    EXPECT_FALSE(s.engine->is_model_loaded());
    EXPECT_EQ(s.engine->get_current_model(), std::nullopt);
    // The lock was released: a batch job can take it again.
    EXPECT_TRUE(qv::audio::try_acquire_batch_engine_lock());
}

}  // namespace
}  // namespace qv::whisper_engine
