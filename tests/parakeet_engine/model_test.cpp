/*
 * Checks the model layer from the bottom up: first the plain functions that parse a vocabulary,
 * join tokens, decode greedily and choose thread counts, then whole models run through ONNX
 * Runtime on small synthetic files. The decoding rules are tried with a scripted stepper in place
 * of a network, so a case fixes the logits of its frames exactly; the later tests get similar
 * control by writing token and duration into the audio samples. Tests that alter model files work
 * on a copy in a temporary folder, and the steps of the last test build on one another.
 */
#include "parakeet_engine/model.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>

#include "ml/session_cache.hpp"
#include "parakeet_engine/support/parakeet_fixture.hpp"
#include "support/test_env.hpp"

namespace qv::parakeet_engine {
namespace {

namespace fs = std::filesystem;
using qv::test::script_frames;
using qv::test::TINY_BLANK;

// ---- vocabulary -------------------------------------------------------------------------------

TEST(ParakeetVocabulary, ReadsLinesByTheirRules) {
    // CRLF ends, a leading-space token, a skipped line without id, a bad id, "+7", duplicate ids.
    auto v = parse_vocabulary("\xE2\x96\x81the 0\r\nab 1 extra\r\nnoid\nbad x\n<blk> +3\nlater 1\n");
    ASSERT_TRUE(v);
    // The largest id is 3, written "+3", so the size is 3 + 1 = 4. No line supplies id 2, which
    // stays an empty string, and the last line for id 1 wins with "later".
    EXPECT_EQ(v->vocab_size, 4u);
    ASSERT_TRUE(v->blank_idx);
    EXPECT_EQ(*v->blank_idx, 3);
    EXPECT_EQ(v->tokens, (std::vector<std::string>{" the", "later", "", "<blk>"}));
}

TEST(ParakeetVocabulary, SizesFromTheLargestIdAndFindsTheLastBlank) {
    std::string text;
    for (int i = 0; i < 1024; ++i) text += fmt::format("t{} {}\n", i, i);
    text += "<blk> 1024\n";
    auto v = parse_vocabulary(text);
    ASSERT_TRUE(v);
    // Ids 0 to 1023 are tokens and the blank has 1024, so the size is 1025: the blank counts as
    // part of the vocabulary.
    EXPECT_EQ(v->vocab_size, 1025u);
    EXPECT_EQ(*v->blank_idx, 1024);
}

TEST(ParakeetVocabulary, RefusesAnIdFarBeyondTheFileInsteadOfAllocatingIt) {
    // The id is the largest a 64-bit unsigned number can hold, so adding one to get the size would
    // wrap to 0. The parser has to return an error before it sizes a table from such an id.
    auto v = parse_vocabulary("<blk> 0\nhuge 18446744073709551615\n");
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().message(), "I/O error");
}

// ---- text assembly -----------------------------------------------------------------------------

TEST(ParakeetText, AssemblesTokensIntoText) {
    // A space survives only in front of a word, and one at the very start is dropped. So " ("
    // loses its space, and " it's  fine " ends with a single space in the middle and none at the
    // ends. "  say" loses only the first of its two spaces, because the second stands before a
    // word.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{" Hello", ",", " world", "."}, "Hello, world."},
        {{" say", " (", "a", ")", " now"}, "say(a) now"},
        {{" it", "'", "s", " ", " fine", " "}, "it's fine"},
        {{"  say"}, " say"},
        {{" caf\xC3\xA9", " \xC3\xA9t\xC3\xA9"},
         "caf\xC3\xA9 \xC3\xA9t\xC3\xA9"},  // Unicode letters are words
        {{}, ""},
    };
    for (const auto& [tokens, text] : cases) EXPECT_EQ(assemble_text(tokens), text);
}

// ---- greedy TDT decoding ----------------------------------------------------------------------

