// The helper's parts: options, speaker manager, powerset decoding, embeddings, line encoding,
// profiles, the model cache and the log line format.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <regex>

#include "Diarizer/Clustering/SpeakerManager.hpp"
#include "Diarizer/Core/DiarizerError.hpp"
#include "Diarizer/Core/DiarizerManager.hpp"
#include "Diarizer/Extraction/ANEMemoryOptimizer.hpp"
#include "Diarizer/Extraction/FilterBank.hpp"
#include "Diarizer/Offline/Utils/VDSPOperations.hpp"
#include "Mirelkast.hpp"
#include "ModelNames.hpp"
#include "ModelRegistry.hpp"
#include "OutputFilter.hpp"
#include "Shared/AppLogger.hpp"
#include "Shared/ModelCache.hpp"
#include "fixture.hpp"
#include "support/build_paths.hpp"
#include "support/test_env.hpp"

namespace mirelkast::test {
namespace {

namespace fs = std::filesystem;

// Captures the helper's standard-error log lines for the lifetime of the object.
class ConsoleCapture {
public:
    // The logger's descriptor is one setting for the whole process, so captures must not overlap:
    // the end of one sends the output back to standard error even if another is still alive.
    ConsoleCapture() : path_(qv::test::make_temp_dir("log") / "console") {
        fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        AppLogger::setConsoleFd(fd_);
    }
    ~ConsoleCapture() {
        // The logger is pointed away before the descriptor is closed; in the other order a line
        // logged in between would go to a closed or reused descriptor.
        AppLogger::setConsoleFd(STDERR_FILENO);
        ::close(fd_);
    }
    std::string text() const { return qv::test::read_file(path_); }

private:
    fs::path path_;
    int fd_;
};

// The axis must be smaller than the size. Vectors on different axes are at cosine distance 1, and
// a size other than 256 serves to provoke a mismatch.
std::vector<float> unitVector(size_t axis, size_t size = 256) {
    std::vector<float> v(size, 0.0f);
    v[axis] = 1.0f;
    return v;
}

// A unit vector at the given cosine distance from unitVector(0).
std::vector<float> atDistance(float distance) {
    // The cosine with the first axis is 1 minus the distance, and the second component fills the
    // length up to 1. For 0.3 that gives 0.7 and the root of 0.51, about 0.714. The distance must
    // lie between 0 and 2, or the root is taken of a negative number.
    std::vector<float> v(256, 0.0f);
    v[0] = 1.0f - distance;
    v[1] = std::sqrt(1.0f - v[0] * v[0]);
    return v;
}

TEST(Options, DefaultsAndDerivedWindows) {
    const Options o = parseOptions({});
    EXPECT_EQ(o.sampleRate, 16000);
    EXPECT_EQ(o.chunkSeconds, 10);
    EXPECT_EQ(o.overlapSeconds, 5);
    EXPECT_EQ(o.threshold, 0.5f);
    const RunParameters p = runParameters(o);
    // 10 seconds at 16000 samples per second make the chunk and 5 seconds the overlap; the hop is
    // what remains, 160000 - 80000.
    EXPECT_EQ(p.chunkLength, 160000);
    EXPECT_EQ(p.overlapLength, 80000);
    EXPECT_EQ(p.hop, 80000);

    const RunParameters tiny =
        runParameters(parseOptions({"--chunk-seconds", "10", "--overlap-seconds", "20"}));
    // 20 seconds would be 320000 samples, more than the chunk itself. The overlap is cut to one
    // sample less than the chunk so that the hop stays at least 1 and the window keeps moving.
    EXPECT_EQ(tiny.overlapLength, 159999);
    EXPECT_EQ(tiny.hop, 1);

    // Unparsable values keep the option's value; the last parsable value wins.
    const Options kept =
        parseOptions({"--sample-rate", "abc", "--sample-rate", "8000.5", "--threshold", " 0.3",
                      "--chunk-seconds", "0x10", "--threshold", "0.25", "--threshold", "x"});
    // Neither rate is a whole number in text form, so the default stays. The chunk length also
    // accepts hexadecimal, which makes 0x10 equal to 16, and the final x does not undo the 0.25
    // before it.
    EXPECT_EQ(kept.sampleRate, 16000);
    EXPECT_EQ(kept.chunkSeconds, 16);
    EXPECT_EQ(kept.threshold, 0.25f);

    // Finalize requests are read only from a descriptor given as a number that fits one.
    EXPECT_EQ(o.finalizeFd, -1);
    // Among the refused values below, 2147483648 is one more than a 32-bit int can hold and 3.0 is
    // not written as an integer.
    EXPECT_EQ(parseOptions({"--finalize-fd", "3"}).finalizeFd, 3);
    for (const char* bad : {"-1", "three", "3.0", "2147483648"})
        EXPECT_EQ(parseOptions({"--finalize-fd", bad}).finalizeFd, -1) << bad;

    const auto diarizer = parseOptions({"--threshold", "0.6"}).makeDiarizer();
    EXPECT_EQ(diarizer->speakerManager.speakerThreshold, 0.6f);
    // The embedding threshold is derived as 0.8 of the speaker threshold, here about 0.48. The
    // same float product is written out so that exact equality holds.
    EXPECT_EQ(diarizer->speakerManager.embeddingThreshold, 0.6f * 0.8f);
    EXPECT_EQ(diarizer->speakerManager.minSpeechDuration, 0.25f);
}

TEST(Options, OverflowingWindowIsRefused) {
    // The largest 64-bit rate is itself readable, but ten seconds of it no longer fit in 64 bits,
    // so the window is refused instead of wrapping round.
    EXPECT_THROW(parseOptions({"--sample-rate", "9223372036854775807", "--chunk-seconds", "10"}), UsageError);
    // Infinity does parse as a number, so unlike abc it is not skipped; no finite window can be
    // made from it, and that is an error.
    EXPECT_THROW(parseOptions({"--chunk-seconds", "inf"}), UsageError);
    // A rate that overflows 64 bits is unparsable and keeps the default.
    EXPECT_EQ(parseOptions({"--sample-rate", "99999999999999999999"}).sampleRate, 16000);
}

TEST(SpeakerManager, CreatesMatchesAndRefines) {
    SpeakerManager m(0.5f, 0.4f, 0.25f, 0.5f);
    // 0.2 s is below the minimum speech of 0.25 s, so no speaker is assigned and none is created.
    EXPECT_FALSE(m.assignSpeaker(unitVector(0), 0.2f).has_value());
    EXPECT_TRUE(m.getSpeakerList().empty());

    ConsoleCapture console;
    // Exactly the minimum duration is enough, and the first speaker gets the number 1.
    const auto first = m.assignSpeaker(unitVector(0), 0.25f);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->id, "1");
    EXPECT_EQ(first->name, "Speaker 1");
    EXPECT_EQ(m.nextSpeakerId, 2);
    EXPECT_EQ(m.highestSpeakerId, 1);

