/*
 * Turns a saved recording into speaker labels on its transcript. identify_recording drives the
 * steps: it claims the IDENTIFYING flag, finds the audio, has decode_for_speakers produce samples,
 * lets identify_audio stream them to a helper process and parse its output lines, and has
 * merge_replay fold the two passes onto one timeline. Relabelling starts only once that timeline
 * has at least one segment, so earlier failures return before it. Voiceprints and suggestions come
 * last and cannot fail the command.
 */
#include "audio/diarization/speaker_identification.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <system_error>
#include <thread>

#include "audio/decoder.hpp"
#include "audio/diarization/relabel.hpp"
#include "audio/engine_lifecycle_lock.hpp"
#include "audio/recording/ffmpeg.hpp"
#include "audio/recording/resolve_recording.hpp"
#include "database/repositories/common.hpp"
#include "util/log.hpp"
#include "util/proc.hpp"

namespace qv::audio::diarization {

// Claimed by compare-exchange in identify_recording and cleared by its Release guard.
std::atomic<bool> IDENTIFYING{false};

namespace {

constexpr const char* TARGET = "app_lib::audio::diarization::identify";
// Must match the -ar value given to ffmpeg, because sample counts become seconds through this
// number.
constexpr double RATE = 16000.0;

namespace fs = std::filesystem;
using Millis = std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// Writes all of `data` to a non-blocking descriptor, waiting while the pipe is full.
expected<void, std::string> write_all(int fd, const char* data, std::size_t size, const std::atomic<bool>& stop) {
    while (size > 0) {
        // Checked before each write, and the poll below waits at most 100 ms, so a stop is noticed
        // soon even when the helper no longer reads.
        if (stop.load()) return unexpected(std::string("Speaker identification input was closed"));
        const ssize_t n = ::write(fd, data, size);
        if (n > 0) {
            data += n;
            size -= static_cast<std::size_t>(n);
            continue;
        }
        if (n == 0) return unexpected(std::string("Failed to write audio to speaker identification: no bytes accepted"));
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            // The poll result is not needed: after a timeout or an error the loop simply writes
            // again, and that write reports what is wrong.
            pollfd p{fd, POLLOUT, 0};
            ::poll(&p, 1, 100);
            continue;
        }
        return unexpected("Failed to write audio to speaker identification: " +
                          std::error_code(errno, std::generic_category()).message());
    }
    return {};
}

// Both passes, in slices of at most 4096 samples as little-endian floats.
expected<void, std::string> write_passes(int fd, const std::vector<float>& samples, std::size_t replay,
                                         const std::atomic<bool>& stop) {
    char bytes[WRITE_UNIT_SAMPLES * 4];
    // The helper sees one continuous stream. For a 300 s recording that is 4,800,000 samples
    // followed by the first 1,920,000 again, so replayed audio appears at 300 to 420 s in its
    // output.
    for (std::size_t end : {samples.size(), replay}) {
        for (std::size_t at = 0; at < end; at += WRITE_UNIT_SAMPLES) {
            // The last slice of a pass may be shorter: 4,800,000 samples end with a slice of 3584.
            const std::size_t count = std::min(WRITE_UNIT_SAMPLES, end - at);
            for (std::size_t i = 0; i < count; ++i) {
                std::uint32_t bits;
                std::memcpy(&bits, &samples[at + i], 4);
                // Shifting out the low byte first gives the same stream whatever the host's byte
                // order.
                for (int b = 0; b < 4; ++b) bytes[i * 4 + b] = static_cast<char>(bits >> (8 * b));
            }
            if (auto r = write_all(fd, bytes, count * 4, stop); !r) return r;
        }
    }
    return {};
}

}  // namespace

Json to_json(const IdentificationResult& result) { return fields::to_json(result); }

