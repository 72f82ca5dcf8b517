// The glimvoran speech server the build places beside the program (build/glimvoran), on its own and
// through the program's text-to-speech client: its four endpoints, the framed stream read back by the
// client's decoder, the WAV answer, the voices and speeds it gives espeak-ng, its answers to bad
// requests, and where it listens.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iterator>
#include <set>
#include <sstream>
#include <thread>

#include "glimvoran/stream_bytes.hpp"
#include "support/test_env.hpp"
#include "translation/speech_runtime.hpp"
#include "util/json.hpp"
#include "util/proc.hpp"

using namespace qv::translation;
using qv::Json;
using qv::test::read_exactly;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

fs::path shipped_folder() { return qv::test::binary_dir() / "glimvoran"; }

// Each call makes a separate counter at 0, and no test here moves one on after taking a ticket
// from it.
std::shared_ptr<EpochTicket::Counter> counter() { return std::make_shared<EpochTicket::Counter>(0); }

// The server started as the program starts it, on a free port, with espeak-ng found on `path`.
class Server {
public:
    explicit Server(const std::string& path = std::getenv("PATH"))
        : port_(qv::test::refused_loopback_port()) {
        qv::proc::Options o;
        o.argv = {(shipped_folder() / "venv/bin/python").string(), "server.py", "--port",
                  std::to_string(port_)};
        o.cwd = shipped_folder();
        // The interpreter is named by its own path, so this PATH matters for what the server looks
        // up itself, which is how a test puts its own espeak-ng in front.
        o.set_env = {{"PATH", path}};
        auto c = qv::proc::Child::start(o);
        EXPECT_TRUE(c) << (c ? "" : c.error());
        // GoogleTest's ASSERT macros cannot be used in a constructor, so a failed start is
        // recorded above and the constructor just returns, leaving child_ empty.
        if (!c) return;
        child_.emplace(std::move(*c));
        // This line doubles as the sign of readiness: once it has been read, a test can connect
        // without retrying.
        const auto line = child_->read_line(20s);
        EXPECT_EQ(line.text, "glimvoran: listening on 127.0.0.1:" + std::to_string(port_))
            << child_->take_stderr();
        ::setenv("QUORVANTELIX_TTS_PORT", std::to_string(port_).c_str(), 1);
    }
    // The client calls in these tests are given no port and rely on this variable, so it must not
    // outlast the server it names. For the same reason only one Server should live at a time.
    ~Server() { ::unsetenv("QUORVANTELIX_TTS_PORT"); }
    int port() const { return port_; }
    pid_t pid() const { return child_ ? child_->pid() : -1; }

private:
    int port_;
    std::optional<qv::proc::Child> child_;
};

struct Answer {
    int status = 0;
    std::string head, body;
};