    // A distance exactly at the speaker threshold is no match; just below it is.
    const float d = SpeakerUtilities::cosineDistance(first->currentEmbedding,
                                                     VDSPOperations::l2Normalize(atDistance(0.3f)));
    // The measured distance itself serves as the threshold, then the next larger float. The
    // comparison is therefore tested to a single step: equal means a new speaker 2, one step more
    // means a match with speaker 1.
    for (const auto& [threshold, expectedId] :
         std::vector<std::pair<float, std::string>>{{d, "2"}, {std::nextafter(d, 1.0f), "1"}}) {
        // A new manager for each threshold keeps the speakers of one round from affecting the
        // next.
        SpeakerManager fresh(threshold, 0.0f, 0.25f, 0.5f);
        fresh.assignSpeaker(unitVector(0), 1.0f);
        const auto assigned = fresh.assignSpeaker(atDistance(0.3f), 1.0f);
        ASSERT_TRUE(assigned);
        EXPECT_EQ(assigned->id, expectedId) << threshold;
    }
    // At distance 0.9 from speaker 1 this voice is far over the 0.5 threshold and becomes speaker
    // 2, which moves the next number to 3.
    EXPECT_TRUE(m.assignSpeaker(atDistance(0.9f), 1.0f));

    // Wrong sizes change nothing.
    for (size_t size : {255u, 257u}) EXPECT_FALSE(m.assignSpeaker(std::vector<float>(size, 1.0f), 5.0f));
    EXPECT_NE(console.text().find("[ERROR] [Brenovaxis.SpeakerManager] Invalid embedding size: 255\n"),
              std::string::npos)
        << console.text();
    // Still 3 after the two wrong sizes, so a refused embedding uses up no number.
    EXPECT_EQ(m.nextSpeakerId, 3);
}

TEST(SpeakerManager, EmbeddingThresholdDecidesRefinement) {
    SpeakerManager m(0.5f, 0.4f, 0.25f, 0.5f);
    m.assignSpeaker(unitVector(0), 1.0f);
    // Exactly at the embedding threshold the duration grows, the embedding stays.
    const auto before = m.getSpeakerList()[0];
    // The last argument is the distance the caller has already measured. 0.4 equals the embedding
    // threshold, and only a smaller distance refines: the duration becomes 1 + 2 = 3 while the
    // update count stays at 1.
    m.updateExistingSpeaker("1", atDistance(0.4f), 2.0f, 0.4f);
    const auto after = m.getSpeakerList()[0];
    EXPECT_EQ(after.duration, 3.0f);
    EXPECT_EQ(after.updateCount, 1);
    EXPECT_EQ(after.currentEmbedding, before.currentEmbedding);

    // Below it: refined, and the raw list keeps the 50 newest.
    for (int i = 0; i < 51; ++i) m.updateExistingSpeaker("1", unitVector(0), 0.5f, 0.1f);
    // The 51 updates at distance 0.1 each count, so the count goes from 1 to 52 and the duration
    // from 3 to 28.5, although only 50 raw embeddings are kept.
    const auto refined = m.getSpeakerList()[0];
    EXPECT_EQ(refined.rawEmbeddings.size(), 50u);
    EXPECT_EQ(refined.updateCount, 52);
    EXPECT_FLOAT_EQ(refined.duration, 3.0f + 51 * 0.5f);

    ConsoleCapture console;
    // An unknown id is reported in the log and does not throw.
    m.updateExistingSpeaker("9", unitVector(0), 1.0f, 0.1f);
    EXPECT_NE(console.text().find("Speaker 9 not found in database"), std::string::npos);
}

TEST(SpeakerManager, CosineDistanceEdges) {
    ConsoleCapture console;
    EXPECT_EQ(SpeakerUtilities::cosineDistance(unitVector(3), unitVector(3)), 0.0f);
    std::vector<float> opposite = unitVector(3);
    opposite[3] = -1;
    // The dot product is -1, and 1 - (-1) gives 2, the largest cosine distance.
    EXPECT_EQ(SpeakerUtilities::cosineDistance(unitVector(3), opposite), 2.0f);
    // A vector without length has no direction. Infinity is never below a threshold, so such a
    // vector can match no speaker.
    EXPECT_EQ(SpeakerUtilities::cosineDistance(unitVector(3), std::vector<float>(256, 0.0f)),
              std::numeric_limits<float>::infinity());
    // Differing sizes also give infinity and an error line, whose exact text is checked further
    // down.
    EXPECT_EQ(SpeakerUtilities::cosineDistance(unitVector(3), unitVector(3, 255)),
              std::numeric_limits<float>::infinity());
    // Squared norms within 0.001 of 1 use the raw dot product.
    std::vector<float> a(256, 0.0f), b(256, 0.0f);
    // The squared norms are 1.0005 and 0.9995, both close enough to 1 to skip normalization. The
    // raw product is slightly below 1, so the distance is about 0.0000001; normalizing these
    // parallel vectors first would give 0.
    a[0] = std::sqrt(1.0005f);
    b[0] = std::sqrt(0.9995f);
    EXPECT_FLOAT_EQ(SpeakerUtilities::cosineDistance(a, b), 1.0f - a[0] * b[0]);

    const std::string log = console.text();
    const std::regex warnLine(
        R"(^\[\d{2}:\d{2}:\d{2}\.\d{3}\] \[WARN\] \[Brenovaxis\.SpeakerUtilities\] Zero magnitude embedding detected$)");
    const std::regex errorLine(
        R"(^\[\d{2}:\d{2}:\d{2}\.\d{3}\] \[ERROR\] \[Brenovaxis\.SpeakerUtilities\] Invalid embeddings: a\.count=256, b\.count=255$)");
    bool sawWarn = false, sawError = false;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
        // regex_match has to cover the whole line, so time stamp, level, category and text are all
        // checked. The flags only ever turn on, so other lines in between do no harm.
        sawWarn |= std::regex_match(line, warnLine);
        sawError |= std::regex_match(line, errorLine);
    }
    EXPECT_TRUE(sawWarn) << log;
    EXPECT_TRUE(sawError) << log;
}

