/*
 * Checks how a transcription engine is chosen and made ready from a stored configuration, with
 * fakes in place of the configuration source and both engines. Each selection test creates a
 * FakeSlots, wraps it in a registry, and hands that registry and a ScriptedConfig to an
 * EngineSelection. validate_transcription_model_ready may then load a model, and
 * get_or_init_transcription_engine picks the engine from what it finds in the slots, so tests that
 * run both call them in that order. The last tests cover the process-wide channel languages and
 * the wording of errors.
 */
#include "audio/transcription/engine_selection.hpp"

#include <gtest/gtest.h>

#include <deque>

#include "audio/session/registry.hpp"
#include "support/engine_registry.hpp"
#include "transcription_fakes.hpp"

namespace {

using namespace qv::audio::transcription;
using qv::test::ScriptedParakeet;
using Status = LocalModel::Status;

// Gives the same answer on every read and counts the reads, so a test can tell whether the
// configuration was consulted more than once.
class ScriptedConfig : public TranscriptConfigSource {
public:
    explicit ScriptedConfig(TranscriptConfigRead answer) : answer_(std::move(answer)) {}
    TranscriptConfigRead read() override {
        ++reads;
        return answer_;
    }
    int reads = 0;

private:
    TranscriptConfigRead answer_;
};

// Loads succeed here whatever the name: load_model does not look in models, it only records the
// name and makes it current. A model counts as loaded exactly while current has a value, so one
// field carries both states.
class FakeWhisper : public WhisperRecognizer {
public:
    std::optional<std::string> current;
    std::vector<LocalModel> models;
    std::vector<std::string> loads;
    int unloads = 0;
    bool is_model_loaded() override { return current.has_value(); }
    std::optional<std::string> get_current_model() override { return current; }
    qv::expected<std::vector<LocalModel>, std::string> discover_models() override { return models; }
    qv::expected<void, std::string> load_model(const std::string& name) override {
        loads.push_back(name);
        current = name;
        return {};
    }
    bool unload() override {
        ++unloads;
        const bool was = current.has_value();
        current.reset();
        return was;
    }
    qv::expected<WhisperTranscript, std::string> transcribe_audio_with_confidence_and_prompt(
        std::vector<float>, std::optional<std::string>, std::optional<std::string>) override {
        return WhisperTranscript{"", 0, false};
    }
};

// Holds the engines for a test. whisper_ready and parakeet_ready exist from the start, so a test
// can prepare them and read their records later; whisper and parakeet are the slots themselves,
// null until an init call points them at the prepared object.
class FakeSlots {
public:
    std::shared_ptr<FakeWhisper> whisper_ready = std::make_shared<FakeWhisper>();
    std::shared_ptr<ScriptedParakeet> parakeet_ready = std::make_shared<ScriptedParakeet>();
    std::shared_ptr<FakeWhisper> whisper;
    std::shared_ptr<ScriptedParakeet> parakeet;
    std::string parakeet_init_error;

