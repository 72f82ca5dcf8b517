// The pure pieces of spoken output: the port variable, the request body, WAV reading, the short
// error text and the echo normalisation.
#include <gtest/gtest.h>

#include <cstdlib>

#include "translation/speech.hpp"
#include "translation/speech_runtime.hpp"

using namespace qv::translation;

namespace {

// Low byte first, as WAV files store numbers: 0x1234 is written as 34 12.
void put16(std::string& b, std::uint16_t v) {
    b.push_back(static_cast<char>(v & 0xFF));
    b.push_back(static_cast<char>(v >> 8));
}
// Writing the low half first keeps the whole value little-endian.
void put32(std::string& b, std::uint32_t v) {
    put16(b, static_cast<std::uint16_t>(v & 0xFFFF));
    put16(b, static_cast<std::uint16_t>(v >> 16));
}
std::string chunk(const std::string& id, const std::string& data) {
    std::string c = id;
    put32(c, static_cast<std::uint32_t>(data.size()));
    c += data;
    // Chunks start at even offsets, so odd data gets a padding byte that the size field does not
    // count: "abc" has size 3 but takes four bytes.
    if (data.size() % 2) c.push_back('\0');
    return c;
}
std::string fmt_chunk(std::uint16_t format, std::uint16_t channels, std::uint32_t rate, std::uint16_t bits) {
    std::string f;
    put16(f, format);
    put16(f, channels);
    put32(f, rate);
    // Bytes per second, then bytes per frame: 22050 Hz stereo at 16 bits gives 88200 and 4.
    put32(f, rate * channels * bits / 8);
    put16(f, static_cast<std::uint16_t>(channels * bits / 8));
    put16(f, bits);
    return chunk("fmt ", f);
}
std::string samples16(std::initializer_list<std::int16_t> s) {
    std::string d;
    // The cast keeps the bit pattern of negative values: -32768 becomes 0x8000 and is written as
    // 00 80.
    for (auto v : s) put16(d, static_cast<std::uint16_t>(v));
    return d;
}
std::string riff(const std::string& chunks) {
    std::string w = "RIFF";
    // The RIFF size leaves out its own eight bytes of tag and size, but includes the four of
    // "WAVE".
    put32(w, static_cast<std::uint32_t>(4 + chunks.size()));
    return w + "WAVE" + chunks;
}
qv::expected<WavAudio, std::string> parse(const std::string& bytes) {
    return parse_wav(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace

// Whatever is not accepted falls back to 8941, whether unset, empty, malformed or out of range.
// One leading plus is allowed, a second is not; 65535 is the largest value and 70000 is already
// beyond it.
TEST(TtsPort, OnlyAnUnsigned16BitDecimalNumberIsTaken) {
    struct Case {
        const char* value;
        std::uint16_t port;
    };
    const Case cases[] = {{nullptr, 8941}, {"", 8941},      {"abc", 8941},  {"70000", 8941},
                          {"-1", 8941},    {"+9000", 9000}, {"9000", 9000}, {"++9000", 8941},
                          {"90 00", 8941}, {"65535", 65535}};
    for (const auto& c : cases) EXPECT_EQ(parse_tts_port(c.value), c.port) << (c.value ? c.value : "(unset)");

    ::unsetenv("QUORVANTELIX_TTS_PORT");
    EXPECT_EQ(tts_port(), 8941);
    ::setenv("QUORVANTELIX_TTS_PORT", "+9000", 1);
    EXPECT_EQ(tts_port(), 9000);  // read again at every use
}

TEST(SynthesisBody, KeysAlphabeticalAndSpeedOnlyWhenItMatters) {
    EXPECT_EQ(synthesis_body("Hello.", "en", "af_heart", 1.0f),
              R"({"lang":"en","text":"Hello.","voice":"af_heart"})");
    // The float sum is only close to 1.1, yet the body must show the short form 1.1 and not the
    // float's stray digits.
    EXPECT_EQ(synthesis_body("a", "fr", "v", 1.0f + 0.20000005f * 0.5f),
              R"({"lang":"fr","speed":1.1,"text":"a","voice":"v"})");
    // A speed of 1.004 is near enough to 1 that the key is left out altogether.
    EXPECT_EQ(synthesis_body("a", "fr", "v", 1.004f), R"({"lang":"fr","text":"a","voice":"v"})");
    EXPECT_EQ(synthesis_body("a", "fr", "v", 1.0f + 0.20000005f),
              R"({"lang":"fr","speed":1.2,"text":"a","voice":"v"})");
}

TEST(ParseWav, FormatsChunksAndErrors) {
    // Stereo averages to mono; an odd-sized chunk before "data" is skipped with its padding byte.
    auto stereo = parse(riff(fmt_chunk(1, 2, 22050, 16) + chunk("LIST", "abc") +
                             chunk("data", samples16({16384, 0, -32768, -32768, 100}))));
    ASSERT_TRUE(stereo) << stereo.error();
    EXPECT_EQ(stereo->sample_rate, 22050u);
    ASSERT_EQ(stereo->samples.size(), 2u);  // the trailing half frame is dropped
    // Samples are divided by 32768 and averaged per frame: (0.5 + 0) / 2 = 0.25, and two times
    // -32768 gives -1. The fifth value, 100, has no partner and makes no frame.
    EXPECT_FLOAT_EQ(stereo->samples[0], 0.25f);
    EXPECT_FLOAT_EQ(stereo->samples[1], -1.0f);

    // A later "data" chunk replaces an earlier one.
    auto later = parse(riff(fmt_chunk(1, 1, 8000, 16) + chunk("data", samples16({1, 2})) +
                            chunk("data", samples16({16384}))));
    ASSERT_TRUE(later);
    ASSERT_EQ(later->samples.size(), 1u);
    // Only the second chunk counts: 16384 / 32768 = 0.5, with nothing left of the samples 1 and 2.
    EXPECT_FLOAT_EQ(later->samples[0], 0.5f);

    struct Case {
        const char* name;
        std::string bytes;
        std::string error;
    };
    // Each input has one defect, so the error can be tied to it. The "not wave" input is 64 bytes
    // long, which means its wrong tag is what gets it refused and not its length, unlike "short".
    const Case cases[] = {
        {"8-bit", riff(fmt_chunk(1, 1, 8000, 8) + chunk("data", std::string(40, '\x80'))),
         "unsupported WAV: format=1 bits=8"},
        {"float", riff(fmt_chunk(3, 1, 8000, 32) + chunk("data", std::string(40, '\0'))),
         "unsupported WAV: format=3 bits=32"},
        {"no data", riff(fmt_chunk(1, 1, 8000, 16) + chunk("LIST", std::string(20, 'x'))),
         "WAV has no data chunk"},
        {"no fmt", riff(chunk("data", std::string(40, '\0'))), "WAV has no fmt chunk"},
        {"short", "RIFF", "not a RIFF/WAVE file"},
        {"not wave", "RIFX" + std::string(60, '\0'), "not a RIFF/WAVE file"},
    };
    for (const auto& c : cases) {
        auto r = parse(c.bytes);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error(), c.error) << c.name;
    }
}

TEST(ShortError, FirstLineCutAt120Characters) {
    const std::string long_line(130, 'x');
    struct Case {
        std::string error;
        std::string shown;
    };
    // Text of exactly 120 characters stays as it is; the ellipsis is added only when something was
    // cut, and comes on top of the 120. An empty error still gives the user a message.
    const Case cases[] = {
        {long_line, std::string(120, 'x').append("\u2026")},
        {std::string(120, 'y'), std::string(120, 'y')},
        {"first\r\nsecond", "first"},
        {"first\nsecond", "first"},
        {"", "playback failed"},
        // Characters, not bytes: 121 two-byte letters keep 120 of them.
        {[] {
             // The lambda builds the string inside the initialiser. It has 242 bytes, so a cut by
             // bytes would keep only 60 letters.
             std::string s;
             for (int i = 0; i < 121; ++i) s += "\u00e9";
             return s;
         }(),
         [] {
             std::string s;
             for (int i = 0; i < 120; ++i) s += "\u00e9";
             return s.append("\u2026");
         }()},
    };
    for (const auto& c : cases) EXPECT_EQ(short_error(c.error), c.shown) << c.error;
}

TEST(NormalizeForEcho, LowerCaseWordsWithoutPunctuation) {
    // Punctuation is removed without leaving a gap, so "C'est" becomes "cest" and not two words.
    // Runs of spaces shrink to one and the ends are trimmed, while accented letters stay.
    EXPECT_EQ(normalize_for_echo("  Hello,   WORLD! C'est l'été.  "), "hello world cest lété");
    // The tab counts as a space, and lower-casing reaches beyond ASCII: Ä becomes ä, and ß stays.
    EXPECT_EQ(normalize_for_echo("Straße 42\tÄpfel"), "straße 42 äpfel");
    // Text made only of punctuation leaves an empty string.
    EXPECT_EQ(normalize_for_echo("?!..."), "");
}
