#include "parakeet_engine/parakeet_engine.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <regex>

#include "ml/session_cache.hpp"
#include "parakeet_engine/support/parakeet_fixture.hpp"
#include "support/test_env.hpp"

namespace qv::parakeet_engine {
namespace {

namespace fs = std::filesystem;
using qv::test::script_frames;
using qv::test::TINY_BLANK;

std::shared_ptr<ParakeetEngine> engine_over(const fs::path& models,
                                            std::vector<ParakeetModelSpec> catalogue = {}) {
    ParakeetEngine::Options options;
    if (!catalogue.empty()) options.catalogue = std::move(catalogue);
    auto e = ParakeetEngine::new_with_models_dir(models, std::move(options));
    EXPECT_TRUE(e);
    return e ? *e : nullptr;
}

void fill_real_sizes(const fs::path& folder, const ParakeetModelSpec& spec) {
    for (const auto& f : spec.files) qv::test::make_sparse_file(folder / f.name, f.size);
}

TEST(ParakeetCatalogue, HoldsTheTwoModelsWithExactSizes) {
    ::unsetenv("HF_ENDPOINT");  // the shipped addresses, not the tests' closed mirror
    const auto specs = parakeet_model_specs();
    ASSERT_EQ(specs.size(), 2u);
    EXPECT_EQ(specs[0].name, "parakeet-tdt-0.6b-v3-int8");
    EXPECT_EQ(specs[1].name, "parakeet-tdt-0.6b-v2-int8");
    const char* repositories[] = {"parakeet-tdt-0.6b-v3-onnx", "parakeet-tdt-0.6b-v2-onnx"};
    const std::regex location(R"(https://huggingface\.co/istupakov/([^/]+)/resolve/[0-9a-f]{40})");
    for (std::size_t i = 0; i < specs.size(); ++i) {
        const auto& s = specs[i];
        std::uint64_t sum = 0;
        for (const auto& f : s.files) sum += f.size;
        EXPECT_EQ(s.size_mb, sum / 1'000'000) << s.name;
        std::smatch m;
        ASSERT_TRUE(std::regex_match(s.base_url, m, location)) << s.base_url;
        EXPECT_EQ(m[1].str(), repositories[i]);
        // Forty zeros would pass the pattern yet name no revision that exists.
        EXPECT_EQ(s.base_url.find(std::string(40, '0')), std::string::npos) << s.base_url;
    }
    EXPECT_NE(specs[0].base_url.substr(specs[0].base_url.size() - 40),
              specs[1].base_url.substr(specs[1].base_url.size() - 40));
    ::setenv("HF_ENDPOINT", "http://127.0.0.1:9//", 1);
    EXPECT_TRUE(parakeet_model_specs()[0].base_url.starts_with("http://127.0.0.1:9/"));
    EXPECT_EQ(parakeet_model_specs()[0].base_url.find("9//"), std::string::npos);
    ::unsetenv("HF_ENDPOINT");
}

TEST(ParakeetDiscovery, ClassifiesFoldersByExactSizes) {
    qv::test::log_text();  // file-mode logging, so warnings can be read back
    const fs::path models = qv::test::make_temp_dir("models");
    auto engine = engine_over(models);
    ASSERT_TRUE(engine);
    EXPECT_EQ(engine->models_dir(), models / "parakeet");
    EXPECT_TRUE(fs::is_directory(models / "parakeet"));

    auto list = engine->discover_models();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(
        list[0].to_json().dump(),
        R"({"name":"parakeet-tdt-0.6b-v3-int8","path":")" + (models / "parakeet" / list[0].name).string() +
            R"j(","size_mb":670,"quantization":"Int8","speed":"Ultra Fast (v3)","description":"Real time on M4 Max, latest version with int8 quantization","status":"Missing","preparing":false})j");
    EXPECT_EQ(list[1].status, ModelStatus::missing());

    const auto specs = parakeet_model_specs();
    const fs::path v3 = models / "parakeet" / specs[0].name;
    fill_real_sizes(v3, specs[0]);
    fs::create_directories(models / "parakeet" / specs[1].name);  // exists, empty
    qv::test::write_file(v3 / "notes.txt", "other files are ignored");
    list = engine->discover_models();
    EXPECT_EQ(list[0].status, ModelStatus::available());
    EXPECT_EQ(list[1].status.to_json().dump(),
              R"({"Corrupted":{"file_size":0,"expected_min_size":661331448}})");

    qv::test::make_sparse_file(v3 / "vocab.txt", 93940);  // one byte more
    list = engine->discover_models();
    EXPECT_EQ(list[0].status.to_json().dump(),
              R"({"Corrupted":{"file_size":670619707,"expected_min_size":670619706}})");
    EXPECT_EQ(list[0].status.debug(), "Corrupted { file_size: 670619707, expected_min_size: 670619706 }");
    const std::string log = qv::test::log_text();
    EXPECT_NE(
        log.find("Model directory parakeet-tdt-0.6b-v3-int8 appears corrupted: vocab.txt has 93940 bytes, "
                 "expected exactly 93939 bytes"),
        std::string::npos)
        << log;
    // A folder with none of the files is a model not downloaded, not a damaged one.
    EXPECT_EQ(log.find("Model directory parakeet-tdt-0.6b-v2-int8 appears corrupted"), std::string::npos)
        << log;
}

