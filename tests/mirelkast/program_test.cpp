// The built helper over its real standard streams, with the generated tone models in its cache.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>

#include "fakes/model_hosting_server.hpp"
#include "fixture.hpp"
#include "support/onnx_telemetry.hpp"
#include "support/test_env.hpp"

namespace mirelkast::test {
namespace {

using nlohmann::ordered_json;

// Starts the helper with chosen arguments, input bytes and environment entries, then judges the
// run by its exit code, standard output and standard error. Runs that need inference install the
// generated tone models first, while the two that expect failure leave them out. Standard output
// is read as JSON lines: progress and speaker segments may mix, and voiceprint profiles must come
// after them. Input is made from silence or tones of known length, so the expected times and
// speaker numbers follow from how the audio was put together.
struct BadLine {
    std::vector<std::string> args;
    std::string message;
};

TEST(MirelkastProgram, BadCommandLinesFailBeforeAnyModelLoad) {
    // No models are installed: a run that got as far as loading would fail differently.
    const BadLine cases[] = {
        {{"--threshold"}, "missing value for --threshold"},
        {{"--foo", "1"}, "unknown flag --foo"},
        {{"--sample-rate", "16000", "--foo"}, "missing value for --foo"},
        {{"--sample-rate", "0"}, "invalid timing options"},
        {{"--overlap-seconds", "-1"}, "invalid timing options"},
        {{"--chunk-seconds", "nan"}, "invalid timing options"},
        {{"--chunk-seconds", "0.2"}, "chunk length must be at least 0.5 seconds"},
        {{"--threshold", "nan"}, "threshold must be a cosine distance between 0 and 1"},
        {{"--threshold", "1"}, "threshold must be a cosine distance between 0 and 1"},
        {{"--threshold", "0"}, "threshold must be a cosine distance between 0 and 1"},
    };
    // A trailing --foo reports a missing value, while --foo 1 reports an unknown flag, so the
    // check for a value comes before the check of the name.
    for (const auto& c : cases) {
        const RunResult r = runHelper(c.args, "");
        EXPECT_NE(r.exitCode, 0) << c.message;
        EXPECT_EQ(r.out, "") << c.message;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        // This log text marks the start of the model check. Its absence shows that the arguments
        // were refused first.
        EXPECT_EQ(r.err.find("Checking for diarizer models"), std::string::npos);
    }
}

TEST(MirelkastProgram, MissingModelsEndTheRunWithoutOutput) {
    // The host where the models would come from has none of them.
    qv::fakes::ModelHostingServer host;
    // REGISTRY_URL sends the helper's downloads to the empty fake host, so the test needs no
    // outside network.
    const RunResult r = runHelper({}, toBytes(silence(1)), {"REGISTRY_URL=" + host.base_url()});
    EXPECT_NE(r.exitCode, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("[WARN] [Brenovaxis.DownloadUtils] First load failed:"), std::string::npos) << r.err;
}

TEST(MirelkastProgram, EmptyAndSilentInputWriteOnlyProgress) {
    installTestModels();
    const RunResult empty = runHelper({}, "");
    EXPECT_EQ(empty.exitCode, 0) << empty.err;
    // Even with no samples the run ends with one progress line, so a reader gets a closing
    // position.
    EXPECT_EQ(empty.out, "{\"finalized_through\":0}\n");

    const RunResult quiet = runHelper({}, toBytes(silence(10)));
    EXPECT_EQ(quiet.exitCode, 0) << quiet.err;
    // Ten seconds give steps at 5 and 10, then a closing line at the end of input that repeats 10.
    EXPECT_EQ(quiet.out,
              "{\"finalized_through\":5}\n{\"finalized_through\":10}\n{\"finalized_through\":10}\n");

    // Five bytes: one sample, the fifth byte dropped, one padded window at the end.
    const RunResult five = runHelper({}, std::string(5, '\0'));
    // One sample at the default rate is 1 / 16000 = 6.25e-05 seconds. The padding of the window is
    // not counted as progress.
    EXPECT_EQ(five.out, "{\"finalized_through\":6.25e-05}\n{\"finalized_through\":6.25e-05}\n");

    // A non-default rate and a one-sample hop (overlap beyond the chunk) still give whole windows.
    const RunResult hop = runHelper({"--sample-rate", "2", "--chunk-seconds", "1", "--overlap-seconds", "5"},
                                    toBytes(silence(3, 2)));
    EXPECT_EQ(hop.exitCode, 0) << hop.err;
    // At 2 samples a second the chunk is 2 samples and the overlap 10, so the hop is held at 1
    // sample, or 0.5 s. Three seconds are 6 samples: six steps from 0.5 to 3, then the closing 3.
    EXPECT_EQ(hop.out,
              "{\"finalized_through\":0.5}\n{\"finalized_through\":1}\n{\"finalized_through\":1.5}\n"
              "{\"finalized_through\":2}\n{\"finalized_through\":2.5}\n{\"finalized_through\":3}\n"
              "{\"finalized_through\":3}\n");
}

// Checks key order at all depths by recursion. It needs ordered_json, which keeps the order of the
// text; plain nlohmann::json would sort the keys itself and hide a mistake. Scalars and empty
// containers pass.
bool keysSorted(const ordered_json& value) {
    if (value.is_object()) {
        std::string previous;
        for (auto it = value.begin(); it != value.end(); ++it) {
            // The first key has nothing before it to compare with. The comparison is strict, so an
            // equal neighbour fails too.
            if (it != value.begin() && !(previous < it.key())) return false;
            previous = it.key();
            if (!keysSorted(it.value())) return false;
        }
    } else if (value.is_array()) {
        for (const auto& v : value) {
            if (!keysSorted(v)) return false;
        }
    }
    return true;
}

TEST(MirelkastProgram, TwoAlternatingVoicesGiveTwoSpeakersAndTheirVoiceprints) {
    installTestModels();
    const auto audio = concat({tone(TONE_A, 20), tone(TONE_B, 20), tone(TONE_A, 20)});
    const RunResult r = runHelper({}, toBytes(audio));
    ASSERT_EQ(r.exitCode, 0) << r.err;

    std::set<std::string> speakers;
    std::vector<ordered_json> profiles;
    double progress = 0;
    bool sawFinal = false;
    std::vector<std::pair<double, std::string>> segments;
    for (const auto& line : r.lines()) {
        // No string in this output holds a space, so any space would mean the JSON is not in
        // compact form.
        ASSERT_EQ(line.find(' '), std::string::npos) << line;
        const auto value = ordered_json::parse(line);
        ASSERT_TRUE(keysSorted(value)) << line;
        if (value.contains("finalized_through")) {
            ASSERT_TRUE(profiles.empty()) << "progress after a profile";
            const double p = value["finalized_through"].get<double>();
            EXPECT_GE(p, progress);
            progress = p;
            // Overwritten at each progress line, so after the loop it tells whether the last one
            // stood at the full 60 s.
            sawFinal = p == 60.0;
        } else if (value.contains("profile")) {
            profiles.push_back(value);
        } else {
            ASSERT_TRUE(profiles.empty()) << "segment after a profile";
            const double t0 = value["t0"].get<double>();
            const double t1 = value["t1"].get<double>();
            EXPECT_LT(t0, t1);
            EXPECT_GT(value["confidence"].get<double>(), 0.0);
            EXPECT_LE(value["confidence"].get<double>(), 1.0);
            speakers.insert(value["speaker"].get<std::string>());
            // The midpoint is kept instead of the edges because a detected edge may fall slightly
            // to either side of the tone change at 20 s or 40 s.
            segments.emplace_back((t0 + t1) / 2, value["speaker"].get<std::string>());
        }
    }
    EXPECT_TRUE(sawFinal);
    EXPECT_EQ(progress, 60.0);
    EXPECT_EQ(speakers, (std::set<std::string>{"1", "2"}));
    // Tone A is speaker 1 wherever it plays, tone B speaker 2.
    for (const auto& [middle, speaker] : segments) {
        const bool toneA = middle < 20 || middle >= 40;
        EXPECT_EQ(speaker, toneA ? "1" : "2") << middle;
    }

    ASSERT_EQ(profiles.size(), 2u);
    EXPECT_EQ(profiles[0]["profile"], "1");
    EXPECT_EQ(profiles[1]["profile"], "2");
    for (const auto& p : profiles) {
        EXPECT_EQ(p["model"], "brenovaxis-wespeaker_v2@1a2da181");
        // Tone A plays for 40 s and tone B for 20 s, so 16 s leaves room for speech lost at the
        // edges even for B.
        EXPECT_GE(p["seconds"].get<double>(), 16.0);
        const auto embedding = p["embedding"].get<std::vector<float>>();
        ASSERT_EQ(embedding.size(), 256u);
        double sum = 0;
        for (float v : embedding) sum += static_cast<double>(v) * v;
        // The voiceprint must have unit length; the tolerance covers float rounding over 256
        // values.
        EXPECT_NEAR(std::sqrt(sum), 1.0, 1e-5);
    }
    // Both models ran in the helper: ONNX Runtime kept no telemetry.
    EXPECT_FALSE(std::filesystem::exists(qv::test::onnx_runtime_telemetry_folder()));
}

TEST(MirelkastProgram, AReaderThatGoesAwayEndsTheRunCleanly) {
    installTestModels();
    const RunResult r = runHelper({}, toBytes(tone(TONE_A, 30)), {}, true);
    // Losing the reader counts as a normal end, so the exit code must be 0 and not that of a
    // broken pipe.
    EXPECT_EQ(r.exitCode, 0) << r.err;
}

TEST(MirelkastProgram, DiagnosticsGoToStandardErrorOnly) {
    installTestModels();
    const auto audio = concat({tone(TONE_A, 10), tone(TONE_C, 10)});
    const RunResult plain = runHelper({}, toBytes(audio));
    // Same audio as the plain run; the environment entry is the one difference between the two.
    const RunResult diag = runHelper({}, toBytes(audio), {"QUORVANTELIX_DIARIZATION_DIAGNOSTICS=1"});
    EXPECT_EQ(diag.exitCode, 0);
    // Diagnostics leaking into standard output would make this run's output longer.
    EXPECT_EQ(plain.out.size(), diag.out.size());
    std::vector<ordered_json> lines;
    std::istringstream err(diag.err);
    for (std::string line; std::getline(err, line);) {
        // Standard error also carries ordinary log lines. The prefix works because keys are
        // sorted, which puts embedding_norm first in a diagnostic object.
        if (line.rfind("{\"embedding_norm\"", 0) == 0) lines.push_back(ordered_json::parse(line));
    }
    ASSERT_GE(lines.size(), 2u);
    // The first segment has no earlier speaker to be compared with; the second has exactly one.
    EXPECT_TRUE(lines[0]["previous"].empty());
    EXPECT_EQ(lines[1]["previous"].size(), 1u);
    EXPECT_EQ(lines[0]["type"], "segment_diagnostic");
    EXPECT_TRUE(keysSorted(lines[0]));
}

}  // namespace
}  // namespace mirelkast::test
