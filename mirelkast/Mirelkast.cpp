/*
 * Reads a stream of 32-bit float samples, diarizes it window by window and writes segment and
 * progress lines, then speaker profiles at the end. runMirelkast() parses the options, loads the
 * models and feeds each read to StreamingSession::append(), while an optional second descriptor
 * brings requests to make results final early. The session keeps only recent samples: `cursor` is
 * the next window's start within them and `baseOffset` the stream position of the first one, so
 * any trimming must change both. finish() comes once, after the last append, because it pads the
 * audio with silence.
 */
#include "Mirelkast.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <utility>

#include "Shared/AppLogger.hpp"

namespace mirelkast {

UsageError usage(const std::string& message) { return UsageError(message); }

// The window length comes from the options but the overlap is zero, because StreamingSession makes
// windows overlap itself by advancing one hop at a time.
DiarizerConfig Options::diarizerConfig() const {
    DiarizerConfig config = DiarizerConfig::defaultConfig();
    config.clusteringThreshold = threshold;
    config.minSpeechDuration = 0.25f;
    config.minEmbeddingUpdateDuration = 0.5f;
    config.minSilenceGap = 0.2f;
    config.debugMode = false;
    config.chunkDuration = static_cast<float>(chunkSeconds);
    config.chunkOverlap = 0;
    return config;
}

std::unique_ptr<DiarizerManager> Options::makeDiarizer() const {
    auto diarizer = std::make_unique<DiarizerManager>(diarizerConfig());
    // The threshold lives in two places, the configuration and the speaker manager, and both must
    // get the same value.
    diarizer->speakerManager.speakerThreshold = threshold;
    return diarizer;
}

namespace {

// Accepts an optional sign and decimal digits only, with nothing before or after. On failure `out`
// is untouched, so the caller's earlier value stands.
bool parseInt64(const std::string& text, int64_t& out) {
    size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    if (i == text.size()) return false;
    // Accumulate negatively so that the minimum value parses too.
    int64_t value = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        const int digit = text[i] - '0';
        // Tests for overflow before it can happen. With -922337203685477580 so far, a digit 8
        // still fits and gives the minimum, while a 9 is refused.
        if (value < (std::numeric_limits<int64_t>::min() + digit) / 10) return false;
        value = value * 10 - digit;
    }
    if (!negative) {
        // The minimum has no positive counterpart, so negating it would overflow.
        if (value == std::numeric_limits<int64_t>::min()) return false;
        value = -value;
    }
    out = value;
    return true;
}

// The whole text must be a number; leading space is refused here because strtof and strtod would
// skip it. `out` changes only on success. Text such as "inf", "nan" or a number too large still
// parses, so parseOptions() has to check for finite values.
template <class T>
bool parseFloating(const std::string& text, T& out) {
    if (text.empty() || std::isspace(static_cast<unsigned char>(text[0]))) return false;
    char* end = nullptr;
    errno = 0;
    const T value = [&] {
        if constexpr (std::is_same_v<T, float>) {
            return std::strtof(text.c_str(), &end);
        } else {
            return std::strtod(text.c_str(), &end);
        }
    }();
    if (end != text.c_str() + text.size()) return false;
    out = value;
    return true;
}

// The bounds are 2^63 as a double, which is itself one too large for int64_t, hence the strict
// comparisons. NaN and infinities fail as well.
bool fitsInt64(double value) {
    return std::isfinite(value) && value < 9.2233720368547758e18 && value > -9.2233720368547758e18;
}

}  // namespace