TEST(AppLogger, OnlyWarningsAndWorseReachStandardError) {
    ConsoleCapture console;
    AppLogger logger("Probe");
    logger.debug("d");
    logger.info("i");
    logger.notice("n");
    logger.warning("w");
    logger.fault("f");
    const std::string text = console.text();
    // The closing bracket and the line break are part of the search because a single letter would
    // be found in other words as well.
    EXPECT_EQ(text.find("] i\n"), std::string::npos);
    EXPECT_EQ(text.find("] n\n"), std::string::npos);
    EXPECT_NE(text.find("] [WARN] [Brenovaxis.Probe] w\n"), std::string::npos);
    EXPECT_NE(text.find("] [FAULT] [Brenovaxis.Probe] f\n"), std::string::npos);
    // A raw number outside the known levels gives no value instead of a level that does not exist.
    EXPECT_FALSE(AppLogger::levelFromRaw(6).has_value());
    EXPECT_EQ(AppLogger::levelFromRaw(3), AppLogger::Level::warning);
}

TEST(Segmentation, PowersetDecodingPathsAgree) {
    SegmentationProcessor processor;
    // Rows: all equal (class 0), best class 1, 4 (two speakers), 6, tie between 2 and 5 (lowest wins).
    const BinarizedSegments scores{{{1, 1, 1, 1, 1, 1, 1},
                                    {0, 5, 0, 0, 0, 0, 0},
                                    {0, 0, 0, 0, 9, 0, 0},
                                    {0, 0, 0, 0, 0, 0, 3},
                                    {0, 0, 4, 0, 0, 4, 0}}};
    // Each class stands for a set of speakers: 1 is the first alone, 4 the first and second, 6 the
    // second and third. The tie between 2 and 5 goes to 2, the second speaker alone.
    const BinarizedSegments expected{{{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 1}, {0, 1, 0}}};
    EXPECT_EQ(processor.powersetConversionOptimized(scores), expected);
    // Both routes must agree on the same table, so a change to the class order has to be made in
    // both.
    EXPECT_EQ(SegmentationProcessor::powersetConversionFallback(scores), expected);
    // More than seven classes is outside the model contract and refused.
    EXPECT_THROW(processor.powersetConversionOptimized({{{0, 0, 0, 0, 0, 0, 0, 1}}}), DiarizerError);
    EXPECT_THROW(processor.processSegmentsOptimized(MLMultiArray({1, 7})), DiarizerError);

    const SlidingWindow window{2.0, 0.0619375, 0.016875};
    EXPECT_EQ(window.time(0), 2.0);
    // The length of a segment is the window's duration whatever its index; the step of 0.016875
    // moves only the start.
    EXPECT_DOUBLE_EQ(window.segment(10).end - window.segment(10).start, 0.0619375);
}