// One request over a fresh connection, read until the server closes it.
Answer exchange(int port, const std::string& request, std::size_t read_limit = SIZE_MAX) {
    // The status stays 0 when the connection fails or no complete head arrives, so the caller's
    // status check fails with a clear value.
    Answer a;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Bounds each recv() to 30 seconds; a server that kept the connection open would otherwise
    // hang the test, since by default the reading goes on until the close.
    timeval tv{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return a;
    }
    for (std::size_t sent = 0; sent < request.size();) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error, where SIGPIPE would end
        // the whole test program.
        const auto n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        // A failed send ends only the sending: the server may have refused the request early, and
        // its answer is still read below.
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    std::string all;
    char buf[65536];
    // Up to `read_limit` bytes of the body.
    while (all.find("\r\n\r\n") == std::string::npos || all.size() - all.find("\r\n\r\n") - 4 < read_limit) {
        // One recv() may bring more than is still wanted, so the body can come out longer than
        // `read_limit`, which only decides when to stop reading.
        const auto n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        all.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    const auto end = all.find("\r\n\r\n");
    if (end == std::string::npos) return a;
    a.head = all.substr(0, end);
    a.body = all.substr(end + 4);
    // In "HTTP/1.1 200 OK" the code starts at index 9, and atoi stops at the space after it. A
    // head of 12 characters or fewer leaves the status at 0.
    if (a.head.size() > 12) a.status = std::atoi(a.head.c_str() + 9);
    return a;
}

std::string post(const std::string& path, const std::string& body) {
    return "POST " + path +
           " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

Json speech(const std::string& text, const std::string& lang, const std::string& voice) {
    return Json{{"lang", lang}, {"text", text}, {"voice", voice}};
}

WavAudio wav_of(const std::string& bytes) {
    auto wav = parse_wav(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    // Recorded here because the empty result returned for unreadable bytes could otherwise compare
    // equal to another empty one.
    EXPECT_TRUE(wav) << (wav ? "" : wav.error());
    return wav ? *wav : WavAudio{};
}

// What espeak-ng itself says for the text, with these options.
WavAudio espeak(const std::string& text, const std::string& voice, int rate = 175) {
    qv::proc::Options o;
    // The options ask for a speed in words per minute, UTF-8 input and the WAV on standard output.
    o.argv = {"espeak-ng", "-v", voice, "-s", std::to_string(rate), "-b", "1", "--stdout"};
    o.stdin_mode = qv::proc::Stdio::pipe;
    auto c = qv::proc::Child::start(o);
    EXPECT_TRUE(c);
    if (!c) return {};
    EXPECT_TRUE(c->write_stdin(text, 10s));
    // The end of input tells espeak-ng that the text is complete; without it the read below would
    // run into its time limit.
    c->close_stdin();
    const auto out = c->read_all(30s);
    EXPECT_FALSE(out.timed_out);
    return wav_of(out.out);
}

// An espeak-ng of the test's own in `dir`, running `script`; the PATH that finds it first.
std::string fake_espeak(const fs::path& dir, const std::string& script) {
    qv::test::write_file(dir / "espeak-ng", "#!/bin/sh\n" + script);
    fs::permissions(dir / "espeak-ng", fs::perms::owner_all);
    // The system folders stay on the path for the tools a script uses, such as head and sleep. A
    // script that wants the real espeak-ng must name it by full path, or it would find itself.
    return dir.string() + ":/usr/bin:/bin";
}

// The client's synthesis exchange for an English sentence in the default voice.
qv::expected<Synthesis, std::string> ask_stream(SidecarSlot& slot, const std::string& text) {
    return start_synthesis(slot, SpeechRequest{text, "en", "af_heart"}, EpochTicket::current(counter()));
}

constexpr const char* SENTENCE = "The budget review moves to Thursday afternoon.";

TEST(GlimvoranServer, StreamAndWavCarryWhatEspeakSaysAndTheClientDecodesThem) {
    Server server;
    EXPECT_EQ(exchange(server.port(), "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n").status, 200);

    const WavAudio expected = espeak(SENTENCE, "en-us+f3");
    // At 22050 samples a second this is one second of sound. It guards the comparisons below,
    // which would prove little against an empty or very short reference.
    ASSERT_GT(expected.samples.size(), 22050u) << "espeak-ng said less than a second";

    // The client's own exchange: the stream endpoint, its header and packets into the buffer.
    SidecarSlot slot;
    auto synthesis = ask_stream(slot, SENTENCE);
    ASSERT_TRUE(synthesis) << synthesis.error();
    // Checked before feed(): the rate is already known when start_synthesis() returns.
    EXPECT_EQ(synthesis->buffer()->sample_rate(), expected.sample_rate);
    auto fed = synthesis->feed();
    ASSERT_TRUE(fed) << fed.error();
    // Nothing plays from the buffer here, so the queued count is the whole sentence. This compares
    // only the number of samples; their values are compared through the WAV endpoint below.
    EXPECT_EQ(synthesis->buffer()->progress().queued, expected.samples.size());

    // The WAV endpoint: the same speech, sample for sample.
    const auto answer =
        exchange(server.port(), post("/synthesize", speech(SENTENCE, "en", "af_heart").dump()));
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_NE(answer.head.find("Content-Length: " + std::to_string(answer.body.size())), std::string::npos);
    const WavAudio wav = wav_of(answer.body);
    EXPECT_EQ(wav.sample_rate, expected.sample_rate);
    EXPECT_EQ(wav.samples, expected.samples);
    EXPECT_EQ(std::string_view(answer.body).substr(0, 4), "RIFF");
    // A 44-byte header and two bytes for each sample: 30000 samples make 60044 bytes.
    EXPECT_EQ(answer.body.size(), 44 + 2 * expected.samples.size()) << "the header's sizes are the real ones";
}

TEST(GlimvoranServer, VoicesAndSpeedsPickTheirEspeakVoiceAndRate) {
    Server server;
    struct Case {
        const char* voice;
        const char* lang;
        double speed;
        const char* espeak_voice;
        // The expected rate is 175 times the speed, rounded and kept between 80 and 450. So 1.2
        // gives 210, 1.5 gives 262.5 and thus 263, 0.25 gives 43.75 and thus 80, and 4 gives 700
        // and thus 450.
        int rate;
    };
    // The part before the plus sign follows the requested language and the part after it the
    // voice, which is why "af_heart" becomes "en-us+f3" in English but "fr-fr+f3" in French. An
    // unknown voice gets the bare language.
    const Case cases[] = {
        {"af_heart", "en", 1, "en-us+f3", 175},
        {"af_bella", "en", 1, "en-us+f4", 175},
        {"am_adam", "en", 1, "en-us+m3", 175},
        {"bf_emma", "en", 1, "en-gb+f2", 175},
        {"ef_dora", "es", 1, "es+f3", 175},
        {"em_alex", "es", 1, "es+m3", 175},
        {"ff_siwis", "fr", 1, "fr-fr+f3", 175},
        {"native_fr_thomas", "fr", 1, "fr-fr+m3", 175},
        {"native_de_anna", "de", 1, "de+f3", 175},
        {"if_sara", "it", 1, "it+f3", 175},
        {"im_nicola", "it", 1, "it+m3", 175},
        {"pf_dora", "pt", 1, "pt-br+f3", 175},
        {"pm_alex", "pt", 1, "pt-br+m3", 175},
        // A voice of one language speaking another keeps its kind; an unknown one is the default.
        {"af_heart", "fr", 1, "fr-fr+f3", 175},
        {"unknown_voice", "de", 1, "de", 175},
        {"am_adam", "ru", 1, "ru+m3", 175},
        // Catch-up speeds and the bounds of espeak-ng's rate.
        {"af_heart", "en", 1.2, "en-us+f3", 210},
        {"af_heart", "en", 1.5, "en-us+f3", 263},
        {"af_heart", "en", 0.25, "en-us+f3", 80},
        {"af_heart", "en", 4, "en-us+f3", 450},
    };
    const std::string text = "Seven quiet rivers.";
    // Each case on a thread of its own: the server answers several requests at once.
    std::vector<std::future<std::pair<Answer, WavAudio>>> runs;
    // The threads capture `c` by reference, which holds only because it names an element of
    // `cases`; a copy made by the loop would be gone while they still ran. `runs` is declared
    // after the table and the text, so on an early return its futures wait for their threads
    // before either is destroyed.
    for (const auto& c : cases)
        runs.push_back(std::async(std::launch::async, [&] {
            Json body = speech(text, c.lang, c.voice);
            // Left out at normal speed, so those cases also cover a request without the field.
            if (c.speed != 1) body["speed"] = c.speed;
            return std::pair(exchange(server.port(), post("/synthesize", body.dump())),
                             espeak(text, c.espeak_voice, c.rate));
        }));
    for (std::size_t i = 0; i < runs.size(); ++i) {
        const Case& c = cases[i];
        const auto [answer, expected] = runs[i].get();
        ASSERT_EQ(answer.status, 200) << c.voice << " " << answer.body;
        // Comparing every sample relies on espeak-ng producing the same output for the same text,
        // voice and rate.
        EXPECT_EQ(wav_of(answer.body).samples, expected.samples)
            << c.voice << " in " << c.lang << " at " << c.speed << " is not " << c.espeak_voice << " at "
            << c.rate;
    }
}

TEST(GlimvoranServer, WarmupConfirmsTheVoicesAsTheClientChecksThem) {
    Server server;
    SidecarSlot slot;
    auto epoch = counter();
    // The unknown German voice is expected to be confirmed as well, since German itself can be
    // spoken and the voice falls back to the language's default.
    auto warmed = warm_voices(slot, {{"en", "af_heart"}, {"fr", "native_fr_thomas"}, {"de", "no_such_voice"}},
                              EpochTicket::current(epoch));
    EXPECT_TRUE(warmed) << warmed.error();

    // A language it cannot speak is answered, but not confirmed.
    auto refused = warm_voices(slot, {{"en", "af_heart"}, {"xx", "af_heart"}}, EpochTicket::current(epoch));
    // One unconfirmed entry fails the whole call, although the English one beside it is fine.
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "voice warmup did not confirm every selected voice");
    const auto answer = exchange(server.port(), post("/warmup", R"({"voices":[{"lang":"xx","voice":"v"}]})"));
    // The extra parentheses keep the commas inside the braces from being taken as separators of
    // macro arguments.
    EXPECT_EQ(Json::parse(answer.body),
              (Json{{"ready", false}, {"voices", {{{"lang", "xx"}, {"voice", "v"}, {"ready", false}}}}}));
}

TEST(GlimvoranServer, BadRequestsGetAShortErrorAndTheServerCarriesOn) {
    Server server;
    // A valid body for the cases whose only fault lies outside it, such as a missing length or an
    // unknown path, and for the final request that must succeed.
    const std::string ok = speech("Hello.", "en", "af_heart").dump();
    struct Case {
        std::string request;
        int status;
        const char* error;
    };
    // The limits are tested one step past the edge: 5001 characters against 5000, and 1048577
    // bytes against the 1048576 of 1 MiB. Text made only of white space counts as missing. NaN is
    // not valid JSON, yet that case expects the complaint about the speed and not the one about
    // the body.
    const Case cases[] = {
        {post("/synthesize-stream", "nope"), 400, "body is not JSON"},
        {post("/synthesize-stream", "\xff\xfe"), 400, "body is not JSON"},
        {post("/synthesize-stream", "[1]"), 400, "body is not a JSON object"},
        {post("/synthesize-stream", R"({"lang":"en","voice":"af_heart"})"), 400, "missing text"},
        {post("/synthesize", R"({"text":" \n ","lang":"en","voice":"af_heart"})"), 400, "missing text"},
        {post("/synthesize-stream", R"({"text":7,"lang":"en","voice":"af_heart"})"), 400, "missing text"},
        {post("/synthesize-stream", speech(std::string(5001, 'a'), "en", "af_heart").dump()), 400,
         "text over 5000 characters"},
        {post("/synthesize-stream", R"({"text":"Hi.","voice":"af_heart"})"), 400, "missing lang"},
        {post("/synthesize", R"({"text":"Hi.","lang":"klingon","voice":"af_heart"})"), 400,
         "unknown language"},
        {post("/synthesize-stream", R"({"text":"Hi.","lang":"en","voice":3})"), 400,
         "voice must be a string"},
        {post("/synthesize-stream", R"({"text":"Hi.","lang":"en","voice":"af_heart","speed":"fast"})"), 400,
         "speed must be a number"},
        {post("/synthesize-stream", R"({"text":"Hi.","lang":"en","voice":"af_heart","speed":NaN})"), 400,
         "speed must be a number"},
        {post("/synthesize-stream", R"({"text":"Hi.","lang":"en","voice":"af_heart","speed":0})"), 400,
         "speed must be from 0.25 to 4.0"},
        {post("/warmup", R"({"voices":"en"})"), 400, "voices must be a list"},
        {post("/warmup", R"({"voices":[{"lang":"en"}]})"), 400, "each voice needs a lang and a voice"},
        // Over 1 MiB is refused from its announced length, before any of it is read.
        {"POST /synthesize HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1048577\r\n\r\n", 400,
         "body over 1 MiB"},
        {"POST /synthesize HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" + ok, 400, "missing Content-Length"},
        {"POST /synthesize HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400,
         "chunked bodies are not accepted"},
        {post("/speak", ok), 404, "not found"},
        {"GET /synthesize-stream HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 405, "use POST"},
    };
    for (const auto& c : cases) {
        const auto answer = exchange(server.port(), c.request);
        EXPECT_EQ(answer.status, c.status) << c.request.substr(0, 200);
        // Parsing without exceptions turns an answer that is not JSON into a value that fails the
        // comparison, so the loop goes on to the next case and the body is printed.
        EXPECT_EQ(Json::parse(answer.body, nullptr, false), (Json{{"error", c.error}})) << answer.body;
    }
    // A listener that goes away after the first packet costs nothing but that request.
    const auto cut = exchange(server.port(), post("/synthesize-stream", ok), 16);
    EXPECT_EQ(cut.status, 200);
    EXPECT_EQ(cut.body.substr(0, 4), "QVX1");
    // Asked on new connections after the cut one, first for health and then for a full synthesis,
    // since a server could still report health while no longer able to speak.
    EXPECT_EQ(exchange(server.port(), "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n").status, 200);
    EXPECT_EQ(exchange(server.port(), post("/synthesize", ok)).status, 200);
}

TEST(GlimvoranServer, AVoiceThatFailsHalfWayEndsTheStreamWithoutTheTerminator) {
    // espeak-ng that speaks, then fails.
    Server server(fake_espeak(qv::test::make_temp_dir("espeak"), "/usr/bin/espeak-ng \"$@\"\nexit 3\n"));

    SidecarSlot slot;
    auto synthesis = ask_stream(slot, "Hello.");
    // Starting succeeds because sound had already arrived when the script failed; the failure can
    // only show up in feed().
    ASSERT_TRUE(synthesis) << synthesis.error();
    auto fed = synthesis->feed();
    ASSERT_FALSE(fed);
    // Finding the text at position 0 means the message starts with it; what follows the colon is
    // left open.
    EXPECT_EQ(fed.error().rfind("TTS stream ended before success terminator: ", 0), 0u) << fed.error();
    // The sound that came before the failure stays in the buffer.
    EXPECT_GT(synthesis->buffer()->progress().queued, 0u);

    const auto wav = exchange(server.port(), post("/synthesize", speech("Hello.", "en", "af_heart").dump()));
    // Here the failure can still become a status, as this endpoint's answer carries the length of
    // the finished WAV and so cannot begin before espeak-ng has ended.
    EXPECT_EQ(wav.status, 500);
    // This script writes nothing of its own to standard error, so the message falls back to the
    // exit status; the next test's script does write there and its text is expected instead.
    EXPECT_EQ(Json::parse(wav.body, nullptr, false), (Json{{"error", "espeak-ng failed: exit status 3"}}));
}

TEST(GlimvoranServer, AVoiceThatSaysNothingIsAServerErrorBeforeAnyStream) {
    // espeak-ng that refuses at once, without reading its text.
    Server server(fake_espeak(qv::test::make_temp_dir("espeak"), "echo 'voice not found' >&2\nexit 4\n"));

    SidecarSlot slot;
    auto synthesis = ask_stream(slot, "Hello.");
    // Unlike a failure half-way, this one is reported when the synthesis starts, because no sound
    // came before the exit. The client's message carries the status line, not the JSON error
    // checked below.
    ASSERT_FALSE(synthesis);
    EXPECT_EQ(synthesis.error(), "TTS stream returned 500 Internal Server Error");
    for (const char* path : {"/synthesize-stream", "/synthesize"}) {
        const auto answer = exchange(server.port(), post(path, speech("Hello.", "en", "af_heart").dump()));
        EXPECT_EQ(answer.status, 500) << path;
        EXPECT_EQ(Json::parse(answer.body, nullptr, false),
                  (Json{{"error", "espeak-ng failed: voice not found"}}));
    }
    // Warmup is expected to notice a broken espeak-ng too, with the same message the client gives
    // for a language that cannot be spoken.
    auto warmed = warm_voices(slot, {{"en", "af_heart"}}, EpochTicket::current(counter()));
    ASSERT_FALSE(warmed);
    EXPECT_EQ(warmed.error(), "voice warmup did not confirm every selected voice");
}

TEST(GlimvoranServer, TheFirstPacketLeavesWhileEspeakIsStillSpeaking) {
    // espeak-ng that writes its first 8 KiB, then holds the rest until the test has heard them (or
    // gives up after 20 s and says so).
    const fs::path dir = qv::test::make_temp_dir("espeak");
    const std::string d = dir.string();
    // The script stores the whole WAV, sends 8192 bytes, and polls for the release file up to 400
    // times at 0.05 s, which makes the 20 s. If the file never comes it leaves `held` behind. tail
    // counts from 1, so +8193 starts at the first byte not yet sent. Braces in the script belong
    // to fmt, so a shell brace would have to be doubled.
    Server server(fake_espeak(dir, fmt::format(R"(/usr/bin/espeak-ng "$@" > {0}/all.wav
head -c 8192 {0}/all.wav
i=0
while [ ! -e {0}/release ] && [ $i -lt 400 ]; do sleep 0.05; i=$((i+1)); done
[ -e {0}/release ] || touch {0}/held
tail -c +8193 {0}/all.wav
)",
                                               d)));

    auto epoch = counter();
    // Uses the raw response in place of ask_stream(), because the test has to look at the first
    // packet's size and act before reading further.
    auto response =
        HttpAudioResponse::post("http://127.0.0.1:" + std::to_string(server.port()) + "/synthesize-stream",
                                speech(SENTENCE, "en", "af_heart").dump(), EpochTicket::current(epoch));
    ASSERT_TRUE(response) << response.error();
    ASSERT_EQ((*response)->status(), 200);
    // Reads the stream header, which has to be consumed before the first packet's length can be
    // read.
    ASSERT_TRUE(stream_header(**response));
    std::array<std::uint8_t, 4> count{};
    ASSERT_TRUE(read_exactly(**response, count)) << "the stream ended before its first packet";
    // The length is four bytes, lowest first: 00 10 00 00 means 4096 bytes of samples.
    const std::uint32_t first = count[0] | count[1] << 8 | count[2] << 16 | count[3] << 24;
    EXPECT_GT(first, 0u);
    // The first 44 of the 8192 bytes are the WAV header, so at most 8148 bytes of sound can have
    // reached the server.
    EXPECT_LE(first, 8192u - 44u) << "more than espeak-ng had written";
    std::vector<std::uint8_t> packet(first);
    // The packet is read to its end so that the decoder below starts at the next packet's length.
    ASSERT_TRUE(read_exactly(**response, packet));
    // Created only once the first packet is in hand. A server that collected the whole sentence
    // first would send nothing until the script gave up, and `held` would then exist.
    qv::test::write_file(dir / "release", "");

    // The rest follows, and the whole sentence decodes.
    auto audio = StreamingAudio::create(22050, EpochTicket::current(epoch));
    ASSERT_TRUE(audio);
    auto rest = read_pcm_traced(**response, **audio, std::nullopt);
    EXPECT_TRUE(rest) << rest.error();
    EXPECT_FALSE(fs::exists(dir / "held")) << "the first packet waited for the whole sentence";
}

// The socket inodes a process holds.
std::set<std::string> socket_inodes(pid_t pid) {
    std::set<std::string> out;
    std::error_code ec;
    // With an error code in place of exceptions, a process that has already ended yields an empty
    // set.
    for (const auto& fd : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "fd", ec)) {
        const auto target = fs::read_symlink(fd.path(), ec).string();
        // For "socket:[12345]", 14 characters long, this takes 5 characters from index 8, which is
        // "12345".
        if (target.rfind("socket:[", 0) == 0) out.insert(target.substr(8, target.size() - 9));
    }
    return out;
}

// The local addresses ("0100007F:24DD") the process listens on or receives datagrams at, with their
// kernel table.
std::vector<std::string> local_addresses(pid_t pid) {
    const auto inodes = socket_inodes(pid);
    std::vector<std::string> out;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6", "/proc/net/udp", "/proc/net/udp6"}) {
        std::ifstream in(table);
        std::string line;
        // Drops the line of column titles.
        std::getline(in, line);
        while (std::getline(in, line)) {
            std::istringstream f(line);
            std::string sl, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            // The two queue sizes are joined by a colon and read as one word, as are the timer's
            // two values, which makes the inode the tenth word.
            f >> sl >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
            const bool tcp = std::string_view(table).find("tcp") != std::string_view::npos;
            // State 0A is a listening TCP socket, so accepted connections are left out. UDP has no
            // such state, so any UDP socket of the process counts.
            if (inodes.count(inode) && (!tcp || state == "0A"))
                out.push_back(std::string(table) + " " + local);
        }
    }
    return out;
}