// Takes strict name and value pairs. A number that does not parse is passed over and the default
// or an earlier value stays; the range checks after the loop then judge the values that remain.
// When a flag is repeated, the last value that parses wins.
Options parseOptions(const std::vector<std::string>& arguments) {
    Options options;
    size_t i = 0;
    while (i < arguments.size()) {
        const std::string& name = arguments[i++];
        if (i >= arguments.size()) throw usage("missing value for " + name);
        const std::string& value = arguments[i++];
        if (name == "--sample-rate") {
            parseInt64(value, options.sampleRate);
        } else if (name == "--chunk-seconds") {
            parseFloating(value, options.chunkSeconds);
        } else if (name == "--overlap-seconds") {
            parseFloating(value, options.overlapSeconds);
        } else if (name == "--threshold") {
            parseFloating(value, options.threshold);
        } else if (name == "--finalize-fd") {
            int64_t fd = -1;
            if (parseInt64(value, fd) && fd >= 0 && fd <= std::numeric_limits<int>::max()) {
                options.finalizeFd = static_cast<int>(fd);
            }
        } else {
            throw usage("unknown flag " + name);
        }
    }
    // The comparisons are negated so that NaN, which fails every comparison, is rejected too.
    if (options.sampleRate < 1 || !(options.chunkSeconds > 0) || !(options.overlapSeconds >= 0)) {
        throw usage("invalid timing options");
    }
    // Window lengths that are not finite or do not fit a sample count cannot be run.
    if (!fitsInt64(options.chunkSeconds * static_cast<double>(options.sampleRate)) ||
        !fitsInt64(options.overlapSeconds * static_cast<double>(options.sampleRate))) {
        throw usage("invalid timing options");
    }
    // The diarizer chunks in whole seconds; a length that rounds to zero would never advance.
    if (std::round(static_cast<float>(options.chunkSeconds)) < 1.0f) {
        throw usage("chunk length must be at least 0.5 seconds");
    }
    if (!std::isfinite(options.threshold) || !(options.threshold > 0) || !(options.threshold < 1)) {
        throw usage("threshold must be a cosine distance between 0 and 1");
    }
    return options;
}

// Converts seconds to whole samples, dropping fractions. The overlap is held to one sample less
// than the chunk, so the hop is at least 1 and the window loop always advances. At 16000 Hz, 10 s
// with 2.5 s overlap gives 160000, 40000 and a hop of 120000; an overlap of 12 s becomes 159999
// with a hop of 1.
RunParameters runParameters(const Options& options) {
    const double rate = static_cast<double>(options.sampleRate);
    const int64_t chunk = std::max<int64_t>(1, static_cast<int64_t>(options.chunkSeconds * rate));
    const int64_t overlap = std::min<int64_t>(chunk - 1, static_cast<int64_t>(options.overlapSeconds * rate));
    return {chunk, overlap, chunk - overlap};
}

StreamingSession::StreamingSession(const Options& options, DiarizerManager& diarizer,
                                   const LineWriter& output, int diagnosticsFd, bool diagnostics)
    : options_(options),
      parameters_(runParameters(options)),
      diarizer_(diarizer),
      output_(output),
      diagnosticsOutput_(diagnosticsFd),
      diagnostics_(diagnostics) {}

void StreamingSession::append(const char* bytes, size_t count) {
    pendingBytes.append(bytes, count);
    // Reads can end in the middle of a sample, so up to 3 bytes wait for the next call: 10 bytes
    // give 2 samples and leave 2 bytes.
    const size_t usable = pendingBytes.size() / 4 * 4;
    if (usable == 0) return;
    const size_t first = samples.size();
    samples.resize(first + usable / 4);
    for (size_t k = 0; k < usable / 4; ++k) {
        const auto* b = reinterpret_cast<const unsigned char*>(pendingBytes.data() + 4 * k);
        // Building the value from single bytes reads little-endian input on any host and needs no
        // alignment; memcpy then reinterprets the bits without breaking aliasing rules.
        const uint32_t bits = static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) |
                              (static_cast<uint32_t>(b[2]) << 16) | (static_cast<uint32_t>(b[3]) << 24);
        float value;
        std::memcpy(&value, &bits, sizeof value);
        samples[first + k] = value;
    }
    // Counts received samples only, not the silence added at the end, so that end times can be
    // held to the real audio.
    totalSamples += static_cast<int64_t>(usable / 4);
    pendingBytes.erase(0, usable);
    // Full windows go first: they may already cover a waiting request, which finalizePending()
    // then drops without another model run.
    processAvailable(false);
    finalizePending();
}

// Asks for results up to a time counted from the start of the stream. The audio may not have
// arrived yet; the target then waits, and each append() tries it again.
void StreamingSession::finalizeThrough(double seconds) {
    const double index = seconds * static_cast<double>(options_.sampleRate);
    // Drops NaN, infinities and times at or before zero, and keeps the rounding below within the
    // range of int64_t.
    if (!std::isfinite(index) || !(index > 0) || index >= 9.2e18) return;
    const auto target = static_cast<int64_t>(std::llround(index));
    if (target <= baseOffset + cursor) return;  // final already
    // One target is kept, the furthest; reaching it also satisfies the nearer ones.
    finalizeTarget = std::max(finalizeTarget, target);
    finalizePending();
}