expected<std::vector<float>, std::string> pcm_f32le_to_samples(std::string_view bytes) {
    // A length that is not a multiple of 4 means a sample was cut off. Either error sends
    // decode_for_speakers to the built-in decoder.
    if (bytes.empty() || bytes.size() % 4 != 0)
        return unexpected(fmt::format("FFmpeg returned {} bytes of audio", bytes.size()));
    std::vector<float> out(bytes.size() / 4);
    float peak = 0.0f;
    for (std::size_t i = 0; i < out.size(); ++i) {
        std::uint32_t bits = 0;
        // The step through unsigned char matters: a negative char would be sign-extended and set
        // all the higher bits.
        for (int b = 0; b < 4; ++b) bits |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i * 4 + b])) << (8 * b);
        float v;
        std::memcpy(&v, &bits, 4);
        // Replaced before the peak is taken, since an infinite peak would scale every finite
        // sample to zero.
        if (!std::isfinite(v)) v = 0.0f;
        out[i] = v;
        peak = std::max(peak, std::fabs(v));
    }
    // Audio within the range keeps its level. With a peak of 2.0, a sample of 0.5 becomes 0.25.
    if (peak > 1.0f)
        for (auto& v : out) v /= peak;
    return out;
}

expected<std::vector<float>, std::string> decode_for_speakers(const fs::path& audio,
                                                              const SpeakerDecodeOptions& options) {
    std::string reason;
    const auto ffmpeg = options.locate ? options.locate() : recording::find_ffmpeg_path();
    if (!ffmpeg) {
        reason = "FFmpeg is unavailable";
    } else {
        std::error_code ec;
        const auto size = fs::file_size(audio, ec);
        // Rounds up, so 10.2 MiB counts as 11 and the default limit is 120 + 22 = 142 s. If the
        // size cannot be read, only the base limit applies.
        const std::uint64_t mib = ec ? 0 : (size + (1u << 20) - 1) >> 20;
        // An unlimited wait would let one hung ffmpeg hold the admission flag for good.
        const Millis limit = options.base_limit + options.per_mib_limit * static_cast<std::int64_t>(mib);
        // ffmpeg writes raw samples to its standard output, so the whole decoded recording is
        // collected in memory. -nostdin keeps it from reading console input.
        auto run = recording::run_child(*ffmpeg,
                                        {"-v", "error", "-nostdin", "-i", audio.string(), "-ac", "1", "-ar", "16000",
                                         "-f", "f32le", "-"},
                                        {}, limit);
        if (!run) {
            reason = "FFmpeg could not start: " + run.error();
        } else if (run->timed_out) {
            reason = fmt::format("FFmpeg timed out after {:g} s", static_cast<double>(limit.count()) / 1000.0);
        } else if (!run->success) {
            reason = "FFmpeg exited with " + run->status;
        } else {
            auto samples = pcm_f32le_to_samples(run->out);
            if (samples) return samples;
            reason = samples.error();
        }
    }
    log::warn(TARGET, "Speaker identification falls back to the built-in decoder: {}", reason);
    // From here only the decoder's own error can reach the caller; the ffmpeg reason stays in the
    // log.
    auto decoded = decoder::decode_audio_file_with_progress(audio);
    if (!decoded) return unexpected(decoded.error());
    return decoded->to_whisper_format_with_progress();
}