    qv::expected<void, std::string> whisper_init() {
        // A filled slot is kept, so repeated init calls go on using the same engine and its loaded
        // model.
        if (!whisper) whisper = whisper_ready;
        return {};
    }
    std::shared_ptr<WhisperRecognizer> whisper_engine() { return whisper; }
    qv::expected<void, std::string> parakeet_init() {
        // The error is returned before the slot is touched, so a failed creation leaves parakeet
        // null.
        if (!parakeet_init_error.empty()) return qv::unexpected(parakeet_init_error);
        if (!parakeet) parakeet = parakeet_ready;
        return {};
    }
    std::shared_ptr<ParakeetRecognizer> parakeet_engine() { return parakeet; }
};

// progress is a percentage: 40 shows up as "(40%)" in the message for a downloading model.
LocalModel model(std::string name, Status status, bool int8 = false, std::uint8_t progress = 0) {
    LocalModel m;
    m.name = std::move(name);
    m.status = status;
    m.int8 = int8;
    m.progress = progress;
    return m;
}

TranscriptConfigRead config(std::string provider, std::string model_name) {
    return TranscriptConfigRead::of({std::move(provider), std::move(model_name)});
}

TEST(EngineSelection, ParakeetReadinessCases) {
    // fp32 stands first and q8 is the only int8 model, so a load of q8 shows the int8 preference
    // and not just the first available entry.
    const std::vector<LocalModel> catalogue = {model("fp32", Status::Available),
                                               model("q8", Status::Available, true)};
    struct Case {
        const char* what;
        TranscriptConfigRead read;
        std::vector<LocalModel> models;
        std::optional<std::string> loaded;  // model loaded before
        std::string init_error;
        // Empty means that load_model must not be called at all; this is checked only in rows
        // without an error.
        std::optional<std::string> expected_load;
        std::optional<std::string> error;
    };
    // In the second row fp32 is configured but Downloading, so the choice goes to q8, the first
    // available int8 model. In the fourth the int8 model is Corrupted, which leaves fp32 as the
    // first available one. A failed or empty configuration read is no error: both end in the
    // Parakeet auto-selection.
    const Case cases[] = {
        {"configured model available", config("parakeet", "fp32"), catalogue, {}, "", "fp32", {}},
        {"configured model downloading falls back to first int8",
         config("parakeet", "fp32"),
         {model("fp32", Status::Downloading, false, 40), model("q8", Status::Available, true)},
         {},
         "",
         "q8",
         {}},
        {"unknown configured model falls back to first int8",
         config("parakeet", "nope"),
         catalogue,
         {},
         "",
         "q8",
         {}},
        {"no int8 candidate takes the first available",
         TranscriptConfigRead::failure("db locked"),
         {model("q8", Status::Corrupted, true), model("fp32", Status::Available)},
         {},
         "",
         "fp32",
         {}},
        {"nothing read: default provider and auto-selection",
         TranscriptConfigRead::none(),
         catalogue,
         {},
         "",
         "q8",
         {}},
        {"a loaded model is kept", config("parakeet", "fp32"), catalogue, "q8", "", {}, {}},
        {"no available model",
         config("parakeet", "q8"),
         {model("q8", Status::Missing, true)},
         {},
         "",
         {},
         "No Parakeet models are available. Please download a model to enable fast transcription."},
        {"engine creation fails",
         config("parakeet", "q8"),
         catalogue,
         {},
         "Could not find system data directory",
         {},
         "Failed to initialize Parakeet speech recognition: Could not find system data directory"},
        {"unsupported provider",
         config("voxtral", "v"),
         catalogue,
         {},
         "",
         {},
         "Provider 'voxtral' is not supported for local transcription. Please select 'localWhisper' or "
         "'parakeet'."},
    };
    for (const auto& c : cases) {
        // New slots for each row, since recorded loads and the loaded model would otherwise carry
        // over to the next.
        auto slots = std::make_shared<FakeSlots>();
        slots->parakeet_ready->set_models(c.models);
        // ScriptedParakeet starts out loaded, so the state has to be set even for rows with no
        // loaded model; otherwise validation would keep that model and no load would be recorded.
        slots->parakeet_ready->set_loaded(c.loaded.has_value(), c.loaded);
        slots->parakeet_init_error = c.init_error;
        EngineSelection selection{std::make_shared<ScriptedConfig>(c.read), qv::test::registry_over(slots)};
        auto result = validate_transcription_model_ready(selection);
        if (c.error) {
            ASSERT_FALSE(result) << c.what;
            EXPECT_EQ(result.error(), *c.error) << c.what;
            // A refused row ends here; what was loaded is compared only for rows that succeed.
            continue;
        }
        // The streamed error() is evaluated only when the assertion fails, which is the only time
        // the result holds an error.
        ASSERT_TRUE(result) << c.what << ": " << result.error();
        auto loads = slots->parakeet_ready->loads();
        if (c.expected_load)
            EXPECT_EQ(loads, std::vector<std::string>{*c.expected_load}) << c.what;
        else
            EXPECT_TRUE(loads.empty()) << c.what;
    }
}

// The configuration names no model, so q8 in the message must come from the auto-selection. The
// engine's own error text follows it unchanged.
TEST(EngineSelection, ParakeetLoadFailureNamesTheChosenModel) {
    auto slots = std::make_shared<FakeSlots>();
    slots->parakeet_ready->set_models({model("q8", Status::Available, true)});
    // Without this the fake's initial loaded model would satisfy validation and load_model would
    // not run.
    slots->parakeet_ready->set_loaded(false);
    slots->parakeet_ready->set_load_error("Failed to load encoder: bad graph");
    EngineSelection selection{std::make_shared<ScriptedConfig>(TranscriptConfigRead::none()),
                              qv::test::registry_over(slots)};
    auto result = validate_transcription_model_ready(selection);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Failed to load Parakeet model q8: Failed to load encoder: bad graph");
}

// Walks one selection through three states of the Parakeet slot: empty, filled without a model,
// filled with a loaded one. The configuration read fails throughout, and the provider is still
// Parakeet.
TEST(EngineSelection, EngineChoiceForParakeet) {
    auto slots = std::make_shared<FakeSlots>();
    EngineSelection selection{std::make_shared<ScriptedConfig>(TranscriptConfigRead::failure("x")),
                              qv::test::registry_over(slots)};
    auto none = get_or_init_transcription_engine(selection);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "Parakeet engine not initialized. This should not happen after validation.");