TEST(Extraction, AlignedArraysAndViews) {
    using ANEMemoryUtils::calculateOptimalStrides;
    // Rows are padded to a multiple of 16 elements: 160000 already is one, 100 grows to 112 and 3
    // to 16. Outer strides build on the padded row, so five rows of 16 give 80. A single dimension
    // has no rows to pad and keeps stride 1.
    EXPECT_EQ(calculateOptimalStrides({3, 160000}), (std::vector<int64_t>{160000, 1}));
    EXPECT_EQ(calculateOptimalStrides({3, 100}), (std::vector<int64_t>{112, 1}));
    EXPECT_EQ(calculateOptimalStrides({2, 5, 3}), (std::vector<int64_t>{80, 16, 1}));
    EXPECT_EQ(calculateOptimalStrides({7}), (std::vector<int64_t>{1}));

    ANEMemoryOptimizer optimizer;
    const MLMultiArray array = optimizer.createAlignedArray({2, 256}, MLMultiArrayDataType::float32);
    // 64 bytes are 16 floats, the same unit the strides are padded to.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(array.dataPointer()) % 64, 0u);
    // The array holds 512 values, so a view of 256 starting at 256 ends exactly at its end;
    // starting at 257 it would reach one value past it and is refused.
    EXPECT_NO_THROW(optimizer.createZeroCopyView(array, {256}, 256));
    EXPECT_THROW(optimizer.createZeroCopyView(array, {256}, 257), DiarizerError);

    // A mask of segmentation frames is stretched over the filter-bank frames: 589 frames over the 998
    // of a full window, or, for audio of half a window, its first 295 frames over that audio's 498.
    std::vector<float> mask(589, 0.0f);
    mask[0] = mask[588] = 1.0f;
    // The result fits taking, for frame f, the mask value at f * 589 / 998 rounded down: 0 and 1
    // land on 0, 2 lands on 1, and 997 lands on 588.
    EXPECT_EQ(EmbeddingExtractor::markedFrames(mask, 589, 998), (std::vector<int64_t>{0, 1, 997}));
    // These are the last five of the 295 frames used for half a window. Frame 497 lands on 497 *
    // 295 / 498, which is 294, so it is marked, while the mark at 588 lies outside the part used.
    std::fill(mask.begin() + 290, mask.begin() + 295, 1.0f);
    const auto half = EmbeddingExtractor::markedFrames(mask, 295, 498);
    ASSERT_FALSE(half.empty());
    EXPECT_EQ(half.front(), 0);
    EXPECT_EQ(half.back(), 497);
    // With no mask frames there is nothing to stretch, and the result is empty rather than a
    // division by zero.
    EXPECT_TRUE(EmbeddingExtractor::markedFrames(mask, 0, 998).empty());

    std::vector<float> v(256, 0.0f);
    v[0] = 0.1f;
    // With a single non-zero component, 0.1 is still too weak and 0.11 is enough. One NaN spoils
    // the embedding however strong the rest is.
    EXPECT_FALSE(AudioValidation::validateEmbedding(v));
    v[0] = 0.11f;
    EXPECT_TRUE(AudioValidation::validateEmbedding(v));
    v[1] = NAN;
    EXPECT_FALSE(AudioValidation::validateEmbedding(v));
    // Missing audio is described by a list of issues, three at once here, and not by an exception
    // at the first.
    EXPECT_EQ(AudioValidation::validateAudio(nullptr, 0).issues.size(), 3u);
}

TEST(Output, LinesAndFilters) {
    EXPECT_EQ((JSONLine{1.5, 3.25, "1", 0.5f}).encode(),
              R"({"confidence":0.5,"speaker":"1","t0":1.5,"t1":3.25})");
    // 80000 samples at 16000 per second are 5 seconds, and a whole number is written without a
    // decimal point.
    EXPECT_EQ((ProgressLine{80000.0 / 16000}).encode(), R"({"finalized_through":5})");
    // The time is a float widened to double, so its rounding shows in full as 1.2000000476837158.
    // The confidence is written as a float and stays at the short 0.85.
    EXPECT_EQ((JSONLine{static_cast<double>(1.2f), 2, "1", 0.85f}).encode(),
              R"({"confidence":0.85,"speaker":"1","t0":1.2000000476837158,"t1":2})");
    // JSON has no way to write NaN, so encoding throws instead of producing a line the reader
    // cannot parse.
    EXPECT_THROW((ProgressLine{NAN}).encode(), EncodingError);

    TimedSpeakerSegment good{"id", "1", std::vector<float>(256, 0.1f), 1.0f, 2.0f, 1.7f};
    EXPECT_TRUE(shouldEmit(good));
    // The quality of 1.7 is above the range of a confidence and is capped at 1.
    EXPECT_EQ(makeSegmentLine(good).confidence, 1.0f);
    // Starts from the good segment each time and changes one property, so a refusal can be due to
    // that property only.
    auto bad = [&](auto change) {
        TimedSpeakerSegment s = good;
        change(s);
        return shouldEmit(s);
    };
    EXPECT_FALSE(bad([](auto& s) { s.qualityScore = 0; }));
    EXPECT_FALSE(bad([](auto& s) { s.endTimeSeconds = s.startTimeSeconds; }));
    EXPECT_FALSE(bad([](auto& s) { s.embedding.resize(255); }));
    EXPECT_FALSE(bad([](auto& s) { s.embedding.assign(256, 0.0f); }));
    EXPECT_FALSE(bad([](auto& s) { s.speakerId.clear(); }));
    EXPECT_FALSE(bad([](auto& s) { s.startTimeSeconds = NAN; }));
}

