/*
 * Checks how transcription engines are registered, looked up and run through their descriptors.
 * The first tests work on the registry alone: lookup by id, by saved spelling and for a job,
 * refusal of duplicates, and the text that lists the ids. The last one adds an engine of its own
 * beside the two built-in ones and takes it through the live path (model check, then engine) and
 * the batch path (model load, then a segment). Since the built-in slots are empty there, it can
 * pass only if the id alone decides which engine is used.
 */
#include "audio/transcription/engine_registry.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "audio/import/batch_core.hpp"
#include "audio/transcription/builtin_engines.hpp"
#include "audio/transcription/engine_selection.hpp"

namespace {

using namespace qv::audio::transcription;

// Sets the id and the name and leaves the rest at its defaults, which is enough for tests that
// never run the engine.
EngineDescriptor named(std::string id, std::string name = "Engine") {
    EngineDescriptor d;
    d.id = std::move(id);
    d.name = std::move(name);
    return d;
}

// The two built-in descriptors over empty slots, in the program's order.
EngineRegistry built_ins() {
    EngineRegistry r;
    // The order matters: a job without a known provider gets the first engine, here Whisper.
    r.add(whisper_descriptor({}));
    r.add(parakeet_descriptor({}));
    return r;
}

// The three lookups differ in strictness: find() takes the exact id, find_stored() also an older
// saved spelling, and for_job() falls back to the first engine.
TEST(EngineRegistry, LookupsByIdSavedSpellingAndForAJob) {
    const EngineRegistry r = built_ins();
    struct Case {
        const char* what;
        const EngineDescriptor* found;
        std::optional<std::string> expected_id;  // none: nothing found
    };
    // The table holds pointers into `r`, which is const and outlives it, so they stay valid while
    // the cases are checked.
    const Case cases[] = {
        {"find: exact id", r.find("parakeet"), "parakeet"},
        {"find: ids are case-sensitive", r.find("Parakeet"), std::nullopt},
        {"find: a saved spelling is not an id", r.find("whisper"), std::nullopt},
        {"find: empty", r.find(""), std::nullopt},
        {"find_stored: the id", r.find_stored("localWhisper"), "localWhisper"},
        {"find_stored: the older spelling", r.find_stored("whisper"), "localWhisper"},
        {"find_stored: unknown", r.find_stored("deepgram"), std::nullopt},
        {"for_job: exact id", r.for_job(std::string("parakeet")), "parakeet"},
        {"for_job: no provider takes the first", r.for_job(std::nullopt), "localWhisper"},
        {"for_job: an unknown one takes the first", r.for_job(std::string("Parakeet")), "localWhisper"},
    };
    for (const auto& c : cases) {
        if (!c.expected_id) {
            EXPECT_EQ(c.found, nullptr) << c.what;
            continue;
        }
        ASSERT_NE(c.found, nullptr) << c.what;
        EXPECT_EQ(c.found->id, *c.expected_id) << c.what;
    }
    // With no engine registered there is no first one to fall back to, so the result is null.
    EXPECT_EQ(EngineRegistry().for_job(std::string("parakeet")), nullptr);
}

TEST(EngineRegistry, ASecondEngineOfAnIdIsRefusedAndTheFirstKept) {
    EngineRegistry r;
    EXPECT_TRUE(r.add(named("a", "First")));
    // The refusal is told by the return value alone. The new descriptor is dropped whole, so the
    // name found below is still "First".
    EXPECT_FALSE(r.add(named("a", "Second")));
    EXPECT_TRUE(r.add(named("b")));
    ASSERT_EQ(r.all().size(), 2u);
    EXPECT_EQ(r.find("a")->name, "First");
}

TEST(EngineRegistry, TheRefusalListsTheIdsInRegistrationOrder) {
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{}, ""},
        {{"a"}, "'a'"},
        {{"localWhisper", "parakeet"}, "'localWhisper' or 'parakeet'"},
        {{"a", "b", "c"}, "'a', 'b' or 'c'"},
    };
    // Commas separate all ids but the last, which is joined by "or": two ids give no comma, three
    // give one, and an empty registry gives empty text.
    for (const auto& [ids, expected] : cases) {
        EngineRegistry r;
        for (const auto& id : ids) r.add(named(id));
        EXPECT_EQ(r.quoted_ids(), expected);
    }
}

TEST(EngineRegistry, BuiltInEnginesCapabilitiesSpellingsAndDefaults) {
    const EngineRegistry r = built_ins();
    const auto& whisper = *r.find("localWhisper");
    const auto& parakeet = *r.find("parakeet");
    // Only Whisper takes a language: a re-transcription with language selection refuses Parakeet's
    // saved settings for it, and Parakeet ignores a job's language.
    EXPECT_TRUE(whisper.capabilities.languages);
    EXPECT_FALSE(parakeet.capabilities.languages);
    // stores() answers whether a saved provider name belongs to the engine. Whisper accepts its id
    // and the older spelling, Parakeet its id.
    EXPECT_TRUE(whisper.stores("whisper"));
    EXPECT_TRUE(whisper.stores("localWhisper"));
    EXPECT_FALSE(whisper.stores("parakeet"));
    EXPECT_TRUE(parakeet.stores("parakeet"));
    EXPECT_FALSE(parakeet.stores("whisper"));
    EXPECT_EQ(whisper.batch_default_model, "large-v3-turbo");
    EXPECT_EQ(parakeet.batch_default_model, "parakeet-tdt-0.6b-v3-int8");
    EXPECT_EQ(whisper.name, "Whisper");
    EXPECT_EQ(parakeet.name, "Parakeet");
}