// Frame scripts: per frame, the logits the decoder sees (the same on every visit).
struct ScriptedStepper : TdtStepper {
    std::map<std::size_t, std::vector<float>> frames;
    std::vector<std::pair<std::size_t, std::int32_t>> calls;  // (t, previous token)
    // Counts keep_state calls. The decoder must make one for an emitted token and none for a
    // blank, so the count has to equal the number of ids.
    int kept = 0;
    qv::expected<void, ParakeetError> step(std::size_t t, std::int32_t prev,
                                           std::vector<float>& logits) override {
        calls.emplace_back(t, prev);
        // at() throws for a frame without a script, so a decoder that visits a frame it should
        // have skipped fails the test instead of reading made-up logits.
        logits = frames.at(t);
        return {};
    }
    void keep_state() override { ++kept; }
};

// One-hot logits: `token` among `vocab` token logits, `duration` among `durations` duration logits.
std::vector<float> hot(int vocab, int token, int durations = 5, int duration = 1) {
    // Token logits come first and duration logits follow, so duration index d sits at vocab + d.
    // For example, hot(3, 0, 5, 2) has 8 values, with ones at 0 and 5.
    std::vector<float> v(static_cast<std::size_t>(vocab + durations), 0.0f);
    v[static_cast<std::size_t>(token)] = 1.0f;
    // Without duration logits nothing may be written here: the default index vocab + 1 would lie
    // past the end of the vector.
    if (durations > 0) v[static_cast<std::size_t>(vocab + duration)] = 1.0f;
    return v;
}

TEST(ParakeetTdt, FollowsTheTokenAndDurationRules) {
    constexpr int V = 3, BLANK = 2;
    // In a case, ids and at run in parallel, a token and the frame that emitted it, while steps
    // counts every call of the stepper, blanks included.
    struct Case {
        const char* what;
        std::size_t length;
        std::map<std::size_t, std::vector<float>> frames;
        std::vector<std::int32_t> ids;
        std::vector<std::size_t> at;
        std::size_t steps;
    };
    std::vector<float> tie(V + 5, 0.0f);
    tie[0] = tie[1] = 2.0f;          // tokens 0 and 1 tie: the later wins
    tie[V + 2] = tie[V + 3] = 1.0f;  // durations 2 and 3 tie: advance 3
    // Token 1 replaces the NaN at index 0 and then keeps its lead, as the blank's 0 is below its
    // 1.
    std::vector<float> nan_case = hot(V, 1);
    nan_case[0] = std::nanf("");  // a NaN best so far lets the later value win
    // In the first case frame 0 emits token 0 three times, the third moves on despite duration 0,
    // and the blank on frame 1 ends the run: three ids in four steps. In the skipping case
    // duration 2 leads from frame 0 to 2, and duration 4 then runs past length 3, which simply
    // ends decoding. An index of 6 counts as an advance of one, so frame 1 is still visited. The
    // tie advances by 3, from frame 0 straight to 3.
    const std::vector<Case> cases = {
        {"token with duration 0 stays, third token advances one",
         2,
         {{0, hot(V, 0, 5, 0)}, {1, hot(V, BLANK, 5, 0)}},
         {0, 0, 0},
         {0, 0, 0},
         4},
        {"blank with duration 0 advances one",
         2,
         {{0, hot(V, BLANK, 5, 0)}, {1, hot(V, 1, 5, 1)}},
         {1},
         {1},
         2},
        {"duration 2 skips a frame", 3, {{0, hot(V, 0, 5, 2)}, {2, hot(V, 1, 5, 4)}}, {0, 1}, {0, 2}, 2},
        {"duration index above 4 advances one",
         2,
         {{0, hot(V, 0, 7, 6)}, {1, hot(V, BLANK, 7, 6)}},
         {0},
         {0},
         2},
        {"one duration logit means duration index 0", 1, {{0, hot(V, BLANK, 1, 0)}}, {}, {}, 1},
        {"ties go to the higher index", 4, {{0, tie}, {3, hot(V, BLANK)}}, {1}, {0}, 2},
        {"NaN comparisons let the later value win", 1, {{0, nan_case}}, {1}, {0}, 1},
        {"no duration logits: advance on blank",
         2,
         {{0, hot(V, BLANK, 0)}, {1, hot(V, BLANK, 0)}},
         {},
         {},
         2},
        {"no duration logits: advance after the third token",
         2,
         {{0, hot(V, 1, 0)}, {1, hot(V, BLANK, 0)}},
         {1, 1, 1},
         {0, 0, 0},
         4},
        {"encoded length 0 runs nothing", 0, {}, {}, {}, 0},
    };
    for (const auto& c : cases) {
        ScriptedStepper s;
        s.frames = c.frames;
        auto r = tdt_decode(c.length, V, BLANK, s);
        ASSERT_TRUE(r) << c.what;
        EXPECT_EQ(r->ids, c.ids) << c.what;
        EXPECT_EQ(r->frames, c.at) << c.what;
        EXPECT_EQ(s.calls.size(), c.steps) << c.what;
        EXPECT_EQ(s.kept, static_cast<int>(c.ids.size())) << c.what << ": state kept only after tokens";
    }
}