void StreamingSession::finalizePending() {
    if (finalizeTarget < 0 || totalSamples < finalizeTarget) return;
    // Clears the target before the work starts, so one request runs at most once.
    const int64_t target = std::exchange(finalizeTarget, -1);
    const int64_t finalStart = baseOffset + cursor;
    if (target <= finalStart) return;  // a full window has made it final meanwhile
    const double rate = static_cast<double>(options_.sampleRate);
    // The window that ends at the target and begins finalizeContextSeconds before the final start
    // (at most one chunk, within the retained samples): the time before the final start is context
    // for the models, its segments were written already. The embeddings cost in proportion to the
    // speech they cover, so a short context makes the request cheaper than a full chunk.
    const int64_t end = target - baseOffset;
    const auto context = static_cast<int64_t>(finalizeContextSeconds * rate);
    // processAvailable() leaves less than one chunk of audio after the cursor, so the chunk limit
    // can shorten the context but not the new part. Early in the stream `end` is the limit, as
    // there is no older audio to use.
    const int64_t length = std::min<int64_t>({parameters_.chunkLength, end, target - finalStart + context});
    const int64_t start = end - length;
    const auto started = std::chrono::steady_clock::now();
    const DiarizationResult result = diarizer_.performCompleteDiarization(
        samples.data() + start, static_cast<size_t>(length), options_.sampleRate,
        static_cast<double>(baseOffset + start) / rate, nullptr);
    diarizationSeconds_ += std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (diagnostics_) writeDiagnostics(result.segments);
    // Clipping at the final start keeps the context from being written twice; clipping at the
    // target leaves later audio to the next window.
    emitSegments(result.segments, static_cast<double>(finalStart) / rate, static_cast<double>(target) / rate);
    // The next window starts right at the target instead of one hop on, since everything before it
    // is now final.
    cursor = end;
    output_.emit(ProgressLine{static_cast<double>(target) / rate}.encode());
    const int64_t drop = cursor - parameters_.overlapLength;
    if (drop >= 1) {
        samples.erase(samples.begin(), samples.begin() + drop);
        cursor -= drop;
        baseOffset += drop;
    }
}

void StreamingSession::emitSegments(const std::vector<TimedSpeakerSegment>& segments, double from,
                                    double until) {
    // The bounds as the segments' own 32-bit times, inside [from, until].
    float low = static_cast<float>(from);
    if (static_cast<double>(low) < from) low = std::nextafter(low, std::numeric_limits<float>::infinity());
    float high = static_cast<float>(until);
    // Rounding to float can move a bound outwards: 0.1 becomes about 0.1000000015, so the upper
    // bound steps down to the next float.
    if (static_cast<double>(high) > until)
        high = std::nextafter(high, -std::numeric_limits<float>::infinity());
    for (TimedSpeakerSegment segment : segments) {
        if (!shouldEmit(segment)) continue;
        segment.startTimeSeconds = std::max(segment.startTimeSeconds, low);
        segment.endTimeSeconds = std::min(segment.endTimeSeconds, high);
        // Drops segments that clipping has emptied or turned around, and those with a NaN time.
        if (!(segment.startTimeSeconds < segment.endTimeSeconds)) continue;
        char key[128];
        // Overlapping windows can find the same segment again. Times are compared at two decimals,
        // so starts of 1.001 and 1.004 both read 1.00 and, with equal ends and speaker, only the
        // first is written.
        std::snprintf(key, sizeof key, "%.2f-%.2f-", static_cast<double>(segment.startTimeSeconds),
                      static_cast<double>(segment.endTimeSeconds));
        const std::string fullKey = key + segment.speakerId;
        if (!emittedKeys.insert(fullKey).second) continue;
        output_.emit(makeSegmentLine(segment).encode());
    }
}