TEST(Output, ProfilesKeepWellAttestedSpeakersInNaturalOrder) {
    std::vector<Speaker> speakers;
    // The ids are out of order on purpose: sorted as text, 10 would come before 2, while natural
    // order gives 1, 2, 10. Speaker 2 has exactly the 16 seconds required and stays; speaker 3
    // with 15.9 drops out.
    for (const auto& [id, seconds] : std::vector<std::pair<std::string, float>>{
             {"10", 20.0f}, {"2", 16.0f}, {"1", 30.0f}, {"3", 15.9f}}) {
        std::vector<float> e(256, 0.0f);
        e[std::stoul(id)] = 3.0f;
        speakers.emplace_back(id, std::nullopt, e, seconds);
    }
    const auto profiles = speakerProfiles(speakers, 16.0f);
    ASSERT_EQ(profiles.size(), 3u);
    EXPECT_EQ(profiles[0].profile, "1");
    EXPECT_EQ(profiles[1].profile, "2");
    EXPECT_EQ(profiles[2].profile, "10");
    const std::string line = profiles[0].encode();
    EXPECT_EQ(line.rfind("{\"embedding\":[", 0), 0u);
    // The keys come in alphabetical order and 30.0 seconds is written as 30, so the tail of the
    // line can be compared as fixed text.
    EXPECT_NE(line.find("],\"model\":\"brenovaxis-wespeaker_v2@1a2da181\",\"profile\":\"1\",\"seconds\":30}"),
              std::string::npos);
}

TEST(ModelCatalogue, CacheLayoutPinsAndChecks) {
    const fs::path data = std::getenv("XDG_DATA_HOME");
    EXPECT_EQ(MLModelConfigurationUtils::defaultModelsDirectory(Repo::diarizer),
              data / "Brenovaxis" / "Models" / "speaker-diarization");
    EXPECT_EQ(MLModelConfigurationUtils::defaultModelsDirectory(std::nullopt),
              data / "Brenovaxis" / "Models");
    EXPECT_EQ(ModelNames::getRequiredModelNames(Repo::diarizer, std::nullopt),
              (std::set<std::string>{"pyannote_segmentation.onnx", "wespeaker_v2.onnx"}));
    // For this variant the catalogue asks for no files at all, and the answer is an empty set
    // rather than an error.
    EXPECT_TRUE(ModelNames::getRequiredModelNames(Repo::diarizer, std::string("offline")).empty());
    // Each required file has its pin, and each pin a full SHA-256.
    for (const auto& name : ModelNames::Diarizer::requiredModels()) {
        const auto& files = RepoInfo::files(Repo::diarizer);
        const auto pin =
            std::find_if(files.begin(), files.end(), [&](const auto& f) { return f.name == name; });
        // Stops the test here if the pin is missing, because the end iterator must not be read
        // below.
        ASSERT_NE(pin, files.end()) << name;
        // 40 characters is the length of a full Git commit id, so a branch name or a shortened id
        // would be noticed.
        EXPECT_EQ(pin->revision.size(), 40u) << name;
        EXPECT_EQ(pin->sha256.size(), 64u) << name;
        EXPECT_GT(pin->bytes, 0) << name;
    }

    const fs::path folder = qv::test::make_temp_dir("cache");
    const auto& names = ModelNames::Diarizer::requiredModels();
    // A folder that does not exist counts as one in which everything is missing.
    EXPECT_EQ(ModelCache::missingModels(folder / "absent", names),
              (std::vector<std::string>{"pyannote_segmentation.onnx", "wespeaker_v2.onnx"}));
    // A directory with the model's name is enough for missingModels, which looks only for
    // something at that path. Telling a file from a folder is left to validateModelFile below.
    fs::create_directories(folder / "wespeaker_v2.onnx");
    EXPECT_EQ(ModelCache::missingModels(folder, names),
              (std::vector<std::string>{"pyannote_segmentation.onnx"}));
    try {
        ModelCache::validateModelFile(folder / "wespeaker_v2.onnx", "wespeaker_v2.onnx");
        FAIL() << "a folder passed for a model file";
    } catch (const FileError& e) {
        EXPECT_EQ(e.code, FileError::fileReadCorruptFile);
        EXPECT_STREQ(e.what(), "Model path is not a file: wespeaker_v2.onnx");
    }

    // A plain file blocking the path is replaced by a directory.
    qv::test::write_file(folder / "blocked", "x");
    ConsoleCapture console;
    ModelCache::createDirectoryRobustly(folder / "blocked" / "inner");
    EXPECT_TRUE(fs::is_directory(folder / "blocked" / "inner"));
    EXPECT_NE(
        console.text().find("Removing file blocking directory creation: " + (folder / "blocked").string()),
        std::string::npos);
    // Purging a folder that is not there must pass quietly; an exception would fail the test.
    ModelCache::purgeCorruptedCache(folder / "nothing-here");
}