TEST(ParakeetTdt, FeedsTheLastEmittedTokenOrBlankBack) {
    constexpr int V = 3, BLANK = 2;
    ScriptedStepper s;
    // Decoding starts with the blank as previous token, and frame 0 emits nothing, so frame 1 sees
    // the blank too. Frame 1 emits 0 and frame 2 emits 1, which are what frames 2 and 3 are given.
    s.frames = {{0, hot(V, BLANK)}, {1, hot(V, 0)}, {2, hot(V, 1)}, {3, hot(V, BLANK)}};
    ASSERT_TRUE(tdt_decode(4, V, BLANK, s));
    EXPECT_EQ(s.calls,
              (std::vector<std::pair<std::size_t, std::int32_t>>{{0, BLANK}, {1, BLANK}, {2, 0}, {3, 1}}));
}

TEST(ParakeetTdt, TimestampsAreFrameIndicesTimesEightyMilliseconds) {
    // Id 42 has no entry among the two tokens, so it adds no token and no text, but its time
    // stays: four timestamps stand against three tokens. Code that pairs the two lists by index
    // must allow for that.
    auto r = make_result(TdtDecoded{{0, 1, 0, 42}, {1, 25, 125, 126}}, {" a", "b"});
    EXPECT_EQ(r.timestamps, (std::vector<float>{0.08f, 2.0f, 10.0f, 126 * 0.08f}));
    EXPECT_EQ(r.tokens, (std::vector<std::string>{" a", "b", " a"}));  // id 42 lies outside the vocabulary
    EXPECT_EQ(r.text, "ab a");
}

// A process held to fewer processors than the machine has sizes the sessions' pools by what it may
// use; on the whole machine the runtime's own sizes stand.
TEST(ParakeetSessionThreads, FollowTheUsableProcessorsOnlyWhenThoseAreFewer) {
    // Seven of eight is the edge: one processor fewer is enough to set explicit sizes, while an
    // equal count is not. A zero on either side means the count is unknown or unusable and also
    // leaves the runtime's sizes alone.
    const struct {
        unsigned usable, machine;
        std::optional<SessionThreads> expected;
    } cases[] = {
        {2, 16, SessionThreads{2, 1}},
        {1, 8, SessionThreads{1, 1}},
        {7, 8, SessionThreads{7, 1}},
        {8, 8, std::nullopt},
        {16, 8, std::nullopt},  // a machine count that reads low (0 or short)
                                // never shrinks the pools
        {4, 0, std::nullopt},
        {0, 8, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(session_threads(c.usable, c.machine), c.expected) << c.usable << " of " << c.machine;
}

// ---- the ONNX Runtime path over the synthetic models ------------------------------------------

std::unique_ptr<ParakeetModel> load(const fs::path& dir, bool quantized) {
    // An ASSERT cannot be used in a function that returns a value, so a failed build is recorded
    // here and comes back as null; callers have to check the pointer before using it.
    auto m = ParakeetModel::create(dir, quantized);
    EXPECT_TRUE(m) << (m ? "" : m.error().message() + ": " + m.error().detail());
    return m ? std::move(*m) : nullptr;
}

TEST(ParakeetModelOnnx, TranscribesScriptedFramesIntoTextAndTimes) {
    auto model = load(qv::test::tiny_models(), true);
    ASSERT_TRUE(model);
    EXPECT_EQ(model->vocab_size(), 10u);
    EXPECT_EQ(model->blank_idx(), TINY_BLANK);
    auto r = model->transcribe_samples(script_frames({{0, 1}, {1, 1}, {2, 1}, {3, 1}, {TINY_BLANK, 1}}));
    ASSERT_TRUE(r) << r.error().detail();
    EXPECT_EQ(r->text, "Hello, world.");
    EXPECT_EQ(r->tokens, (std::vector<std::string>{" Hello", ",", " world", "."}));

    // Blanks of duration 1 walk the decoder through all 126 frames, so tokens placed at 1, 25 and
    // 125 are reached and come out at 0.08, 2.0 and 10.0 s. The "a" token has no leading space and
    // therefore joins the word before it.
    std::vector<std::pair<float, float>> frames(126, {TINY_BLANK, 1});
    frames[1] = {4, 1};
    frames[25] = {6, 1};
    frames[125] = {8, 1};
    r = model->transcribe_samples(script_frames(frames));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->timestamps, (std::vector<float>{0.08f, 2.0f, 10.0f}));
    EXPECT_EQ(r->text, "saya now");
}

TEST(ParakeetModelOnnx, StaysOnAFrameForDurationZeroAndHandlesEmptyAudio) {
    auto model = load(qv::test::tiny_models(), true);
    ASSERT_TRUE(model);
    // Token 6 with duration 0 is emitted until the limit of three on one frame moves the decoder
    // on, so all three share the time 0.
    auto r = model->transcribe_samples(script_frames({{6, 0}, {TINY_BLANK, 0}}));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->tokens, (std::vector<std::string>{"a", "a", "a"}));
    EXPECT_EQ(r->timestamps, (std::vector<float>{0.0f, 0.0f, 0.0f}));

    // Audio without a single sample is a success with an empty result, the same as audio in which
    // only blanks are recognised.
    for (auto samples : {std::vector<float>{}, script_frames({{TINY_BLANK, 1}, {TINY_BLANK, 1}})}) {
        r = model->transcribe_samples(samples);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->text, "");
        EXPECT_TRUE(r->timestamps.empty());
    }
}