// A local engine of its own, as a third engine's folder would bring it.
class StandIn final : public LocalRecognizer {
public:
    std::string provider() const override { return "stand-in"; }
    std::string label() const override { return "Stand-in (direct)"; }
    bool is_model_loaded() override { return current.has_value(); }
    std::optional<std::string> get_current_model() override { return current; }
    qv::expected<ChunkTranscript, TranscriptionError> transcribe(std::vector<float>, std::uint64_t,
                                                                 const LanguageHint&) override {
        return ChunkTranscript{"words", std::nullopt, false};
    }
    // Takes the model out and tells whether there was one, so a second unload in a row returns
    // false.
    bool unload() override { return std::exchange(current, std::nullopt).has_value(); }
    qv::expected<std::vector<LocalModel>, std::string> find_models() override {
        return std::vector<LocalModel>{};
    }
    qv::expected<void, std::string> load_model(const std::string& name) override {
        // Kept apart from `current`, so a test can see each load that was asked for and not just
        // the last one.
        loads.push_back(name);
        current = name;
        return {};
    }
    // Fails for any input, which lets the test follow the engine's error text through the batch
    // code.
    qv::expected<SegmentTranscript, std::string> transcribe_segment(
        const std::vector<float>&, const std::optional<std::string>&) override {
        return qv::unexpected(std::string("no voice"));
    }

    std::optional<std::string> current;
    std::vector<std::string> loads;
};

// Saved settings that choose the test's own engine with model "m1", the name that has to turn up
// in `loads`.
class FixedConfig final : public TranscriptConfigSource {
public:
    TranscriptConfigRead read() override { return TranscriptConfigRead::of({"stand-in", "m1"}); }
};

TEST(EngineRegistry, AnEngineOfItsOwnIsCheckedHandedOverAndRunByItsIdAlone) {
    auto engine = std::make_shared<StandIn>();
    int inits = 0;
    EngineDescriptor d = named("stand-in", "Stand-in");
    // The slot has two parts: the first prepares the engine, counted here, and the second hands it
    // out. The lambda shares ownership of the engine, so the slot stays usable however long the
    // registry lives.
    d.slot = {[&]() -> qv::expected<void, std::string> {
                  ++inits;
                  return {};
              },
              [engine] { return engine; }};
    d.init_failure = "Stand-in failed: {}";
    // Reads the wanted model from the settings and starts loading it on the engine, which is how
    // "m1" gets into `loads`. The name is returned as the model found ready.
    d.check_model = [engine](TranscriptConfigSource& config) -> qv::expected<std::string, std::string> {
        auto wanted = config.read().config.model;
        (void)engine->begin_load_model(wanted);
        return wanted;
    };
    d.live_engine = [engine](TranscriptConfigSource&) -> qv::expected<TranscriptionEngine, std::string> {
        return TranscriptionEngine(engine);
    };
    // Starts from the built-in engines, so the new one is third and can never be chosen by the
    // fallback to the first.
    auto registry = std::make_shared<EngineRegistry>(built_ins());
    ASSERT_TRUE(registry->add(std::move(d)));

    const EngineSelection selection{std::make_shared<FixedConfig>(), registry};
    ASSERT_TRUE(validate_transcription_model_ready(selection));
    // Exactly one preparation: validating has to initialize the chosen engine, and no more than
    // once.
    EXPECT_EQ(inits, 1);
    EXPECT_EQ(engine->loads, std::vector<std::string>{"m1"});
    auto live = get_or_init_transcription_engine(selection);
    ASSERT_TRUE(live) << live.error();
    EXPECT_EQ(live->label(), "Stand-in (direct)");

    // Templates for load failures. The load succeeds here, so none of these texts may appear in
    // the results.
    const qv::audio::import::ModelLoadTexts texts{"test", "discovery: {}",
                                                  "Failed {name} '{wanted}': {error}"};
    auto batch = qv::audio::import::batch_engine(
        registry, std::string("stand-in"),
        [](const EngineDescriptor& e) -> qv::expected<std::string, std::string> { return e.id + "-batch"; },
        texts, false);
    ASSERT_TRUE(batch) << batch.error();
    EXPECT_EQ(batch->descriptor->id, "stand-in");
    EXPECT_EQ(engine->current, "stand-in-batch");
    auto segment = qv::audio::import::transcribe_segment(*batch, {0.0f}, std::nullopt, 3);
    ASSERT_FALSE(segment);
    // Put together from the descriptor's name, the segment number as passed in, and the engine's
    // own reason.
    EXPECT_EQ(segment.error(), "Stand-in transcription failed on segment 3: no voice");

    // An empty slot is the engine's own message, never a built-in one's.
    engine->current.reset();
    auto registry_without = std::make_shared<EngineRegistry>();
    EngineDescriptor empty = named("stand-in", "Stand-in");
    // The slot can be asked but returns a null engine, which the batch code must report as an
    // error before using it.
    empty.slot.get = [] { return std::shared_ptr<LocalRecognizer>(); };
    registry_without->add(std::move(empty));
    // No provider is named, so the only registered engine is taken as the first, and the message
    // carries its name.
    auto none = qv::audio::import::batch_engine(
        registry_without, std::nullopt,
        [](const EngineDescriptor&) -> qv::expected<std::string, std::string> { return std::string("m"); },
        texts, false);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "Stand-in engine not initialized");
}

}  // namespace