TEST(ParakeetStatus, DebugFormsAndJson) {
    EXPECT_EQ(ModelStatus::downloading(7).debug(), "Downloading { progress: 7 }");
    EXPECT_EQ(ModelStatus::downloading(7).to_json().dump(), R"({"Downloading":{"progress":7}})");
    EXPECT_EQ(ModelStatus::error("bad \"x\"\n").debug(), R"(Error("bad \"x\"\n"))");
    EXPECT_EQ(ModelStatus::error("bad").to_json().dump(), R"({"Error":"bad"})");
}

struct TinyEngine : ::testing::Test {
    fs::path models = qv::test::make_temp_dir("models");
    std::shared_ptr<ParakeetEngine> engine;
    void SetUp() override {
        qv::test::copy_model(qv::test::tiny_models(), models / "parakeet" / "tiny-a");
        qv::test::copy_model(qv::test::tiny_models(), models / "parakeet" / "tiny-b");
        auto spec_a = qv::test::spec_for("tiny-a", qv::test::tiny_models());
        auto spec_b = qv::test::spec_for("tiny-b", qv::test::tiny_models());
        engine = engine_over(models, {spec_a, spec_b});
        ASSERT_TRUE(engine);
    }
};

TEST_F(TinyEngine, LoadsUnloadsAndTranscribes) {
    auto r = engine->load_model("tiny-a");
    ASSERT_FALSE(r);  // nothing discovered yet
    EXPECT_EQ(r.error(), "Model tiny-a not found");
    EXPECT_EQ(engine->transcribe_audio({}).error(), "No Parakeet model loaded. Please load a model first.");
    EXPECT_FALSE(engine->unload_model());

    engine->discover_models();
    ASSERT_TRUE(engine->load_model("tiny-a"));
    EXPECT_TRUE(engine->is_model_loaded());
    EXPECT_EQ(engine->get_current_model(), "tiny-a");
    ASSERT_TRUE(engine->load_model("tiny-a"));  // already loaded: no reload
    auto text = engine->transcribe_audio(script_frames({{0, 1}, {1, 1}, {2, 1}, {3, 1}, {TINY_BLANK, 1}}));
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text, "Hello, world.");

    // Loading another model unloads the first even when the second then fails.
    fs::remove(models / "parakeet" / "tiny-b" / "vocab.txt");
    qv::test::write_file(models / "parakeet" / "tiny-b" / "vocab.txt",
                         std::string(qv::test::read_file(qv::test::tiny_models() / "vocab.txt").size(), 'x'));
    r = engine->load_model("tiny-b");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Failed to load Parakeet model tiny-b: I/O error");
    EXPECT_FALSE(engine->is_model_loaded());
    EXPECT_EQ(engine->get_current_model(), std::nullopt);
    EXPECT_FALSE(engine->unload_model());
}

// At launch (and after a download) the engine prepares every downloaded model that lacks its
// optimised copies, and only those: a damaged model is left to its card's delete and re-download.
TEST_F(TinyEngine, ALaunchPreparesTheModelsFoundWithoutTheirCopies) {
    const fs::path a = models / "parakeet" / "tiny-a", b = models / "parakeet" / "tiny-b";
    // tiny-a already has its copies; tiny-b arrived without them.
    ASSERT_EQ(prepare_model_copies(a, true), CopyPreparation::Done);
    const auto made = fs::last_write_time(qv::ml::optimized_key_path(a / "encoder-model.int8.onnx"));
    EXPECT_FALSE(model_copies_current(b, true));
    engine->discover_models();
    engine->prepare_copies_later();
    ASSERT_TRUE(engine->wait_for_preparation(std::chrono::seconds(120)));
    EXPECT_TRUE(model_copies_current(b, true));
    EXPECT_EQ(fs::last_write_time(qv::ml::optimized_key_path(a / "encoder-model.int8.onnx")), made)
        << "a current copy is left as it is";
    EXPECT_FALSE(engine->preparing_model());
}