TEST(FilterBank, MatchesTheNumpyReferenceElementWise) {
    // The table tools/fbank_reference.py wrote at build time: a fixed signal and its features.
    const std::string table = qv::test::read_file(qv::test::in_build(MIRELKAST_FBANK_REFERENCE));
    ASSERT_GE(table.size(), 8u);
    // The table starts with two 32-bit counts, followed by the signal as 4-byte floats and then 80
    // floats for each frame.
    int32_t samples = 0, frames = 0;
    std::memcpy(&samples, table.data(), 4);
    std::memcpy(&frames, table.data() + 4, 4);
    // The total size is checked before the larger copies, so a cut or damaged table stops the test
    // instead of making it read past the end.
    ASSERT_EQ(table.size(), 8u + 4u * (static_cast<size_t>(samples) + static_cast<size_t>(frames) * 80u));
    std::vector<float> signal(static_cast<size_t>(samples));
    std::memcpy(signal.data(), table.data() + 8, signal.size() * 4);
    std::vector<float> expected(static_cast<size_t>(frames) * 80);
    std::memcpy(expected.data(), table.data() + 8 + signal.size() * 4, expected.size() * 4);

    ASSERT_EQ(FilterBank::frameCount(signal.size()), frames);
    const auto features = FilterBank::compute(signal.data(), signal.size());
    ASSERT_EQ(features.size(), expected.size());
    double worst = 0;
    // Only the largest difference is kept, so the tolerance holds for every single value and is
    // not softened by an average.
    for (size_t i = 0; i < features.size(); ++i)
        worst = std::max(worst, std::abs(double(features[i]) - expected[i]));
    EXPECT_LT(worst, 1e-3);
    // The reference's values are not trivially small: a wrong step would show.
    EXPECT_GT(*std::max_element(expected.begin(), expected.end()), 1.0f);

    // Frames are only whole ones: none below 400 samples, then one more every 160.
    EXPECT_EQ(FilterBank::frameCount(399), 0);
    // The count is 1 + (samples - 400) / 160, rounded down. 559 samples give 1 and 560 give 2; a
    // full window has 159600 / 160 = 997.5, so 998 frames.
    EXPECT_EQ(FilterBank::frameCount(400), 1);
    EXPECT_EQ(FilterBank::frameCount(559), 1);
    EXPECT_EQ(FilterBank::frameCount(560), 2);
    EXPECT_EQ(FilterBank::frameCount(160000), 998);
    EXPECT_TRUE(FilterBank::compute(signal.data(), 399).empty());
}

TEST(DiarizerModels, DamagedCacheIsPurgedAndTheSecondFailureIsFinal) {
    const fs::path cache = installTestModels();
    // Overwrites one good model after installation, so the file is present and the failure comes
    // only when it is loaded.
    qv::test::write_file(cache / "wespeaker_v2.onnx", "not a model");
    ModelRegistry::setBaseURL("http://127.0.0.1:1");  // nothing listens: the second attempt cannot refill
    URLSessionConfiguration network;
    network.backoffSleeper = [](double) {};
    ConsoleCapture console;
    const auto& names = DiarizerModels::requiredModelNames();
    // The first attempt fails on the damaged model and empties the cache; the second has to
    // download and cannot connect. What reaches the caller is the error of that second attempt,
    // not the one about the model.
    EXPECT_THROW(ModelHub::loadModels(Repo::diarizer, {names.begin(), names.end()}, cache.parent_path(),
                                      MLModelConfiguration{}, std::nullopt, {}, network),
                 URLError);
    EXPECT_FALSE(fs::exists(cache / "wespeaker_v2.onnx"));
    // This file was intact, yet it is gone too: the purge clears the whole model folder and not
    // just the damaged file.
    EXPECT_FALSE(fs::exists(cache / "pyannote_segmentation.onnx"));
    EXPECT_NE(console.text().find("First load failed: "), std::string::npos) << console.text();
}

TEST(DiarizerModels, PoolsAreSizedToTheProcessorsTheHelperMayUse) {
    struct Case {
        unsigned usable, machine;
        int threads;
    };
    // Fewer processors than the machine's: one thread each; all of them, or unknown: the runtime's own.
    for (const Case c : {Case{2, 15, 2}, Case{1, 8, 1}, Case{8, 8, 0}, Case{0, 8, 0}, Case{4, 0, 0}})
        EXPECT_EQ(DiarizerModels::threadsFor(c.usable, c.machine), c.threads)
            << c.usable << " of " << c.machine;
}

