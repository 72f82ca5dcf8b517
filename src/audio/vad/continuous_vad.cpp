/*
 * Turns mono audio of some input rate into speech segments timed in 16 kHz samples. Each call
 * resamples its input, queues it until full frames exist, and hands every frame to the detector,
 * whose start and end reports open and close a segment; speech that runs long is cut in between.
 * Positions are absolute sample counts from the start of the stream, and the end of the last
 * emitted segment is the floor for the next start, which prevents overlap. Feed audio in order and
 * finish with a flush, since speech still open is only returned there. The whole-recording
 * functions at the end drive one processor this way.
 */
#include "audio/vad/continuous_vad.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include "audio/vad/silero_model.hpp"
#include "util/log.hpp"

namespace qv::audio::vad {

namespace {

constexpr std::string_view TARGET = "app_lib::audio::vad";
// The split limits count samples in the speech buffer at 16 kHz. From SPLIT_MIN_SAMPLES a cut
// needs a quiet dip; at SPLIT_FORCE_SAMPLES it happens regardless. SPLIT_LOOKBACK must stay below
// SPLIT_MIN_SAMPLES, because the split subtracts it from the buffer length in unsigned arithmetic.
constexpr std::size_t SPLIT_MIN_SAMPLES = 128'000;    // 8 s
constexpr std::size_t SPLIT_FORCE_SAMPLES = 192'000;  // 12 s
constexpr std::size_t SPLIT_LOOKBACK = 48'000;        // the last 3 s
constexpr std::size_t RMS_WINDOW = 320;               // 20 ms
constexpr std::size_t MIN_QUIET_RUN = 8;              // 160 ms
constexpr std::size_t WHOLE_FILE_SINGLE_PASS = 960'000;
constexpr std::size_t WHOLE_FILE_BLOCK = 160'000;

// 16 samples make one millisecond at 16 kHz, so 480 samples give 30.0.
double ms(std::uint64_t samples) { return static_cast<double>(samples) / 16.0; }

std::string format_elapsed(std::chrono::steady_clock::duration d) {
    return fmt::format("{:.3f}s", std::chrono::duration<double>(d).count());
}

}  // namespace

// Works on running totals instead of per-call lengths, so the output does not depend on how the
// caller slices the input. Output i sits at input position i * rate / 16000, computed in integers
// so that no rounding drift builds up on long streams.
std::vector<float> VadResampler::process(std::span<const float> input, bool flush) {
    received_ += input.size();
    // At 16 kHz the input passes straight through without smoothing, and nothing is held back, so
    // a later flush adds no samples.
    if (input_rate_ == VAD_SAMPLE_RATE) {
        produced_ = received_;
        return std::vector<float>(input.begin(), input.end());
    }
    buffer_.insert(buffer_.end(), input.begin(), input.end());
    const std::uint64_t rate = input_rate_;
    // Rounded up, this counts the output positions that lie before the end of the input. At 44.1
    // kHz, 441 samples give 160 and 442 give 161.
    const std::uint64_t end = (received_ * VAD_SAMPLE_RATE + rate - 1) / rate;
    std::vector<float> out;
    if (received_ == 0) return out;
    const std::uint64_t last = received_ - 1;
    // The mean of the existing samples [c-2, c+2].
    auto mean_around = [&](std::uint64_t c) {
        // The lower bound also stops at buffer_first_, because samples before it have been dropped
        // and the index below would wrap. At the stream's edges fewer than five samples are
        // averaged, and the divisor follows.
        const std::uint64_t lo = std::max<std::uint64_t>(c >= 2 ? c - 2 : 0, buffer_first_);
        const std::uint64_t hi = std::min<std::uint64_t>(c + 2, last);
        float sum = 0.0f;
        for (std::uint64_t k = lo; k <= hi; ++k) sum += buffer_[k - buffer_first_];
        return hi >= lo ? sum / static_cast<float>(hi - lo + 1) : 0.0f;
    };
    out.reserve(end > produced_ ? end - produced_ : 0);
    std::uint64_t i = produced_;
    for (; i < end; ++i) {
        const std::uint64_t num = i * rate;
        // r is the input sample at or before the output position and f the fraction past it. At
        // 44.1 kHz, i = 1 gives 44100 / 16000: r = 2, remainder 12100, f = 0.75625, so the result
        // lies between the means around samples 2 and 3.
        const std::uint64_t r = num / VAD_SAMPLE_RATE;
        const float f = static_cast<float>(num % VAD_SAMPLE_RATE) / static_cast<float>(VAD_SAMPLE_RATE);
        const std::uint64_t v = f > 0.0f ? r + 1 : r;
        // Stops at the first output whose right-hand mean still lacks input; it is retried on the
        // next call. With v = 3, sample 5 is needed, so six samples must have arrived. Emitting
        // earlier would make the value depend on the chunk size.
        if (!flush && v + 2 >= received_) break;
        const float a = mean_around(std::min(r, last));
        // At a flush v can be one past the last sample; clamping it makes the final outputs level
        // off at the last mean instead of reading beyond the buffer.
        const float b = mean_around(std::min(v, last));
        out.push_back(a + f * (b - a));
    }
    produced_ = i;
    const std::uint64_t r_next = produced_ * rate / VAD_SAMPLE_RATE;
    // Keeps the two samples before the next output's position, which its left-hand mean needs. At
    // 48 kHz, after 480 samples and 160 outputs, the next position is 480, so samples 478 and 479
    // stay. When downsampling strongly, that position can lie beyond the input received, hence the
    // caps on keep and drop.
    const std::uint64_t keep = std::min<std::uint64_t>(r_next >= 2 ? r_next - 2 : 0, received_);
    if (keep > buffer_first_) {
        const auto drop = std::min<std::uint64_t>(keep - buffer_first_, buffer_.size());
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(drop));
        buffer_first_ += drop;
    }
    return out;
}