// Live segments of any length reach the engine, down to the pipeline's shortest (800 samples, 50 ms):
// a length that is no whole number of 10 ms hops, or of the encoder's subsampling, is recognised like
// any other. Every hop's first sample names " world" and its second advances one frame.
TEST(ParakeetModelOnnx, RecognisesSegmentsOfAnyLengthDownToTheShortest) {
    for (int subsample : {1, 8}) {
        const fs::path dir = qv::test::make_temp_dir("model");
        qv::test::generate_models(
            dir, {"--mel", "2", "--hop", "160", "--subsample", std::to_string(subsample), "--vocab-size", "4",
                  "--token=2=\u2581world"});
        auto model = load(dir, false);
        ASSERT_TRUE(model);
        for (std::size_t n : {800u, 802u, 1000u, 1599u, 16037u}) {
            SCOPED_TRACE(fmt::format("{} samples, subsampling {}", n, subsample));
            std::vector<float> samples(n, 0.0f);
            const std::size_t step = 160u * static_cast<std::size_t>(subsample);
            std::size_t frames = 0;
            // A frame is counted only if both its samples fit. With 802 samples and subsampling 1
            // the starts run from 0 to 800, which makes 6 frames, the last one just two samples
            // long; with subsampling 8 the step is 1280 and only the frame at 0 remains. The model
            // must recognise that short tail as well.
            for (std::size_t at = 0; at + 1 < n; at += step, ++frames) {
                samples[at] = 2.0f;
                samples[at + 1] = 1.0f;
            }
            auto r = model->transcribe_samples(samples);
            ASSERT_TRUE(r) << r.error().message() << ": " << r.error().detail();
            EXPECT_EQ(r->tokens, std::vector<std::string>(frames, " world"));
        }
    }
}

TEST(ParakeetModelOnnx, WithoutDurationLogitsAdvancesOnBlankAndAfterThreeTokens) {
    // The regular file names: asking for the int8 files falls back to them.
    auto model = load(qv::test::no_duration_models(), true);
    ASSERT_TRUE(model);
    // Tokens 0 and 2 are each emitted three times before the decoder moves on, while the blank
    // between them moves on at once.
    auto r = model->transcribe_samples(script_frames({{0, 0}, {TINY_BLANK, 0}, {2, 0}}));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->text, "Hello Hello Hello world world world");
}

