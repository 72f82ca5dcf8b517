// The decoder over real files made by ffmpeg: direct decoding, the ffmpeg pre-conversion with its
// temporary file and limit, and the failures a user sees.
#include "audio/decoder.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <random>

#include "audio/decoder/fixtures.hpp"
#include "support/test_env.hpp"
#include "whisper_engine/support/scripted_backend.hpp"  // TerminalLog

namespace qv::audio::decoder {
namespace {

namespace fs = std::filesystem;
using Report = std::pair<std::uint32_t, std::string>;

// Decodes real files from disk and checks the samples, the stated format, the progress reports and
// the error texts. WAV, MP3, FLAC, Ogg, M4A and ADTS files are read directly, while WebM and
// Matroska files first pass through an ffmpeg process that writes a temporary file beside the
// input. Recorded collects the reports in order; its callback holds a pointer to the object, so
// the object must stay in place and outlive the decode call. Tests that involve ffmpeg finish by
// looking for leftovers with TEMP_PREFIX, after success, failure and timeout alike.
struct Recorded {
    std::vector<Report> reports;
    ProgressCallback callback() {
        return [this](std::uint32_t p, const std::string& m) { reports.emplace_back(p, m); };
    }
};

TEST(Decoder, SixteenKilohertzMonoWavComesBackSampleForSample) {
    auto& log = qv::test::TerminalLog::get();
    const fs::path dir = qv::test::make_temp_dir("dec");
    std::vector<float> tone(32000);
    for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = 0.5f * std::sin(static_cast<float>(i) * 0.05f);
    qv::test::pcm16_wav(dir / "two.wav", tone, 16000);

    Recorded rec;
    auto decoded = decode_audio_file_with_progress(dir / "two.wav", rec.callback());
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(decoded->samples.size(), 32000u);
    EXPECT_EQ(decoded->sample_rate, 16000u);
    EXPECT_EQ(decoded->channels, 1u);
    EXPECT_DOUBLE_EQ(decoded->duration_seconds, 2.0);
    EXPECT_TRUE(log.wait_for("Decoded 32000 samples (2.00s) at 16000Hz, 1 channels")) << log.text();
    // The container states its length: a report every tenth or so, then the final one.
    ASSERT_GE(rec.reports.size(), 6u);
    // Reports come when decoding has passed a tenth, not exactly on it, so the first may be
    // anything from 10 to 19. The next check ties the text to that same number.
    EXPECT_GE(rec.reports.front().first, 10u);
    EXPECT_LT(rec.reports.front().first, 20u);
    EXPECT_EQ(rec.reports.front().second, fmt::format("Decoding audio: {}%", rec.reports.front().first));
    EXPECT_EQ(rec.reports.back(), Report(100, "Decoding complete"));

    const std::vector<float> mono = decoded->to_whisper_format_with_progress();
    ASSERT_EQ(mono.size(), 32000u);
    // Already mono, at 16 kHz and with a peak of about 0.5, the audio needs no mixing, resampling
    // or scaling, so the conversion must return it bit for bit.
    EXPECT_EQ(mono, decoded->samples);
    // The tolerance is one 16-bit step. Rounding in the fixture costs up to half a step, and a
    // decoder that divides by 32768 instead of 32767 adds at most another half at level 0.5. The
    // stride of 997 samples 33 places across the file.
    for (std::size_t i = 0; i < tone.size(); i += 997) EXPECT_NEAR(mono[i], tone[i], 1.0 / 32767);
}

TEST(Decoder, WebmInCapitalsGoesThroughFfmpegAndLeavesNoTemporaryFile) {
    const fs::path dir = qv::test::make_temp_dir("webm");
    qv::test::tone_file(dir / "talk.webm", 1.5, 48000, 2, "-c:a libopus");
    // Only the case of the extension changes, so the conversion reports below prove that the
    // choice of the ffmpeg route ignores case.
    fs::rename(dir / "talk.webm", dir / "TALK.WEBM");

    Recorded rec;
    auto decoded = decode_audio_file_with_progress(dir / "TALK.WEBM", rec.callback());
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(decoded->channels, 2u);
    EXPECT_EQ(decoded->sample_rate, 48000u);
    // Lossy codecs work in whole frames and add padding, so the length is only near 1.5 s.
    EXPECT_NEAR(decoded->duration_seconds, 1.5, 0.05);
    ASSERT_GE(rec.reports.size(), 3u);
    EXPECT_EQ(rec.reports[0], Report(0, "Converting audio format with FFmpeg..."));
    // Conversion runs its own course from 0 to 100 before decoding reports anything, so
    // percentages over the whole call can fall back. A consumer must not expect them only to rise.
    EXPECT_EQ(rec.reports[1], Report(100, "FFmpeg conversion complete"));
    EXPECT_EQ(rec.reports.back(), Report(100, "Decoding complete"));
    EXPECT_TRUE(qv::test::files_with_prefix(dir, TEMP_PREFIX).empty());

    // Stereo becomes the mean of both channels, at 16 kHz.
    const auto mono = decoded->to_whisper_format_with_progress();
    // About 24000 samples for 1.5 s. A result that kept the channels interleaved would be twice as
    // long, and one left at 48 kHz three times.
    EXPECT_NEAR(static_cast<double>(mono.size()), decoded->duration_seconds * 16000, 2);
}

TEST(Decoder, FailuresNameTheirCauseAndLeaveNoTemporaryFile) {
    const fs::path dir = qv::test::make_temp_dir("bad");
    // The fixed seed gives the same noise bytes on every run, so a failure can be repeated.
    std::mt19937 rng(7);
    std::string noise(20000, '\0');
    for (char& c : noise) c = static_cast<char>(rng());
    qv::test::write_file(dir / "noise.mkv", noise);
    qv::test::write_file(dir / "noise.mp3", noise);
    qv::test::pcm16_wav(dir / "empty.wav", {}, 16000);

    auto mkv = decode_audio_file_with_progress(dir / "noise.mkv");
    ASSERT_FALSE(mkv);
    // The exit status itself is ffmpeg's choice, so only the text before and after it is fixed
    // here.
    EXPECT_TRUE(mkv.error().starts_with("FFmpeg conversion failed with exit code: exit status: "))
        << mkv.error();
    EXPECT_TRUE(mkv.error().ends_with(". The file may be corrupted or in an unsupported format."))
        << mkv.error();
    EXPECT_TRUE(qv::test::files_with_prefix(dir, TEMP_PREFIX).empty());

    // One case for each stage that can fail in direct decoding: opening the file, recognising its
    // format, and finding samples in it. Prefixes are enough because the first two messages go on
    // with a cause that varies by system or library.
    const struct {
        fs::path path;
        std::string prefix;
    } cases[] = {
        {dir / "missing.wav", "Failed to open audio file '" + (dir / "missing.wav").string() + "': "},
        {dir / "noise.mp3", "Failed to probe audio format: "},
        {dir / "empty.wav", "No audio samples decoded from file"},
    };
    for (const auto& c : cases) {
        Recorded rec;
        auto r = decode_audio_file_with_progress(c.path, rec.callback());
        ASSERT_FALSE(r) << c.path;
        EXPECT_TRUE(r.error().starts_with(c.prefix)) << r.error();
    }
    // An audio-free container still reports the end of decoding first.
    Recorded rec;
    (void)decode_audio_file_with_progress(dir / "empty.wav", rec.callback());
    ASSERT_FALSE(rec.reports.empty());
    EXPECT_EQ(rec.reports.back(), Report(100, "Decoding complete"));
}

TEST(Decoder, AZeroSampleRateIsRefused) {
    const fs::path dir = qv::test::make_temp_dir("rate0");
    qv::test::pcm16_wav(dir / "zero.wav", std::vector<float>(1600, 0.1f), 0);
    auto r = decode_audio_file_with_progress(dir / "zero.wav");
    ASSERT_FALSE(r);
    // Either layer may refuse the file: the format reader while probing the header, or the
    // decoder's own check once a track is found. What counts is that no duration is ever computed
    // with a rate of zero.
    EXPECT_TRUE(r.error() == "Unknown sample rate" || r.error().starts_with("Failed to probe audio format: "))
        << r.error();
}

TEST(Decoder, AHangingFfmpegIsKilledAtItsLimit) {
    const fs::path dir = qv::test::make_temp_dir("hang");
    const fs::path fake = dir / "ffmpeg";
    // With exec the shell becomes the sleep process, so killing the started process ends the
    // sleeper too. Without it, a child could go on sleeping for ten minutes after the shell had
    // died.
    qv::test::write_file(fake, "#!/bin/sh\nexec sleep 600\n");
    fs::permissions(fake, fs::perms::owner_all);
    qv::test::write_file(dir / "talk.webm", "not really webm");

    FfmpegOptions options;
    options.locate = [fake] { return std::optional<fs::path>(fake); };
    // With nothing added per MiB the limit is 300 ms whatever the file size, which is why the
    // message can be compared exactly, as 0.3 s.
    options.base_limit = std::chrono::milliseconds(300);
    options.per_mib_limit = std::chrono::milliseconds(0);
    auto r = decode_audio_file_with_progress(dir / "talk.webm", {}, options);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Failed to wait for ffmpeg process: timed out after 0.3 s");
    EXPECT_TRUE(qv::test::files_with_prefix(dir, TEMP_PREFIX).empty());

    // An empty result means that no ffmpeg was found; the call must then fail with advice to the
    // user before any process is started.
    options.locate = [] { return std::optional<fs::path>(); };
    r = decode_audio_file_with_progress(dir / "talk.webm", {}, options);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(),
              "FFmpeg is unavailable. Reinstall an approved Quorvantelix bundle or ask your administrator to "
              "install "
              "FFmpeg on PATH. Automatic downloads are disabled.");
}

TEST(Decoder, ARelativeNameThatLooksLikeAnFfmpegProtocolIsReadAsAFile) {
    const fs::path dir = qv::test::make_temp_dir("protocol");
    qv::test::tone_file(dir / "tone.webm", 1, 16000, 1, "-c:a libopus");
    // Renamed afterwards because ffmpeg itself would take an output name starting with "concat:"
    // as a protocol.
    fs::rename(dir / "tone.webm", dir / "concat:tone.webm");
    // The name has to be relative, since a leading directory would hide the "concat:" prefix. The
    // working directory belongs to the whole process, not to this test alone.
    fs::current_path(dir);
    auto r = decode_audio_file_with_progress("concat:tone.webm");
    ASSERT_TRUE(r) << r.error();
    EXPECT_NEAR(r->duration_seconds, 1.0, 0.05);
    EXPECT_TRUE(qv::test::files_with_prefix(dir, TEMP_PREFIX).empty());
}

TEST(Decoder, ProgressFollowsWhatTheContainerStates) {
    const fs::path dir = qv::test::make_temp_dir("formats");
    qv::test::tone_file(dir / "tone.mp3", 3, 44100, 1);
    // "-f adts" asks for the bare stream of AAC frames, which has no header for the whole file.
    qv::test::tone_file(dir / "tone.aac", 3, 44100, 1, "-c:a aac -f adts");
    qv::test::tone_file(dir / "tone.flac", 3, 22050, 2);
    qv::test::tone_file(dir / "tone.ogg", 3, 32000, 1, "-c:a libvorbis");
    qv::test::tone_file(dir / "tone.m4a", 3, 44100, 1, "-c:a aac");

    for (const char* name : {"tone.mp3", "tone.flac", "tone.ogg", "tone.m4a", "tone.aac"}) {
        SCOPED_TRACE(name);
        Recorded rec;
        auto r = decode_audio_file_with_progress(dir / name, rec.callback());
        ASSERT_TRUE(r) << r.error();
        EXPECT_NEAR(r->duration_seconds, 3.0, 0.1);
        ASSERT_FALSE(rec.reports.empty());
        EXPECT_EQ(rec.reports.back(), Report(100, "Decoding complete"));
        for (const auto& [p, m] : rec.reports) EXPECT_LE(p, 100u);
        if (std::string(name) == "tone.aac") {
            // Raw ADTS states no length (only a bit-rate estimate): no intermediate reports.
            EXPECT_EQ(rec.reports.size(), 1u);
        } else {
            // The count includes the final report, so at least seven came during decoding. One for
            // each tenth would give about ten, and the margin allows for containers whose packets
            // or stated length fall unevenly.
            EXPECT_GE(rec.reports.size(), 8u);
        }
    }
}

}  // namespace
}  // namespace qv::audio::decoder