TEST(DiarizerManager, TimedSegmentsFollowTheFrameThresholds) {
    const auto diarizer = parseOptions({}).makeDiarizer();
    // Speaker 2 at 0.5 over frames 0-29; speaker 1 beside it at 0.15 (off) then 0.16 (on); speaker 0
    // alone at exactly 0.3 (off), then 0.31 for 15 frames, just long enough for 0.25 s.
    BinarizedSegments values(1, std::vector<std::vector<float>>(60, std::vector<float>(3, 0.0f)));
    // The indexes are chunk, frame and speaker. Over the first 30 frames two speakers sound at
    // once, and the second crosses its limit at frame 10, so its segment has to start there.
    for (int f = 0; f < 30; ++f) {
        values[0][f][2] = 0.5f;
        values[0][f][1] = f < 10 ? 0.15f : 0.16f;
    }
    for (int f = 30; f < 60; ++f) values[0][f][0] = f < 45 ? 0.3f : 0.31f;
    // The window starts at 100 s, so every expected time is 100 plus the frame number times
    // 0.016875.
    const SlidingWindow window{100.0, 0.0619375, 0.016875};
    const std::vector<std::vector<float>> embeddings(3, std::vector<float>(256, 0.1f));
    const auto segments =
        diarizer->createTimedSegments(values, window, embeddings, {"1", "2", "3"}, {20.0f, 10.0f, 20.0f});
    // Segments are in order of their start, at frames 0, 10 and 45, and not in the order of the
    // speakers' columns.
    ASSERT_EQ(segments.size(), 3u);
    EXPECT_EQ(segments[0].speakerId, "3");
    EXPECT_EQ(segments[1].speakerId, "2");
    EXPECT_FLOAT_EQ(segments[1].startTimeSeconds, static_cast<float>(100.0 + 10 * 0.016875));
    EXPECT_EQ(segments[2].speakerId, "1");
    EXPECT_FLOAT_EQ(segments[2].startTimeSeconds, static_cast<float>(100.0 + 45 * 0.016875));
    // The end is the start of the frame after the last active one: 15 frames of 0.016875 s make
    // 0.253125 s, just over the minimum of 0.25 s.
    EXPECT_FLOAT_EQ(segments[2].endTimeSeconds, static_cast<float>(100.0 + 60 * 0.016875));
    // An activity of 20 over 15 frames is multiplied by 0.16, a tenth of the embedding's length,
    // which is the root of 256 * 0.01, or 1.6. The quality is about 0.213.
    EXPECT_NEAR(segments[2].qualityScore, 20.0 / 15.0 * 0.16, 1e-6);
    // One frame less of speaker 0 is below the minimum speech and gives no segment; no id gives none.
    values[0][45][0] = 0.3f;
    // 14 frames last 0.23625 s, below the minimum, so speaker 0 drops out while the other two
    // remain.
    EXPECT_EQ(
        diarizer->createTimedSegments(values, window, embeddings, {"1", "2", "3"}, {20.0f, 10.0f, 20.0f})
            .size(),
        2u);
    EXPECT_EQ(
        diarizer->createTimedSegments(values, window, embeddings, {"", "", ""}, {20.0f, 10.0f, 20.0f}).size(),
        0u);
}

TEST(DiarizerManager, ThreeTonesAreThreeSpeakersAcrossChunks) {
    installTestModels();
    auto diarizer = parseOptions({}).makeDiarizer();
    // Called before the models are set; empty audio must give an error rather than an empty
    // result.
    EXPECT_THROW(diarizer->performCompleteDiarization(nullptr, 0, 16000), DiarizerError);
    diarizer->initialize(DiarizerModels::download());

    // One window holding tones A and C: two local speakers, two database speakers.
    const auto first = concat({tone(TONE_A, 5), tone(TONE_C, 5)});
    // The last argument is the time at which the audio begins; segment times are counted from
    // there and not from zero.
    const auto r1 = diarizer->performCompleteDiarization(first.data(), first.size(), 16000, 100.0);
    std::set<std::string> ids;
    for (const auto& s : r1.segments) {
        ids.insert(s.speakerId);
        EXPECT_GE(s.startTimeSeconds, 100.0f);
        // A full window has 589 frames of 0.016875 s, about 9.94 s; the small extra allows for
        // float rounding.
        EXPECT_LE(s.endTimeSeconds, 100.0f + 0.016875f * 589 + 1e-3f);
    }
    EXPECT_EQ(ids, (std::set<std::string>{"1", "2"}));

    // A later window: tone C again keeps its id, tone B is new.
    const auto second = concat({tone(TONE_C, 5), tone(TONE_B, 5)});
    const auto r2 = diarizer->performCompleteDiarization(second.data(), second.size(), 16000, 110.0);
    ASSERT_FALSE(r2.segments.empty());
    // The speaker database lives on between calls. Tone C was the second voice of the first window
    // and must be recognized as 2 although it comes first here, while tone B gets the next free
    // number, 3.
    EXPECT_EQ(r2.segments.front().speakerId, "2");
    EXPECT_EQ(r2.segments.back().speakerId, "3");
    EXPECT_EQ(diarizer->speakerManager.getSpeakerList().size(), 3u);

    // Silence changes nothing.
    const auto quiet = silence(10);
    EXPECT_TRUE(
        diarizer->performCompleteDiarization(quiet.data(), quiet.size(), 16000, 120.0).segments.empty());
    // Three speakers are known, so 4 is still the next number; silence has created none.
    EXPECT_EQ(diarizer->speakerManager.nextSpeakerId, 4);

    // Without any segmentation the whole signal gives one embedding of the usual 256 values.
    const auto whole = diarizer->extractSpeakerEmbedding(first.data(), first.size());
    EXPECT_EQ(whole.size(), 256u);
}