// Each call of the returned factory builds a source with its own recurrent state and context, so
// processors do not disturb each other even though they share one model session.
ProbabilitySourceFactory silero_source_factory() {
    return []() -> qv::expected<std::unique_ptr<SpeechProbabilitySource>, std::string> {
        auto s = SileroSpeechProbability::create();
        if (!s) return qv::unexpected(s.error());
        return std::unique_ptr<SpeechProbabilitySource>(std::move(*s));
    };
}

ContinuousVadProcessor::ContinuousVadProcessor(std::uint32_t input_rate, VoiceActivityDetector detector)
    : detector_(std::move(detector)), resampler_(input_rate) {
    frame_buffer_.reserve(2 * VAD_FRAME_SAMPLES);
}

qv::expected<std::unique_ptr<ContinuousVadProcessor>, std::string> ContinuousVadProcessor::create(
    std::uint32_t input_rate, std::uint32_t redemption_ms) {
    return create(input_rate, redemption_ms, silero_source_factory());
}

qv::expected<std::unique_ptr<ContinuousVadProcessor>, std::string> ContinuousVadProcessor::create(
    std::uint32_t input_rate, std::uint32_t redemption_ms, const ProbabilitySourceFactory& source) {
    // The resampler divides by the input rate, so zero has to be refused before one is built.
    if (input_rate == 0) return qv::unexpected(std::string("VAD input sample rate must be positive"));
    qv::log::debug(
        TARGET,
        "Creating VAD session with: sample_rate={}Hz, redemption={}ms, min_speech=250ms, input_rate={}Hz",
        VAD_SAMPLE_RATE, redemption_ms, input_rate);
    VadSettings settings;
    settings.redemption_ms = redemption_ms;
    auto s = source();
    if (!s) return qv::unexpected("Failed to create VAD session: " + s.error());
    std::unique_ptr<ContinuousVadProcessor> p(
        new ContinuousVadProcessor(input_rate, VoiceActivityDetector(settings, std::move(*s))));
    qv::log::info(TARGET, "VAD processor created: input={}Hz, vad={}Hz, chunk_size={} samples", input_rate,
                  VAD_SAMPLE_RATE, VAD_FRAME_SAMPLES);
    return p;
}