    // The slot is filled by hand because the Parakeet choice does not create an engine: with an
    // empty slot it reported an error above. parakeet and parakeet_ready are one object from here
    // on.
    slots->parakeet = slots->parakeet_ready;
    slots->parakeet->set_loaded(false);
    EXPECT_EQ(get_or_init_transcription_engine(selection).error(),
              "Parakeet engine initialized but no model loaded. This should not happen after validation.");

    // Loaded but nameless: the loaded flag is enough for the choice, which does not need a model
    // name.
    slots->parakeet->set_loaded(true, std::nullopt);
    auto engine = get_or_init_transcription_engine(selection);
    ASSERT_TRUE(engine);
    EXPECT_EQ(engine->label(), "Parakeet (direct)");
    EXPECT_EQ(engine->provider_name(), "parakeet");
}

// Runs validation and then the choice on the same slots, because the two treat an unusable
// configured model differently. Validation falls back to an available one, while the choice
// refuses if the configured model is in the catalogue but not available.
TEST(EngineSelection, WhisperReadinessThenChoice) {
    struct Case {
        const char* what;
        TranscriptConfigRead read;
        std::vector<LocalModel> models;
        std::vector<std::string> expected_loads;  // validation's, then the choice's
        std::optional<std::string> choice_error;
        // False in the rows with a choice_error: validation had loaded a fallback there, so the
        // refusing choice must have unloaded it.
        bool loaded_after;
    };
    // Take "huge": it is not in the list and small is Missing, so validation loads base. The
    // choice then finds base loaded instead of huge, searches again and loads base a second time,
    // hence two entries. With an empty model name the loaded small is accepted as it is, so one
    // load is enough.
    const Case cases[] = {
        {"configured and available",
         config("localWhisper", "base"),
         {model("small", Status::Available), model("base", Status::Available)},
         {"base"},
         {},
         true},
        {"empty model: first available, then reused",
         config("localWhisper", ""),
         {model("small", Status::Available), model("base", Status::Available)},
         {"small"},
         {},
         true},
        {"configured downloading: validation falls back, the choice refuses",
         config("localWhisper", "base"),
         {model("small", Status::Available), model("base", Status::Downloading, false, 40)},
         {"small"},
         "Model 'base' is currently downloading (40%). Please wait for it to complete.",
         false},
        {"configured outside the catalogue: loaded again as the fallback",
         config("localWhisper", "huge"),
         {model("small", Status::Missing), model("base", Status::Available)},
         {"base", "base"},
         {},
         true},
        {"configured corrupted",
         config("localWhisper", "small"),
         {model("small", Status::Corrupted), model("base", Status::Available)},
         {"base"},
         "Model 'small' is corrupted. Please delete it and download again from the settings.",
         false},
    };
    for (const auto& c : cases) {
        auto slots = std::make_shared<FakeSlots>();
        slots->whisper_ready->models = c.models;
        EngineSelection selection{std::make_shared<ScriptedConfig>(c.read), qv::test::registry_over(slots)};
        auto ready = validate_transcription_model_ready(selection);
        // Validation succeeds in every row, even where the configured model is downloading or
        // corrupted, since another model is available to load.
        ASSERT_TRUE(ready) << c.what << ": " << ready.error();
        auto engine = get_or_init_transcription_engine(selection);
        if (c.choice_error) {
            ASSERT_FALSE(engine) << c.what;
            EXPECT_EQ(engine.error(), *c.choice_error) << c.what;
        } else {
            ASSERT_TRUE(engine) << c.what << ": " << engine.error();
            EXPECT_EQ(engine->label(), "Whisper (direct)");
        }
        // A single entry means that the choice reused the loaded model or refused without loading
        // anything.
        EXPECT_EQ(slots->whisper_ready->loads, c.expected_loads) << c.what;
        EXPECT_EQ(slots->whisper_ready->is_model_loaded(), c.loaded_after) << c.what;
    }
}