TEST(ParakeetModelOnnx, BuildFailuresReportTheirKind) {
    const fs::path dir = qv::test::make_temp_dir("model");
    qv::test::copy_model(qv::test::tiny_models(), dir);
    // Regular names requested, only int8 files present: the runtime cannot open the file.
    auto m = ParakeetModel::create(dir, false);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().message(), "ORT error");

    // The int8 networks asked for next are present and can be opened, so the vocabulary without a
    // blank is the one thing left to fail.
    qv::test::write_file(dir / "vocab.txt", "a 0\nb 1\n");
    m = ParakeetModel::create(dir, true);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().message(), "I/O error");
    EXPECT_EQ(m.error().detail(), "Missing <blk> token in vocabulary");

    fs::remove(dir / "vocab.txt");
    m = ParakeetModel::create(dir, true);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().kind(), ParakeetError::Kind::Io);
}

// The preparation saves each network once, optimised, beside its file, and a load reopens it from that
// copy (the encoder's with its repacked weights in a weights file of its own, for this processor). A
// load never makes a copy: without one, or over one that no longer matches its source or cannot be
// opened, it opens the model as it is and works; the next preparation makes the copy again.
TEST(ParakeetModelOnnx, ReopensEachNetworkFromItsPreparedCopyAndRemakesAStaleOrDamagedOne) {
    using qv::ml::WeightPacking;
    const fs::path dir = qv::test::make_temp_dir("model");
    qv::test::copy_model(qv::test::tiny_models(), dir);
    const fs::path encoder = dir / "encoder-model.int8.onnx";
    const std::vector<fs::path> graphs = {encoder, dir / "decoder_joint-model.int8.onnx",
                                          dir / "nemo128.onnx"};
    // The path of a copy depends on how its weights are packed, so this has to name the same
    // packing the preparation uses: the encoder keeps its repacked weights with the copy, the
    // other two repack on load.
    auto copy_of = [&](const fs::path& g) {
        return qv::ml::optimized_copy_path(g, g == encoder ? WeightPacking::InCopy : WeightPacking::OnLoad);
    };
    // A copy in the runtime's own format, left by a version that did not keep repacked weights.
    const fs::path old_copy = qv::ml::optimized_copy_path(encoder, WeightPacking::None);
    qv::test::write_file(old_copy, "an earlier copy");
    const auto hello = script_frames({{0, 1}, {1, 1}, {2, 1}, {3, 1}, {TINY_BLANK, 1}});
    // A failed load or transcription is returned as text, so it shows up in the comparison with
    // the expected sentence.
    auto transcribe = [&] {
        auto model = load(dir, true);
        if (!model) return std::string("no model");
        auto r = model->transcribe_samples(hello);
        return r ? r->text : r.error().detail();
    };
    auto key_of = [](const fs::path& graph) {
        return nlohmann::json::parse(qv::test::read_file(qv::ml::optimized_key_path(graph)));
    };
    // The key ties a copy to its source by size and modification time, to the copy itself by size,
    // and to the running ONNX Runtime by its version string. The encoder's key also records the
    // weights file and the processor, since repacked weights fit only the kind they were made for.
    auto expect_key_matches = [&](const char* what) {
        for (const auto& g : graphs) {
            ASSERT_TRUE(fs::exists(copy_of(g))) << what << ": " << g;
            const auto key = key_of(g);
            EXPECT_EQ(key["source_size"], fs::file_size(g)) << what;
            EXPECT_EQ(key["source_mtime_ns"], std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                  fs::last_write_time(g).time_since_epoch())
                                                  .count())
                << what;
            EXPECT_EQ(key["copy_size"], fs::file_size(copy_of(g))) << what;
            EXPECT_EQ(key["runtime_version"], Ort::GetVersionString()) << what;
        }
        const auto key = key_of(encoder);
        ASSERT_TRUE(key.contains("weights_size")) << what;
        EXPECT_EQ(key["weights_size"], fs::file_size(qv::ml::optimized_weights_path(encoder))) << what;
        EXPECT_FALSE(key["processor"].get<std::string>().empty()) << what;
        EXPECT_FALSE(key_of(graphs[1]).contains("weights_size")) << what;
    };

    auto prepare = [&] { return prepare_model_copies(dir, true); };

    // This load has to come before the first preparation: only in a folder without copies can the
    // checks below show that loading writes none.
    EXPECT_EQ(transcribe(), "Hello, world.");
    for (const auto& g : graphs) {
        EXPECT_FALSE(fs::exists(qv::ml::optimized_key_path(g))) << "a load makes no copy: " << g;
        EXPECT_FALSE(fs::exists(copy_of(g))) << "a load makes no copy: " << g;
    }
    EXPECT_FALSE(model_copies_current(dir, true));
    ASSERT_EQ(prepare(), CopyPreparation::Done);
    expect_key_matches("first preparation");
    EXPECT_TRUE(model_copies_current(dir, true));
    EXPECT_FALSE(fs::exists(old_copy)) << "the copy of the earlier kind is removed";
    // Kept to tell reuse from remaking: a second preparation that wrote the file again would
    // change this time.
    const auto copy_written = fs::last_write_time(copy_of(encoder));
    EXPECT_EQ(transcribe(), "Hello, world.");
    ASSERT_EQ(prepare(), CopyPreparation::Done);
    EXPECT_EQ(fs::last_write_time(copy_of(encoder)), copy_written)
        << "a current copy is reused, not made again";
    for (const auto& e : fs::directory_iterator(dir))
        EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos)
            << "nothing half-made is left: " << e.path();
    // The callback answers whether to go on. Although it refuses here, the result is Done, because
    // with current copies there is no work left to interrupt.
    EXPECT_EQ(prepare_model_copies(dir, true, [] { return false; }), CopyPreparation::Done)
        << "nothing to do is not cut short";

    struct Case {
        const char* what;
        std::function<void(const fs::path&)> spoil;
    };
    const std::vector<Case> cases = {
        {"the source changed since",
         [](const fs::path& g) { fs::last_write_time(g, fs::last_write_time(g) + std::chrono::seconds(5)); }},
        {"the copy is damaged at its recorded size",
         [&](const fs::path& g) {
             const auto copy = copy_of(g);
             // The garbage has exactly the size stored in the key, so a size check alone cannot
             // notice the damage.
             qv::test::write_file(copy, std::string(fs::file_size(copy), 'x'));
         }},
        {"the copy is cut short", [&](const fs::path& g) { fs::resize_file(copy_of(g), 16); }},
        {"the weights file is cut short",
         [&](const fs::path& g) {
             // Only the encoder is spoilt in this case. The other two copies stay good, yet the
             // model as a whole must count as not current.
             if (g == encoder) fs::resize_file(qv::ml::optimized_weights_path(g), 16);
         }},
        {"the key is not JSON",
         [](const fs::path& g) { qv::test::write_file(qv::ml::optimized_key_path(g), "{"); }},
    };
    // A case starts from the good copies the previous one left behind, so the preparation and the
    // key check at its end also set up the next. The load comes before the preparation, while the
    // files are still spoilt.
    for (const auto& c : cases) {
        for (const auto& g : graphs) c.spoil(g);
        EXPECT_EQ(transcribe(), "Hello, world.") << c.what << ": the load opens the model as it is";
        EXPECT_FALSE(model_copies_current(dir, true)) << c.what;
        ASSERT_EQ(prepare(), CopyPreparation::Done) << c.what;
        expect_key_matches(c.what);
        EXPECT_EQ(transcribe(), "Hello, world.") << c.what << ": over the copy made again";
    }

    // A preparation told to stop before a network stops there and leaves no copy of it.
    for (const auto& g : graphs) fs::remove(qv::ml::optimized_key_path(g));
    int asked = 0;
    // The first question is answered with true and the encoder is prepared; the second gets false,
    // so the work stops before the next network. The encoder's copy is then current while the
    // model as a whole is not.
    EXPECT_EQ(prepare_model_copies(dir, true, [&] { return ++asked < 2; }), CopyPreparation::Interrupted);
    EXPECT_EQ(asked, 2);
    EXPECT_TRUE(qv::ml::cached_copy_is_current({encoder, {}, WeightPacking::InCopy}));
    EXPECT_FALSE(model_copies_current(dir, true));
}

}  // namespace
}  // namespace qv::parakeet_engine