// Expects exactly one frame. Until the last line, processed_ is still the position of this frame's
// first sample, which is why detection times add frame_size_. Finished segments go to queue_ and
// are collected by the caller.
qv::expected<void, std::string> ContinuousVadProcessor::frame_step(std::span<const float> frame) {
    if (speech_buffer_.size() > 1'000'000) {
        qv::log::warn(TARGET,
                      "VAD: Accumulated speech buffer is large: {} samples ({:.1f}s) - possible memory issue",
                      speech_buffer_.size(), static_cast<double>(speech_buffer_.size()) / 16000.0);
    }
    auto reports = detector_.process_frame(frame);
    if (!reports) return qv::unexpected("VAD processing failed: " + reports.error());
    if (!reports->empty()) {
        qv::log::debug(TARGET, "VAD transitions at sample {}: {} transitions", processed_, reports->size());
    }
    bool started_here = false;
    for (auto& report : *reports) {
        if (auto* start = std::get_if<SpeechStart>(&report)) {
            if (!start_logged_) qv::log::debug(TARGET, "VAD: Speech started at {}ms", start->start_ms);
            start_logged_ = true;
            in_speech_ = true;
            speech_start_ = static_cast<std::uint64_t>(std::llround(start->start_ms * 16.0));
            // A detector start can reach back into audio that was already emitted. The segment
            // then begins where the last one ended, and the overlapping samples are skipped: with
            // a start at 16,000 and a last end at 17,600, the first 1,600 are left out.
            segment_start_ = std::max(last_emitted_end_, speech_start_);
            auto active = detector_.active_speech();
            const std::uint64_t skip = segment_start_ - speech_start_;
            if (active.size() < skip)
                return qv::unexpected(std::string("VAD start offset exceeds active audio"));
            // The detector's active speech already holds the current frame, so started_here keeps
            // the code below from appending it a second time.
            speech_buffer_.assign(active.begin() + static_cast<std::ptrdiff_t>(skip), active.end());
            started_here = true;
        } else {
            auto& end = std::get<SpeechEnd>(report);
            if (start_logged_) {
                qv::log::debug(TARGET, "VAD: Speech ended at {}ms (duration: {}ms)", end.end_ms,
                               end.end_ms - end.start_ms);
            }
            in_speech_ = false;
            start_logged_ = false;
            std::vector<float> rest;
            if (!end.samples.empty()) {
                // The detector returns the speech from its original start, including parts that
                // splits have already emitted. segment_start_ moves forward with each split while
                // speech_start_ stays, so their difference is the part to leave out.
                const std::uint64_t skip =
                    segment_start_ > speech_start_ ? segment_start_ - speech_start_ : 0;
                if (end.samples.size() < skip) {
                    qv::log::debug(TARGET,
                                   "VAD: speech end at {}ms is before the last split; nothing left to emit",
                                   end.end_ms);
                } else {
                    rest.assign(end.samples.begin() + static_cast<std::ptrdiff_t>(skip), end.samples.end());
                }
            } else {
                rest = std::move(speech_buffer_);
            }
            if (!rest.empty()) {
                qv::log::info(TARGET, "VAD: Completed speech segment: {:.1f}ms duration, {} samples",
                              end.end_ms - end.start_ms, rest.size());
                SpeechSegment seg;
                // Takes the 400 ms pad off the detector's end, so 5000 ms becomes 4600 ms. The
                // lower bound keeps the voice end from falling before the segment's start when
                // only part of the pad remains after a split.
                seg.speech_end_ms = std::max(end.end_ms - post_speech_pad_ms_, ms(segment_start_));
                seg.start_ms = ms(segment_start_);
                // The end follows from the sample count, not from the detector's time, so times
                // and audio agree after samples have been skipped.
                seg.end_ms = ms(segment_start_ + rest.size());
                seg.detected_at_ms = ms(processed_ + frame_size_);
                seg.confidence = 0.9f;
                last_emitted_end_ = segment_start_ + rest.size();
                seg.samples = std::move(rest);
                queue_.push_back(std::move(seg));
            }
            speech_buffer_.clear();
        }
    }
    if (in_speech_) {
        if (!started_here) speech_buffer_.insert(speech_buffer_.end(), frame.begin(), frame.end());
        if (speech_buffer_.size() >= SPLIT_MIN_SAMPLES) queue_split();
    }
    processed_ += frame_size_;
    return {};
}