TEST(GlimvoranServer, TheClientStartsTheShippedServerOnItsPortAndItListensOnLoopbackOnly) {
    ASSERT_TRUE(fs::exists(shipped_folder() / "venv/bin/python")) << "the build runs glimvoran/setup.sh";
    const int port = qv::test::refused_loopback_port();
    ::setenv("QUORVANTELIX_GLIMVORAN", shipped_folder().c_str(), 1);
    ::setenv("QUORVANTELIX_TTS_PORT", std::to_string(port).c_str(), 1);
    SidecarSlot slot;
    auto epoch = counter();
    auto running = ensure_sidecar_running(slot, EpochTicket::current(epoch));
    ASSERT_TRUE(running) << running.error();
    // A child in the slot shows that this call started the server itself and did not find one
    // already answering on the port.
    ASSERT_TRUE(slot.child);
    EXPECT_TRUE(sidecar_is_healthy(static_cast<std::uint16_t>(port)));

    char hex[16];
    std::snprintf(hex, sizeof hex, "0100007F:%04X", port);
    // The whole list is compared, so a second listener on another address, over IPv6 or on UDP
    // would fail the test as well.
    EXPECT_EQ(local_addresses(slot.child->pid()),
              std::vector<std::string>{"/proc/net/tcp " + std::string(hex)});

    stop_sidecar(slot);
    EXPECT_FALSE(sidecar_is_healthy(static_cast<std::uint16_t>(port)));
    ::unsetenv("QUORVANTELIX_GLIMVORAN");
    ::unsetenv("QUORVANTELIX_TTS_PORT");
}