// An incomplete last sample is discarded. The remaining audio must be processed before the
// profiles are listed, because it can still change the speakers. The closing progress line gives
// the true length without padding.
void StreamingSession::finish() {
    pendingBytes.clear();
    processAvailable(true);
    output_.emit(
        ProgressLine{static_cast<double>(totalSamples) / static_cast<double>(options_.sampleRate)}.encode());
    for (const auto& profile : speakerProfiles(diarizer_.speakerManager.getSpeakerList(), 16.0f)) {
        output_.emit(profile.encode());
    }
}

void StreamingSession::processAvailable(bool final) {
    const int64_t chunk = parameters_.chunkLength;
    // Pads the rest to exactly one more window: with a chunk of 160000, a cursor of 40000 and
    // 100000 samples, the buffer grows to 200000. If nothing lies after the cursor, no window is
    // added.
    if (final && cursor < static_cast<int64_t>(samples.size()) &&
        cursor + chunk > static_cast<int64_t>(samples.size())) {
        samples.resize(static_cast<size_t>(cursor + chunk), 0.0f);
    }
    const double rate = static_cast<double>(options_.sampleRate);
    while (cursor + chunk <= static_cast<int64_t>(samples.size())) {
        const double startTime = static_cast<double>(baseOffset + cursor) / rate;
        const auto started = std::chrono::steady_clock::now();
        const DiarizationResult result = diarizer_.performCompleteDiarization(
            samples.data() + cursor, static_cast<size_t>(chunk), options_.sampleRate, startTime, nullptr);
        diarizationSeconds_ +=
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        if (diagnostics_) writeDiagnostics(result.segments);
        constexpr double unbounded = std::numeric_limits<double>::infinity();
        // Full windows are not clipped, so only the emitted keys hold back repeats from the
        // overlap.
        emitSegments(result.segments, -unbounded, unbounded);
        cursor += parameters_.hop;
        // In the padded last window the cursor can pass the end of the audio; the minimum keeps
        // the reported time within what was received.
        const int64_t finalized = std::min(totalSamples, baseOffset + cursor);
        output_.emit(ProgressLine{static_cast<double>(finalized) / rate}.encode());
    }
    // Keeps one overlap of audio before the cursor, which a later finalize request can use as
    // context. With a chunk of 160000 and an overlap of 40000, the first window moves the cursor
    // to 120000; 80000 samples are then dropped, leaving the cursor at 40000 and baseOffset at
    // 80000, still stream position 120000.
    const int64_t drop = cursor - parameters_.overlapLength;
    if (drop >= 1) {
        samples.erase(samples.begin(), samples.begin() + drop);
        cursor -= drop;
        baseOffset += drop;
    }
}

// Reports each segment's embedding length and its cosine distance to earlier segments, including
// those before it in the same result. The segment joins the history only after its own line, so it
// is not compared with itself.
void StreamingSession::writeDiagnostics(const std::vector<TimedSpeakerSegment>& segments) {
    for (const auto& segment : segments) {
        std::vector<DiagnosticPrevious> previous;
        previous.reserve(diagnosticHistory.size());
        for (const auto& [priorT0, embedding] : diagnosticHistory) {
            previous.push_back({SpeakerUtilities::cosineDistance(embedding, segment.embedding), priorT0});
        }
        float sum = 0;
        for (float v : segment.embedding) sum += v * v;
        diagnosticsOutput_.emit(encodeDiagnostic(std::sqrt(sum), previous, segment.qualityScore,
                                                 segment.speakerId, segment.startTimeSeconds,
                                                 segment.endTimeSeconds));
        diagnosticHistory.emplace_back(segment.startTimeSeconds, segment.embedding);
        // Bounds both the memory and the length of each line on long streams.
        if (diagnosticHistory.size() > 64) diagnosticHistory.pop_front();
    }
}

namespace {

// The finalize requests of one run, as lines from their descriptor. A line that is not one request is
// skipped; the end of the descriptor (or a failed read) ends the requests, not the run.
class FinalizeRequests {
public:
    explicit FinalizeRequests(int fd) : fd_(fd) {}
    bool open() const { return fd_ >= 0; }
    int fd() const { return fd_; }