expected<HelperRunOutput, std::string> identify_audio(const fs::path& helper, const std::vector<float>& samples,
                                                      Millis limit) {
    const double duration = static_cast<double>(samples.size()) / RATE;
    // A recording shorter than REPLAY_SECONDS is replayed whole. The outer minimum keeps the count
    // inside the buffer whatever the floating-point rounding does.
    const auto replay = std::min(samples.size(),
                                 static_cast<std::size_t>(std::min(duration, REPLAY_SECONDS) * RATE));
    proc::Options options;
    options.argv = {helper.string()};
    options.stdin_mode = proc::Stdio::pipe;
    options.stdout_mode = proc::Stdio::pipe;
    options.stderr_mode = proc::Stdio::pipe;
    options.stderr_limit = HELPER_STDERR_LIMIT;
    auto child = proc::Child::start(options);
    if (!child) return unexpected("Cannot start speaker identification: " + child.error());
    // The child is killed and reaped by its destructor on every way out below.
    const int input = child->stdin_fd() >= 0 ? ::fcntl(child->stdin_fd(), F_DUPFD_CLOEXEC, 0) : -1;
    // After this the duplicate is our only write end, so closing it in the writer thread is what
    // gives the helper its end of input. Close-on-exec keeps other child programs from inheriting
    // it and holding the pipe open.
    child->close_stdin();
    if (input < 0) return unexpected(std::string(INPUT_UNAVAILABLE));
    ::fcntl(input, F_SETFL, ::fcntl(input, F_GETFL) | O_NONBLOCK);

    // One deadline covers both reading the output and waiting for the exit, so the second wait
    // gets only what the first left over.
    const auto deadline = Clock::now() + limit;
    std::atomic<bool> stop{false};
    expected<void, std::string> written;
    // Writing needs its own thread because the helper may print while it still reads. In a single
    // thread both pipes could fill up, with each side waiting for the other.
    std::thread writer([&] {
        written = write_passes(input, samples, replay, stop);
        ::close(input);
    });
    auto output = child->read_all(limit);
    // Stays empty when reading times out and also when the exit is not seen in time, so one branch
    // below handles both.
    std::optional<proc::ExitStatus> status;
    if (!output.timed_out) {
        const auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now());
        status = child->wait_for(std::max(left, Millis(0)));
    }
    if (!status) {
        // The order matters: the flag ends the writer's retry loop, stopping the child ends the
        // reading side, and only then is the join sure to be short. The join cannot be skipped, as
        // the thread uses locals of this function.
        stop.store(true);
        child->stop(Millis(0));
        writer.join();
        return unexpected(std::string(TIMED_OUT));
    }
    writer.join();
    // A helper that stops early (it could not load its models) breaks the pipe too: its own reason
    // says more than the failed write.
    if (!status->success()) {
        // The user sees the helper's one-line reason; the log keeps the lines it left.
        const std::string reason = helper_failure_reason(output.err);
        qv::log::warn(TARGET, "Speaker identification helper failed ({}): {}", status->describe(),
                      reason.empty() ? "no reason given" : reason);
        log_helper_tail(TARGET, "Speaker identification helper", output.err);
        if (reason.empty()) return unexpected(std::string(HELPER_FAILED));
        return unexpected(std::string(HELPER_FAILED) + " (" + reason + ")");
    }
    // Reached only after a successful exit: a helper that reports success without taking all its
    // input still counts as failed.
    if (!written) return unexpected(written.error());

    HelperRunOutput out;
    std::string_view rest(output.out);
    while (!rest.empty()) {
        const auto nl = rest.find('\n');
        const auto piece = rest.substr(0, nl);
        // A last line without a newline is still parsed: substr takes the remainder and rest
        // becomes empty.
        rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
        if (piece.empty()) continue;
        auto message = parse_helper_message(piece);
        // One unreadable line rejects the whole run, whereas a readable segment with unusable
        // times or no speaker is merely dropped below.
        if (!message) return unexpected(std::string(INVALID_DATA));
        if (auto* s = std::get_if<Segment>(&*message)) {
            if (std::isfinite(s->t0) && std::isfinite(s->t1) && s->t1 > s->t0 && !s->speaker.empty())
                out.segments.push_back(std::move(*s));
        } else if (auto* p = std::get_if<ProfileRow>(&*message)) {
            out.profiles.push_back(std::move(*p));
        }
    }
    return out;
}

// With a duration of 300 s, a first-pass segment 100 to 130 is cut to 120 to 130, and a replay
// segment 310 to 330 moves to 10 to 30. The opening 120 s therefore come from the replay alone.
std::vector<Segment> merge_replay(const std::vector<Segment>& segments, double duration) {
    const double replay = std::min(duration, REPLAY_SECONDS);
    std::vector<Segment> out;
    for (const auto& s : segments) {
        Segment m = s;
        // The tolerance lets a first-pass segment overrun the end slightly: 295 to 300.3 is kept
        // and cut at 300.
        if (s.t1 <= duration + REPLAY_TOLERANCE) {
            if (!(s.t1 > replay)) continue;
            m.t0 = std::max(s.t0, replay);
            m.t1 = std::min(s.t1, duration);
        } else {
            // A segment that clearly spans the seam, such as 290 to 305, belongs to neither pass
            // and is dropped.
            if (!(s.t0 >= duration - REPLAY_TOLERANCE)) continue;
            m.t0 = std::max(s.t0 - duration, 0.0);
            m.t1 = std::min(s.t1 - duration, replay);
        }
        // Clipping can leave nothing. In a 90 s recording a first-pass segment 80 to 90.3 becomes
        // 90 to 90 and goes.
        if (m.t1 > m.t0) out.push_back(std::move(m));
    }
    std::stable_sort(out.begin(), out.end(), [](const Segment& a, const Segment& b) { return a.t0 < b.t0; });
    return out;
}