// A server of ours that dies is reaped at once (no zombie left while nobody asks), the next
// request starts a new one and is answered, and the end is there to be told once.
TEST(GlimvoranServer, AKilledServerIsReapedAndReplacedByTheNextRequest) {
    const int port = qv::test::refused_loopback_port();
    ::setenv("QUORVANTELIX_GLIMVORAN", shipped_folder().c_str(), 1);
    ::setenv("QUORVANTELIX_TTS_PORT", std::to_string(port).c_str(), 1);
    SidecarSlot slot;
    auto running = ensure_sidecar_running(slot, EpochTicket::current(counter()));
    ASSERT_TRUE(running) << running.error();
    // Kept because the slot will hold another process later, and the two ids are compared.
    const pid_t first = slot.child->pid();
    ::kill(first, SIGKILL);
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    const auto proc_entry = "/proc/" + std::to_string(first);
    // A dead process that nobody has waited for keeps its entry in /proc, so the entry's
    // disappearance shows that it was reaped and not merely killed.
    while (::access(proc_entry.c_str(), F_OK) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    EXPECT_NE(::access(proc_entry.c_str(), F_OK), 0) << "awaited the killed server to be reaped within 30 s";
    // Reaping alone records no loss; it is the next request, finding the server gone, that does.
    EXPECT_FALSE(take_sidecar_loss(slot)) << "nothing noticed it yet";

    auto synthesis = ask_stream(slot, SENTENCE);
    ASSERT_TRUE(synthesis) << synthesis.error();
    EXPECT_TRUE(synthesis->feed());
    ASSERT_TRUE(slot.child);
    EXPECT_NE(slot.child->pid(), first);
    const auto lost = take_sidecar_loss(slot);
    ASSERT_TRUE(lost);
    // The loss names the signal that ended the first server, even though its replacement is
    // already running.
    EXPECT_NE(lost->find("SIGKILL"), std::string::npos) << *lost;
    EXPECT_FALSE(take_sidecar_loss(slot)) << "told once";

    stop_sidecar(slot);
    ::unsetenv("QUORVANTELIX_GLIMVORAN");
    ::unsetenv("QUORVANTELIX_TTS_PORT");
}

TEST(GlimvoranServer, RefusesToStartWithoutAUsablePort) {
    // 0 and 70000 lie outside the range of usable ports and "x" is no number. "+80" is there
    // because Python's int() would accept it as 80, so the server has to check the text more
    // strictly.
    for (const char* port : {"0", "70000", "+80", "x"}) {
        qv::proc::Options o;
        o.argv = {(shipped_folder() / "venv/bin/python").string(), "server.py", "--port", port};
        o.cwd = shipped_folder();
        auto c = qv::proc::Child::start(o);
        ASSERT_TRUE(c);
        // Reads until the output ends, so the error text is complete before the exit status is
        // asked for.
        const auto out = c->read_all(20s);
        const auto status = c->wait_for(20s);
        ASSERT_TRUE(status);
        EXPECT_EQ(status->code, 2) << port << ": " << out.err;
        EXPECT_NE(out.err.find("not a port"), std::string::npos) << out.err;
    }
}

// The server watches the program that started it: when that program is killed, the server ends
// too, even when nothing else (no pipe, no signal of ours) tells it. Here its parent is a shell
// that sends it nothing.
TEST(GlimvoranServer, EndsWhenTheProgramThatStartedItIsKilled) {
    const int port = qv::test::refused_loopback_port();
    qv::proc::Options o;
    // The shell ignores TERM and HUP, and its background child inherits that. Standard input comes
    // from /dev/null, so no closing pipe gives the end away, and `wait` keeps the shell alive as
    // the server's parent.
    o.argv = {"/bin/sh", "-c",
              "trap '' TERM HUP; venv/bin/python server.py --port " + std::to_string(port) +
                  " </dev/null & echo $!; wait"};
    o.cwd = shipped_folder();
    // Zero asks for no signal on the parent's death, so that the server has to notice it by
    // itself.
    o.parent_death_signal = 0;
    auto shell = qv::proc::Child::start(o);
    ASSERT_TRUE(shell) << shell.error();
    // The shell prints the server's process id; the server shares the same output and adds its own
    // line after it.
    const auto pid_line = shell->read_line(20s);
    const pid_t server = static_cast<pid_t>(std::atoi(pid_line.text.c_str()));
    // Text that is not a number becomes 0, and this stops the test before the cleanup could pass 0
    // to kill(), which would signal the test's own process group.
    ASSERT_GT(server, 0) << pid_line.text;
    const auto listening = shell->read_line(20s);
    ASSERT_EQ(listening.text, "glimvoran: listening on 127.0.0.1:" + std::to_string(port))
        << shell->take_stderr();

    // SIGKILL cannot be trapped, so the shell gets no chance to pass anything on to the server.
    shell->signal(SIGKILL);
    ASSERT_TRUE(shell->wait_for(10s));
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    // Gone, or a zombie waiting for whoever adopted it.
    const auto alive = [server] {
        std::ifstream in("/proc/" + std::to_string(server) + "/stat");
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The line reads like "1234 (python) S 1", with the state two characters after the name's
        // closing parenthesis. The last one is looked for because the name may itself contain
        // parentheses.
        const auto paren = stat.rfind(')');
        // A process that is gone leaves nothing to read, so no parenthesis is found and it counts
        // as ended.
        return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
    };
    while (alive() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    // Read once, so that the check and the cleanup below act on the same answer.
    const bool ended = !alive();
    EXPECT_TRUE(ended) << "awaited the server's end within 30 s of its parent's SIGKILL";
    // Keeps a server that did not end from outliving the test and holding its port.
    if (!ended) ::kill(server, SIGKILL);
}

}  // namespace