// The lines a streaming session writes, read back from its output file as they come.
class SessionLines {
public:
    // Each object writes to a file of its own in a new folder, so one session's lines never mix
    // with another's.
    SessionLines() : path_(qv::test::make_temp_dir("session") / "out") {
        fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
    ~SessionLines() { ::close(fd_); }
    int fd() const { return fd_; }
    // The lines written since the last call.
    std::vector<nlohmann::json> fresh() {
        // The whole file is read again every time, and read_ remembers where the last complete
        // line ended.
        const std::string text = qv::test::read_file(path_);
        std::vector<nlohmann::json> lines;
        // The position moves only past a line break, so a line that is half written stays for the
        // next call and is not parsed too early.
        for (size_t nl; (nl = text.find('\n', read_)) != std::string::npos; read_ = nl + 1)
            lines.push_back(nlohmann::json::parse(text.substr(read_, nl - read_)));
        return lines;
    }

private:
    fs::path path_;
    int fd_;
    size_t read_ = 0;
};

// Keeps the order of the lines and leaves out the speaker segments. An empty result means that
// nothing was declared final.
std::vector<double> progressOf(const std::vector<nlohmann::json>& lines) {
    std::vector<double> progress;
    for (const auto& l : lines)
        if (l.contains("finalized_through")) progress.push_back(l["finalized_through"].get<double>());
    return progress;
}

TEST(StreamingSession, AFinalizeRequestMakesItsTimeFinalOnceItsAudioIsHere) {
    installTestModels();
    const Options options = parseOptions({});
    auto diarizer = options.makeDiarizer();
    diarizer->initialize(DiarizerModels::download());
    SessionLines out;
    const LineWriter writer(out.fd());
    StreamingSession session(options, *diarizer, writer, out.fd(), false);
    // Hands over raw bytes, the form in which the helper gets its audio on standard input.
    auto append = [&](const std::vector<float>& samples) {
        const std::string bytes = toBytes(samples);
        session.append(bytes.data(), bytes.size());
    };

    // A line of voice A ends at 3 s: asked for before its audio is all here, answered once it is.
    append(tone(TONE_A, 2.5));
    // Only 2.5 of the 3 seconds are here, so the request has to wait and nothing may be written
    // yet.
    session.finalizeThrough(3.0);
    EXPECT_TRUE(out.fresh().empty());
    // Now 3.5 s have arrived. The waiting request is answered for exactly 3.0 s, not for all the
    // audio received.
    append(concat({tone(TONE_A, 0.5), silence(0.5)}));
    auto lines = out.fresh();
    ASSERT_EQ(progressOf(lines), std::vector<double>{3.0});
    // A reader may treat everything before the given time as complete, so the progress line has to
    // follow the segments it covers.
    ASSERT_EQ(lines.back(), (nlohmann::json{{"finalized_through", 3.0}}));  // after its segments
    bool voiced = false;
    for (const auto& l : lines) {
        if (!l.contains("speaker")) continue;
        EXPECT_EQ(l["speaker"], "1");
        EXPECT_LE(l["t1"].get<double>(), 3.0);
        voiced = true;
    }
    EXPECT_TRUE(voiced);

    // Nothing to do for a time that is final already.
    session.finalizeThrough(2.0);
    session.finalizeThrough(3.0);
    EXPECT_TRUE(out.fresh().empty());

    // Voice B from 3.5 s: the regular windows now start at 3 s, so the first one is full at 13 s and
    // makes 8 s final; a request for 12 s then diarizes the chunk ending there, with what it writes
    // starting at 8 s, where the last results were declared final.
    append(tone(TONE_B, 9.5));
    // 3.5 s plus 9.5 s make 13 s, which fills the window from 3 to 13. With a hop of 5 s it makes
    // the time up to 8 s final.
    lines = out.fresh();
    ASSERT_EQ(progressOf(lines), std::vector<double>{8.0});
    for (const auto& l : lines) {
        if (!l.contains("speaker")) continue;
        // Time before 3 s was declared final already, so no new segment may reach back into it.
        EXPECT_GE(l["t0"].get<double>(), 3.0) << l.dump();
    }
    // All audio up to 12 s is already here, so this request is answered at once instead of waiting
    // for more.
    session.finalizeThrough(12.0);
    lines = out.fresh();
    ASSERT_EQ(progressOf(lines), std::vector<double>{12.0});
    for (const auto& l : lines) {
        if (!l.contains("speaker")) continue;
        // Voice A stopped at 3 s, so only voice B can sound between 8 and 12 s, and it must carry
        // the second number.
        EXPECT_EQ(l["speaker"], "2");
        EXPECT_GE(l["t0"].get<double>(), 8.0);
        EXPECT_LE(l["t1"].get<double>(), 12.0);
    }

    // The end of input finalizes the rest as before.
    session.finish();
    lines = out.fresh();
    ASSERT_FALSE(progressOf(lines).empty());
    // The whole input is 13 s long, and the last progress line has to reach its very end although
    // no further window was filled.
    EXPECT_EQ(progressOf(lines).back(), 13.0);
}

}  // namespace
}  // namespace mirelkast::test