// Looks for a pause near the end of the buffer and emits everything before its middle; the rest
// stays as the start of the next segment. Without a pause it returns and is tried again on the
// next frame, until the forced limit is reached.
void ContinuousVadProcessor::queue_split() {
    const std::size_t m = speech_buffer_.size();
    // Rounds the start of the lookback up to a multiple of RMS_WINDOW. With m = 128,160, the start
    // 80,160 becomes u = 80,320, which leaves 149 full windows; the 160 samples after them are not
    // measured.
    const std::size_t u = RMS_WINDOW * ((m - SPLIT_LOOKBACK + RMS_WINDOW - 1) / RMS_WINDOW);
    const std::size_t windows = (m - u) / RMS_WINDOW;
    std::vector<double> rms(windows);
    double mean = 0.0;
    for (std::size_t w = 0; w < windows; ++w) {
        double sum = 0.0;
        const float* p = speech_buffer_.data() + u + w * RMS_WINDOW;
        for (std::size_t k = 0; k < RMS_WINDOW; ++k) sum += static_cast<double>(p[k]) * p[k];
        rms[w] = std::sqrt(sum / RMS_WINDOW);
        mean += rms[w];
    }
    if (windows > 0) mean /= static_cast<double>(windows);
    std::optional<std::size_t> cut;
    // A mean of almost zero or one that is not finite gives no usable threshold: in pure silence
    // every window would count as quiet. Such a buffer is cut only at the forced limit.
    if (windows > 0 && std::isfinite(mean) && mean > 1.1920929e-7) {
        // The threshold is relative to the lookback's own loudness, so quiet and loud recordings
        // are treated alike.
        const double quiet = 0.35 * mean;
        double best = std::numeric_limits<double>::infinity();
        std::size_t w = 0;
        while (w < windows) {
            if (rms[w] > quiet) {
                ++w;
                continue;
            }
            std::size_t first = w;
            double sum = 0.0;
            while (w < windows && rms[w] <= quiet) sum += rms[w++];
            const std::size_t len = w - first;
            // Of the runs that are long enough, the one with the lowest average level wins, and
            // the earlier one on a tie. Shorter dips are ignored.
            if (len >= MIN_QUIET_RUN && sum / static_cast<double>(len) < best) {
                best = sum / static_cast<double>(len);
                // Cuts in the middle of the run, leaving some quiet on both sides. With u =
                // 80,000, first = 100 and len = 10, the cut is at 80,000 + 105 * 320 = 113,600
                // samples, or 7.1 s.
                cut = RMS_WINDOW * (u / RMS_WINDOW + first + len / 2);
            }
        }
    }
    if (!cut && m < SPLIT_FORCE_SAMPLES) return;
    // A forced split takes the whole buffer and leaves it empty; it is marked by the lower
    // confidence below.
    const std::size_t c = cut.value_or(m);
    qv::log::info(TARGET, "VAD: Smart split of continuous speech at {:.1f}s ({} samples, dip={})",
                  static_cast<double>(c) / 16000.0, c, cut.has_value());
    SpeechSegment seg;
    seg.samples.assign(speech_buffer_.begin(), speech_buffer_.begin() + static_cast<std::ptrdiff_t>(c));
    seg.start_ms = static_cast<double>(segment_start_) / 16000.0 * 1000.0;
    seg.end_ms = static_cast<double>(segment_start_ + c) / 16000.0 * 1000.0;
    seg.detected_at_ms = ms(processed_ + frame_size_);
    seg.confidence = cut ? 0.9f : 0.85f;
    queue_.push_back(std::move(seg));
    speech_buffer_.erase(speech_buffer_.begin(), speech_buffer_.begin() + static_cast<std::ptrdiff_t>(c));
    // speech_start_ must not move here: the end of speech and the flush use its distance from
    // segment_start_ to skip what was emitted.
    segment_start_ += c;
    last_emitted_end_ = segment_start_;
}

void ContinuousVadProcessor::take_queue(std::vector<SpeechSegment>& out) {
    for (auto& s : queue_) out.push_back(std::move(s));
    queue_.clear();
}

// Returns the segments completed by this call, often none. Samples that do not fill a frame wait
// in frame_buffer_ for the next call. On an error no segments are returned, not even those
// completed earlier in the same call.
qv::expected<std::vector<SpeechSegment>, std::string> ContinuousVadProcessor::process_audio(
    std::span<const float> samples) {
    auto resampled = resampler_.process(samples, false);
    frame_buffer_.insert(frame_buffer_.end(), resampled.begin(), resampled.end());
    std::vector<SpeechSegment> out;
    std::size_t offset = 0;
    while (frame_buffer_.size() - offset >= frame_size_) {
        auto r = frame_step(std::span<const float>(frame_buffer_.data() + offset, frame_size_));
        // Advances before the result is checked, so a frame that failed is consumed and not run
        // again.
        offset += frame_size_;
        if (!r) {
            frame_buffer_.erase(frame_buffer_.begin(),
                                frame_buffer_.begin() + static_cast<std::ptrdiff_t>(offset));
            queue_.clear();
            return qv::unexpected(r.error());
        }
        take_queue(out);
    }
    // Erases the used frames once after the loop; doing it per frame would shift the remaining
    // samples each time.
    frame_buffer_.erase(frame_buffer_.begin(), frame_buffer_.begin() + static_cast<std::ptrdiff_t>(offset));
    return out;
}