// A model deleted while its optimised copies are being made: the preparation lets go of it before
// its folder goes (its copies would be written into a folder being removed), and does not come back
// to it.
TEST(ParakeetPreparation, ADeleteWaitsForThePreparationOfItsModelToLetGo) {
    const fs::path models = qv::test::make_temp_dir("models");
    qv::test::copy_model(qv::test::tiny_models(), models / "parakeet" / "tiny-a");
    std::promise<void> started, release;
    auto released = release.get_future().share();
    std::atomic<int> calls{0};
    ParakeetEngine::Options options;
    options.catalogue = {qv::test::spec_for("tiny-a", qv::test::tiny_models())};
    options.before_preparing = [&](const std::string&) {
        if (calls++ == 0) {
            started.set_value();
            released.wait();
        }
    };
    auto made = ParakeetEngine::new_with_models_dir(models, std::move(options));
    ASSERT_TRUE(made);
    auto engine = *made;
    engine->discover_models();
    engine->prepare_copies_later();
    started.get_future().wait();
    ASSERT_EQ(engine->preparing_model(), "tiny-a");

    auto deleted = std::async(std::launch::async, [&] { return engine->delete_model("tiny-a"); });
    EXPECT_EQ(deleted.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout)
        << "the delete went ahead while the preparation still held the model";
    release.set_value();
    const auto d = deleted.get();
    ASSERT_TRUE(d) << d.error();
    ASSERT_TRUE(engine->wait_for_preparation(std::chrono::seconds(120)));
    EXPECT_FALSE(fs::exists(models / "parakeet" / "tiny-a"));
    EXPECT_FALSE(engine->preparing_model());
    EXPECT_EQ(calls.load(), 1) << "the preparation came back to a deleted model";
}

TEST_F(TinyEngine, RefusesModelsThatAreNotAvailable) {
    fs::remove(models / "parakeet" / "tiny-b" / "nemo128.onnx");
    fs::remove_all(models / "parakeet" / "tiny-a");
    engine->discover_models();
    EXPECT_EQ(engine->load_model("tiny-a").error(), "Parakeet model tiny-a is not downloaded");
    EXPECT_EQ(engine->load_model("tiny-b").error(),
              "Parakeet model tiny-b is corrupted and cannot be loaded");
    auto d = engine->delete_model("tiny-a");
    EXPECT_EQ(d.error(),
              "Can only delete corrupted or available Parakeet models. Model 'tiny-a' has status: Missing");
}

// A model file of the right size whose bytes are no model: the load says the model is damaged, the
// listing says so from then on (the card offers its delete and its download), and a download fetches
// that file again instead of keeping it for its size.
TEST_F(TinyEngine, AModelFileOfTheRightSizeFullOfGarbageIsListedAsDamaged) {
    const fs::path folder = models / "parakeet" / "tiny-b";
    const std::string decoder = "decoder_joint-model.int8.onnx";
    std::string garbage(fs::file_size(folder / decoder), '\0');
    for (std::size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<char>((i * 2654435761u) >> 13);
    qv::test::write_file(folder / decoder, garbage);
    const std::string damaged =
        "Parakeet model tiny-b is damaged and cannot be loaded. Download it again from the Models settings.";

    auto find = [&](const std::string& name) {
        for (const auto& m : engine->discover_models())
            if (m.name == name) return m.status;
        return ModelStatus::missing();
    };
    EXPECT_EQ(find("tiny-b"), ModelStatus::available());  // its sizes are right
    auto r = engine->load_model("tiny-b");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), damaged);
    EXPECT_FALSE(engine->is_model_loaded());
    const auto listed = find("tiny-b");
    EXPECT_EQ(listed.kind(), ModelStatus::Kind::Corrupted) << listed.debug();
    EXPECT_EQ(engine->load_model("tiny-b").error(), damaged);
    EXPECT_TRUE(engine->load_model("tiny-a")) << "a sound model beside it loads";

    // The download takes the damaged file away first (this one then fails: its host is closed).
    EXPECT_FALSE(engine->download_model_detailed("tiny-b", {}));
    EXPECT_FALSE(fs::exists(folder / decoder));
    EXPECT_TRUE(fs::exists(folder / "encoder-model.int8.onnx")) << "the sound files are kept";
    // A sound copy in its place is available again.
    fs::copy_file(qv::test::tiny_models() / decoder, folder / decoder);
    EXPECT_EQ(find("tiny-b"), ModelStatus::available());
    EXPECT_TRUE(engine->load_model("tiny-b"));
}

TEST_F(TinyEngine, DeletesAvailableAndCorruptedModels) {
    EXPECT_EQ(engine->delete_model("tiny-a").error(), "Parakeet model 'tiny-a' not found");
    engine->discover_models();
    ASSERT_TRUE(engine->load_model("tiny-a"));
    auto d = engine->delete_model("tiny-a");
    ASSERT_TRUE(d) << d.error();
    EXPECT_EQ(*d, "Successfully deleted Parakeet model 'tiny-a'");
    EXPECT_FALSE(fs::exists(models / "parakeet" / "tiny-a"));
    EXPECT_FALSE(engine->is_model_loaded());  // the loaded model went with its files

    // Available at discovery, folder gone since: succeeds and marks it Missing.
    fs::remove_all(models / "parakeet" / "tiny-b");
    ASSERT_TRUE(engine->delete_model("tiny-b"));
    EXPECT_EQ(engine->load_model("tiny-b").error(), "Parakeet model tiny-b is not downloaded");
}

}  // namespace
}  // namespace qv::parakeet_engine