// With nothing available, the choice's message depends on the catalogue: small is listed but
// Missing and is reported as not downloaded, while huge is not listed and is reported as not
// supported.
TEST(EngineSelection, WhisperWithoutAvailableModels) {
    auto slots = std::make_shared<FakeSlots>();
    slots->whisper_ready->models = {model("small", Status::Missing)};
    EngineSelection selection{std::make_shared<ScriptedConfig>(config("localWhisper", "small")),
                              qv::test::registry_over(slots)};
    EXPECT_EQ(validate_transcription_model_ready(selection).error(),
              "No Whisper models are available. Please download a model to enable transcription.");
    EXPECT_EQ(get_or_init_transcription_engine(selection).error(),
              "Model 'small' is not downloaded. Please download it first from the settings.");
    EngineSelection other{std::make_shared<ScriptedConfig>(config("localWhisper", "huge")),
                          qv::test::registry_over(slots)};
    EXPECT_EQ(
        get_or_init_transcription_engine(other).error(),
        "Model 'huge' is not supported and no other models are available. Please download a model from the "
        "settings.");
}

// The engine holds q8 although fp32 is configured, and its model list is empty. Validation
// succeeds all the same, so it accepted the loaded model without needing one from the catalogue,
// and a single read was enough to learn the provider.
TEST(EngineSelection, ALoadedModelSkipsTheSecondReadAndDiscovery) {
    auto slots = std::make_shared<FakeSlots>();
    slots->parakeet_ready->set_loaded(true, "q8");
    // Kept in a variable so that the counter can be read after the temporary selection is gone.
    auto source = std::make_shared<ScriptedConfig>(config("parakeet", "fp32"));
    ASSERT_TRUE(validate_transcription_model_ready({source, qv::test::registry_over(slots)}));
    EXPECT_EQ(source->reads, 1);
}

// The two channels match differently: system also accepts a suffix after a colon, so "system:S2"
// gives en, while mic has to match exactly and "mic:unknown" gives none. Matching is
// case-sensitive, and "systemX" fails for want of the colon.
TEST(ChannelLanguages, LookupByLabel) {
    set_channel_languages(true, "de", "en");
    struct Case {
        const char* label;
        std::optional<std::string> language;
    };
    const Case cases[] = {{"mic", "de"},       {"system", "en"}, {"system:", "en"}, {"system:S2", "en"},
                          {"mic:unknown", {}}, {"MIC", {}},      {"systemX", {}},   {"", {}}};
    for (const auto& c : cases) EXPECT_EQ(language_for_source(c.label), c.language) << c.label;

    // While this is on, mic has no language. The flag is shared by the whole process, so it is put
    // back to false for the checks and tests that follow.
    qv::audio::recording_commands::LISTEN_MODE.store(true);
    EXPECT_EQ(language_for_source("mic"), std::nullopt);
    qv::audio::recording_commands::LISTEN_MODE.store(false);

    // A setting counts only when it is enabled and names both languages; one missing part clears
    // both channels.
    for (auto [enabled, mic, system] : {std::tuple{false, "de", "en"}, {true, "", "en"}, {true, "de", ""}}) {
        // Start from a valid setting each time, so the empty answers come from the call below and
        // not from the previous round.
        set_channel_languages(true, "de", "en");
        set_channel_languages(enabled, mic, system);
        EXPECT_EQ(language_for_source("mic"), std::nullopt);
        EXPECT_EQ(language_for_source("system"), std::nullopt);
    }
}

TEST(TranscriptionErrorText, EveryKindDisplaysItsText) {
    EXPECT_EQ(TranscriptionError::model_not_loaded().display(), "No transcription model is loaded");
    // The actual length comes first and the minimum second.
    EXPECT_EQ(TranscriptionError::audio_too_short(1000, 1600).display(),
              "Audio too short: 1000 samples (minimum 1600)");
    EXPECT_EQ(TranscriptionError::engine_failed("boom").display(), "Transcription engine failed: boom");
    EXPECT_EQ(TranscriptionError::unsupported_language("xx").display(),
              "Language 'xx' is not supported by this provider");
}

}  // namespace