qv::expected<std::vector<SpeechSegment>, std::string> ContinuousVadProcessor::flush() {
    qv::log::debug(TARGET,
                   "VAD flush: in_speech={}, current_speech_len={}, buffer_len={}, speech_segments_queued={}",
                   in_speech_, speech_buffer_.size(), frame_buffer_.size(), queue_.size());
    auto tail = resampler_.process({}, true);
    frame_buffer_.insert(frame_buffer_.end(), tail.begin(), tail.end());
    // Marks the real end of the audio, taken before the last frame is padded. Everything returned
    // below is limited to it, so the padding never reaches a caller.
    const std::uint64_t end_pos = processed_ + frame_buffer_.size();

    std::size_t offset = 0;
    while (frame_buffer_.size() - offset >= frame_size_) {
        auto r = frame_step(std::span<const float>(frame_buffer_.data() + offset, frame_size_));
        offset += frame_size_;
        if (!r) {
            frame_buffer_.clear();
            return qv::unexpected(r.error());
        }
    }
    if (offset < frame_buffer_.size()) {
        std::vector<float> last(frame_buffer_.begin() + static_cast<std::ptrdiff_t>(offset),
                                frame_buffer_.end());
        // The detector takes only full frames, so the remainder is filled up with silence.
        last.resize(frame_size_, 0.0f);
        frame_buffer_.clear();
        if (auto r = frame_step(last); !r) return qv::unexpected(r.error());
    }
    frame_buffer_.clear();

    // The buffer can be empty while speech is active, right after a forced split; everything has
    // then been emitted already.
    if (in_speech_ && !speech_buffer_.empty()) {
        if (end_pos <= segment_start_) {
            return qv::unexpected(fmt::format(
                "VAD flush invariant violated: active speech interval [{}, {}) is empty or reversed",
                segment_start_, end_pos));
        }
        // Takes the samples from the detector's copy and only up to end_pos, since speech_buffer_
        // may also contain the padding. Too few samples there would mean that the positions and
        // the audio disagree, which is reported as an error.
        const std::uint64_t n = end_pos - segment_start_;
        auto active = detector_.active_speech();
        const std::uint64_t from = segment_start_ > speech_start_ ? segment_start_ - speech_start_ : 0;
        const std::uint64_t available = active.size() > from ? active.size() - from : 0;
        if (available < n) {
            return qv::unexpected(
                fmt::format("VAD flush invariant violated: Silero active speech buffer has {} samples, but "
                            "[{}, {}) requires {}",
                            available, segment_start_, end_pos, n));
        }
        SpeechSegment seg;
        seg.start_ms = static_cast<double>(segment_start_) / 16000.0 * 1000.0;
        seg.end_ms = static_cast<double>(end_pos) / 16000.0 * 1000.0;
        qv::log::debug(TARGET,
                       "VAD flush: Force-ending speech - start={}ms, end={}ms, duration={}ms, samples={}",
                       seg.start_ms, seg.end_ms, seg.end_ms - seg.start_ms, n);
        seg.samples.assign(active.begin() + static_cast<std::ptrdiff_t>(from),
                           active.begin() + static_cast<std::ptrdiff_t>(from + n));
        seg.detected_at_ms = ms(end_pos);
        seg.confidence = 0.8f;
        queue_.push_back(std::move(seg));
        last_emitted_end_ = end_pos;
        speech_buffer_.clear();
        in_speech_ = false;
    }

    // Segments closed or split during the padded frame can extend past the real end, so each is
    // trimmed. One that starts at 16,000 with 1,440 samples and an end_pos of 17,200 keeps 1,200
    // and ends at 1075 ms. A segment left without samples is dropped.
    std::vector<SpeechSegment> out;
    for (auto& seg : queue_) {
        const auto s = static_cast<std::uint64_t>(std::max<long long>(0, std::llround(seg.start_ms * 16.0)));
        const std::uint64_t limit = end_pos > s ? end_pos - s : 0;
        if (seg.samples.size() > limit) {
            seg.samples.resize(limit);
            seg.end_ms = ms(s + limit);
        }
        if (seg.samples.empty()) continue;
        seg.detected_at_ms = std::min(seg.detected_at_ms, ms(end_pos));
        out.push_back(std::move(seg));
    }
    queue_.clear();
    last_emitted_end_ = std::min(last_emitted_end_, end_pos);
    return out;
}