    // Does a single read per call, so it should follow a poll that reported the descriptor.
    // Requests may arrive in pieces or several at once: complete lines are handled in order and
    // the rest waits.
    void read(StreamingSession& session) {
        char chunk[4096];
        const ssize_t n = ::read(fd_, chunk, sizeof chunk);
        // An interrupted or empty non-blocking read is no end; the descriptor stays in use.
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
        if (n <= 0) {
            // Makes open() false, so the main loop stops polling and simply blocks on the audio.
            fd_ = -1;
            return;
        }
        pending_.append(chunk, static_cast<size_t>(n));
        size_t start = 0;
        for (size_t nl = pending_.find('\n'); nl != std::string::npos; nl = pending_.find('\n', start)) {
            if (const auto seconds = parse(std::string_view(pending_).substr(start, nl - start))) {
                session.finalizeThrough(*seconds);
            }
            start = nl + 1;
        }
        // Erased once, after the loop, because the views passed to parse() point into this string.
        pending_.erase(0, start);
        if (pending_.size() > 4096) pending_.clear();  // no line is that long
    }

private:
    static std::optional<double> parse(std::string_view line) {
        // With exceptions off, malformed text gives a discarded value, which is not an object and
        // so is skipped. {"finalize_through": 12.5} yields 12.5; the same number in quotes is
        // ignored.
        const auto value = nlohmann::json::parse(line, nullptr, false);
        if (!value.is_object()) return std::nullopt;
        const auto at = value.find("finalize_through");
        if (at == value.end() || !at->is_number()) return std::nullopt;
        return at->get<double>();
    }

    int fd_;
    std::string pending_;
};

}  // namespace

// Returns 0 at the end of the input or when the output's reader has gone, UsageError::code for bad
// options and 1 for other errors. Options are parsed before the models are loaded, so a wrong flag
// fails early.
int runMirelkast(const std::vector<std::string>& arguments, int inputFd, int outputFd) {
    try {
        const Options options = parseOptions(arguments);
        auto diarizer = options.makeDiarizer();
        diarizer->initialize(DiarizerModels::download());
        const LineWriter output(outputFd);
        const char* switchValue = std::getenv("QUORVANTELIX_DIARIZATION_DIAGNOSTICS");
        const bool diagnostics = switchValue != nullptr && std::string(switchValue) == "1";
        StreamingSession session(options, *diarizer, output, STDERR_FILENO, diagnostics);
        FinalizeRequests requests(options.finalizeFd);
        std::vector<char> buffer(16384);
        for (;;) {
            if (requests.open()) {
                // Waits without a time limit until either descriptor is ready. Hang-ups and errors
                // also set revents, so the reads below get to see them.
                pollfd p[2] = {{inputFd, POLLIN, 0}, {requests.fd(), POLLIN, 0}};
                if (::poll(p, 2, -1) < 0) {
                    if (errno == EINTR) continue;
                    throw std::runtime_error(std::string("poll failed: ") + std::strerror(errno));
                }
                // Requests first: the audio read next may be the one a request waits for.
                if (p[1].revents != 0) requests.read(session);
                // Only a request was ready. Reading audio now could block and hold up the requests
                // that follow.
                if (p[0].revents == 0) continue;
            }
            const ssize_t n = ::read(inputFd, buffer.data(), buffer.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                throw std::runtime_error(std::string("read from standard input failed: ") +
                                         std::strerror(errno));
            }
            // Zero bytes mean the input has ended; leaving the loop leads to finish(), which
            // handles the last partial window.
            if (n == 0) break;
            session.append(buffer.data(), static_cast<size_t>(n));
        }
        session.finish();
        return 0;
    } catch (const UsageError& e) {
        const std::string report = std::string("mirelkast: error (domain ") + UsageError::domain + ", code " +
                                   std::to_string(UsageError::code) + "): " + e.what() + "\n";
        // The result of the write is dropped on purpose, as a failure to report an error has
        // nowhere else to go.
        [[maybe_unused]] auto ignored = ::write(STDERR_FILENO, report.data(), report.size());
        return UsageError::code;
    } catch (const OutputClosed&) {
        // The reader went away: nobody is left to tell.
        return 0;
    } catch (const std::exception& e) {
        const std::string report = std::string("mirelkast: fatal error: ") + e.what() + "\n";
        [[maybe_unused]] auto ignored = ::write(STDERR_FILENO, report.data(), report.size());
        return 1;
    }
}

}  // namespace mirelkast
