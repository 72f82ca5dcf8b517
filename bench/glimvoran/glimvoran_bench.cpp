// The shipped glimvoran server speaking a 20-word sentence: the time from the request to its first
// PCM packet and the real-time factor of the whole stream (seconds of synthesis per second of
// speech), read with the program's own client, against espeak-ng writing the same sentence to a WAV
// file alone.
#include <benchmark/benchmark.h>

#include <array>

#include "glimvoran/stream_bytes.hpp"
#include "support/test_env.hpp"
#include "translation/speech_runtime.hpp"
#include "util/proc.hpp"

using namespace qv::translation;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

// Both benchmarks speak this same text, so their audio lengths and real-time factors can be set
// side by side.
constexpr const char* SENTENCE =
    "The budget review moves to Thursday afternoon, so please bring the figures for the new office "
    "and the travel plans.";  // 20 words

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Reads the length in front of each packet, lowest byte first: 00 10 00 00 gives 4096. Each byte
// is widened before its shift, since a high byte of 0x80 or more would not fit a signed int after
// moving up 24 bits.
std::uint32_t le32(const std::array<std::uint8_t, 4>& b) {
    return std::uint32_t(b[0]) | std::uint32_t(b[1]) << 8 | std::uint32_t(b[2]) << 16 |
           std::uint32_t(b[3]) << 24;
}

// Runs the server as a child process for as long as the object lives. Construction does not throw
// on a failed start but leaves ready() false, so callers must check it before using the port.
class Server {
public:
    Server() : port_(qv::test::refused_loopback_port()) {
        const fs::path folder = qv::test::binary_dir() / "glimvoran";
        qv::proc::Options o;
        // server.py is a relative name and is found through the working directory set below.
        o.argv = {(folder / "venv/bin/python").string(), "server.py", "--port", std::to_string(port_)};
        o.cwd = folder;
        o.stderr_mode = qv::proc::Stdio::null;
        if (auto c = qv::proc::Child::start(o)) {
            child_.emplace(std::move(*c));
            // The first line on the child's standard output, whatever it says, counts as the sign
            // of readiness. Silence for 20 seconds leaves ready_ false.
            ready_ = child_->read_line(std::chrono::seconds(20)).status == qv::proc::ReadStatus::line;
        }
    }
    bool ready() const { return ready_; }
    int port() const { return port_; }

private:
    int port_;
    bool ready_ = false;
    std::optional<qv::proc::Child> child_;
};

void BM_StreamFirstPacket(benchmark::State& state) {
    // Started ahead of the loop, so the server's start-up is in none of the figures.
    Server server;
    if (!server.ready()) {
        state.SkipWithError("the glimvoran server did not start");
        return;
    }
    const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/synthesize-stream";
    const std::string body = synthesis_body(SENTENCE, "en", "af_heart", 1.0f);
    // Nothing here advances the counter, so every request gets a ticket for the same epoch.
    auto epoch = std::make_shared<EpochTicket::Counter>(0);
    double total = 0, audio = 0;
    std::vector<std::uint8_t> pcm(MAX_TTS_PACKET);
    for (auto _ : state) {
        const auto start = Clock::now();
        auto response = HttpAudioResponse::post(url, body, EpochTicket::current(epoch));
        if (!response || (*response)->status() != 200) {
            state.SkipWithError("the stream request failed");
            return;
        }
        // The header comes before the packets and has to be consumed first; it yields the sample
        // rate that later turns samples into seconds.
        auto rate = stream_header(**response);
        if (!rate) {
            state.SkipWithError(rate.error().c_str());
            return;
        }
        std::size_t samples = 0;
        bool first = true;
        // Each packet is a four-byte length followed by that many bytes, and a length of zero ends
        // the stream. Running out of data before that zero is treated as a failure, not as a short
        // sentence.
        for (;;) {
            std::array<std::uint8_t, 4> count{};
            if (!qv::test::read_exactly(**response, count)) {
                state.SkipWithError("the stream ended without its terminator");
                return;
            }
            const std::uint32_t n = le32(count);
            if (n == 0) break;
            // The size test must come first, because taking more than the buffer holds from the
            // span is undefined.
            if (n > MAX_TTS_PACKET || !qv::test::read_exactly(**response, std::span(pcm).first(n))) {
                state.SkipWithError("a broken packet");
                return;
            }
            // Reported time stops once the first packet has been read in full; the later ones
            // count only towards total.
            if (first) state.SetIterationTime(seconds_since(start));
            first = false;
            // Samples are two bytes each, so a packet of 4800 bytes adds 2400, or 0.1 s at a rate
            // of 24000.
            samples += n / 2;
        }
        total += seconds_since(start);
        audio += static_cast<double>(samples) / *rate;
    }
    state.counters["audio_s_per_run"] = audio / static_cast<double>(state.iterations());
    // Summed over all runs: 3 s of synthesis for 12 s of speech gives 0.25, and below 1 is faster
    // than real time.
    state.counters["stream_rtf"] = total / audio;
}

void BM_EspeakWavAlone(benchmark::State& state) {
    const fs::path wav = qv::test::make_temp_dir("bench") / "sentence.wav";
    double total = 0, audio = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        qv::proc::Options o;
        o.argv = {"espeak-ng", "-v", "en-us+f3", "-s", "175", "-b", "1", "-w", wav.string(), SENTENCE};
        o.stdout_mode = qv::proc::Stdio::null;
        o.stderr_mode = qv::proc::Stdio::null;
        auto c = qv::proc::Child::start(o);
        // A process that did not start gives an empty status, so it ends in the same error as a
        // timeout or a failing exit.
        const auto status = c ? c->wait_for(std::chrono::seconds(30)) : std::nullopt;
        if (!status || !status->success()) {
            state.SkipWithError("espeak-ng failed");
            return;
        }
        // Taken before the file is read back, so the time covers starting the process and writing
        // the WAV but not parsing it.
        const double took = seconds_since(start);
        state.SetIterationTime(took);
        total += took;
        const std::string bytes = qv::test::read_file(wav);
        auto parsed = parse_wav(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
        if (!parsed) {
            state.SkipWithError(parsed.error().c_str());
            return;
        }
        audio += static_cast<double>(parsed->samples.size()) / parsed->sample_rate;
    }
    state.counters["audio_s_per_run"] = audio / static_cast<double>(state.iterations());
    state.counters["wav_rtf"] = total / audio;
}

}  // namespace

// Manual time makes the reported figure the one passed to SetIterationTime. With a fixed count the
// library makes no trial runs to choose one, which would each start another server.
BENCHMARK(BM_StreamFirstPacket)->Iterations(30)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EspeakWavAlone)->Iterations(30)->UseManualTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