expected<IdentificationResult, std::string> identify_recording(database::Pool& pool, const std::string& meeting_id,
                                                               const std::vector<fs::path>& roots,
                                                               const IdentifyOptions& options) {
    bool expected_idle = false;
    // The guard is declared only after the claim succeeds, so a refused call cannot clear the flag
    // of the run in progress.
    if (!IDENTIFYING.compare_exchange_strong(expected_idle, true)) return unexpected(std::string(ALREADY_RUNNING));
    struct Release {
        ~Release() { IDENTIFYING.store(false); }
    } release;
    if (IS_RECORDING.load() || RETRANSCRIPTION_IN_PROGRESS.load()) return unexpected(std::string(BUSY_ELSEWHERE));

    std::optional<std::string> folder;
    {
        // The inner scope ends the use of the connection before the decode and the helper run,
        // which can take many minutes.
        auto conn = pool.acquire();
        if (!conn) return unexpected(std::string(recording::RECORDING_UNAVAILABLE));
        auto stored = database::repositories::meeting_folder_path(conn->get(), meeting_id);
        if (!stored) return unexpected(std::string(recording::RECORDING_UNAVAILABLE));
        folder = std::move(*stored);
    }
    if (!folder) return unexpected(std::string(NO_SAVED_AUDIO));
    auto audio = recording::resolve_recording(fs::path(*folder), roots);
    if (!audio) return unexpected(audio.error());
    if (!*audio) return unexpected(std::string(NO_SAVED_AUDIO));

    const fs::path helper = options.helper ? options.helper() : helper_path();
    std::error_code ec;
    // Checked before decoding, so a missing helper is reported without that cost.
    if (!fs::is_regular_file(helper, ec)) return unexpected(std::string(UNAVAILABLE_IN_BUILD));

    auto samples = decode_for_speakers(**audio, options.decode);
    if (!samples) return unexpected(samples.error());
    // Measured from the decoded samples, just as identify_audio measures it, so the seam in
    // merge_replay falls where the replay really began. It must be taken before the buffer is
    // emptied.
    const double duration = static_cast<double>(samples->size()) / RATE;
    auto run = identify_audio(helper, *samples, options.helper_limit);
    if (!run) return unexpected(run.error());
    // One hour of audio is 57,600,000 floats, about 230 MB, which the database steps do not need.
    samples->clear();
    samples->shrink_to_fit();
    const auto segments = merge_replay(run->segments, duration);
    if (segments.empty()) return unexpected(std::string(NO_SPEECH));

    const auto identities = named_identities(pool, meeting_id, segments);
    auto relabelled = apply_timeline_with(pool, meeting_id, segments, identities);
    if (!relabelled) return unexpected(relabelled.error());

    auto speaker_map = relabelled->assignments;
    // An identity's key replaces the relabelling's assignment for the same helper label, so the
    // voiceprint is stored under the identity.
    for (const auto& [who, identity] : identities) speaker_map[who] = identity.key;
    std::vector<database::speaker_memory::MeetingPrint> prints;
    for (const auto& p : run->profiles) {
        auto key = speaker_map.find(p.profile);
        // A profile whose label has neither an assignment nor an identity has no key to be stored
        // under.
        if (key == speaker_map.end()) continue;
        prints.push_back({key->second, p.model, p.embedding, p.seconds, false});
    }
    // Only logged, because the relabelling has already succeeded and an error here would report
    // the whole command as failed.
    if (auto r = database::speaker_memory::remember_meeting(pool, meeting_id, prints); !r)
        log::warn(TARGET, "Speaker memory: could not store voiceprints: {}", r.error());

    IdentificationResult result{relabelled->updated_segments, relabelled->detected_speakers, {}};
    // Asked after the voiceprints were handed over for storage. On failure the result keeps an
    // empty suggestion list.
    if (auto s = database::speaker_memory::suggestions_with(pool, meeting_id, database::speaker_memory::MIN_SCORE,
                                                            database::speaker_memory::MIN_MARGIN))
        result.suggestions = std::move(*s);
    else
        log::warn(TARGET, "Speaker memory: could not compute suggestions: {}", s.error());
    return result;
}

}  // namespace qv::audio::diarization