qv::expected<std::vector<SpeechSegment>, std::string> get_speech_chunks_with_progress(
    std::span<const float> samples, std::uint32_t redemption_ms, const VadProgress& progress) {
    return get_speech_chunks_with_progress(samples, redemption_ms, progress, silero_source_factory());
}

qv::expected<std::vector<SpeechSegment>, std::string> get_speech_chunks_with_progress(
    std::span<const float> samples, std::uint32_t redemption_ms, const VadProgress& progress,
    const ProbabilitySourceFactory& source) {
    auto created = ContinuousVadProcessor::create(VAD_SAMPLE_RATE, redemption_ms, source);
    if (!created) return qv::unexpected(created.error());
    auto& p = **created;
    std::vector<SpeechSegment> all;
    auto append = [&](std::vector<SpeechSegment>&& segs) {
        for (auto& s : segs) all.push_back(std::move(s));
    };
    // Short input makes no progress calls and so cannot be cancelled. Empty input also ends up
    // here, which keeps the percentage below from dividing by zero.
    if (samples.size() <= WHOLE_FILE_SINGLE_PASS) {
        auto a = p.process_audio(samples);
        if (!a) return qv::unexpected(a.error());
        append(std::move(*a));
        auto f = p.flush();
        if (!f) return qv::unexpected(f.error());
        append(std::move(*f));
        return all;
    }
    qv::log::info(TARGET, "VAD: Processing large file ({} samples = {:.1f}s), will log progress...",
                  samples.size(), static_cast<double>(samples.size()) / 16000.0);
    const std::size_t blocks = (samples.size() + WHOLE_FILE_BLOCK - 1) / WHOLE_FILE_BLOCK;
    std::optional<std::uint32_t> last_reported;
    // Block edges do not affect the result: the input is already at 16 kHz, and samples left over
    // from one block are framed together with the next.
    for (std::size_t b = 0; b < blocks; ++b) {
        const std::size_t from = b * WHOLE_FILE_BLOCK;
        const std::size_t len = std::min(WHOLE_FILE_BLOCK, samples.size() - from);
        const auto t0 = std::chrono::steady_clock::now();
        auto r = p.process_audio(samples.subspan(from, len));
        if (!r) return qv::unexpected(r.error());
        const auto took = std::chrono::steady_clock::now() - t0;
        qv::log::debug(TARGET, "VAD: Chunk {}/{} processed in {}, found {} segments", b + 1, blocks,
                       format_elapsed(took), r->size());
        // The cast drops fractions, so the warning appears only from two full seconds on.
        if (std::chrono::duration_cast<std::chrono::seconds>(took).count() > 1) {
            qv::log::warn(TARGET, "VAD: Chunk {} took {} - possible performance issue", b + 1,
                          format_elapsed(took));
        }
        append(std::move(*r));
        const auto percent = static_cast<std::uint32_t>((from + len) * 100 / samples.size());
        // The first report comes at 5 percent or more, each later one at least 5 points after the
        // previous. For 10,000,000 samples the blocks reach 1, 3, 4, 6, 8, 9 and 11 percent, and 6
        // and 11 are reported.
        const bool due = last_reported ? percent >= *last_reported + 5 : percent >= 5;
        if (due) {
            last_reported = percent;
            qv::log::debug(TARGET, "VAD: Progress {}% ({} segments found so far)", percent, all.size());
            if (progress && !progress(percent, fmt::format("Detecting speech segments... {}% ({} found)",
                                                           percent, all.size()))) {
                qv::log::info(TARGET, "VAD: Cancelled by callback at {}%", percent);
                // Cancelling returns an error and discards the segments found so far.
                return qv::unexpected(std::string("VAD processing cancelled"));
            }
        }
    }
    // The flush runs after the last progress report, so the final count can be higher than the
    // last one reported.
    auto f = p.flush();
    if (!f) return qv::unexpected(f.error());
    append(std::move(*f));
    qv::log::info(TARGET, "VAD: Complete! Found {} speech segments", all.size());
    return all;
}

}  // namespace qv::audio::vad
