#include "audio/diarization/diarization_client.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "platform/install_layout.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/unicode.hpp"

namespace qv::audio::diarization {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view TARGET = "app_lib::audio::diarization";
constexpr int IO_SLICE_MS = 100;

template <class... Args>
void warn_once(fmt::format_string<Args...> f, Args&&... args) {
    if (!WARNED_UNAVAILABLE.exchange(true)) qv::log::warn(TARGET, f, std::forward<Args>(args)...);
}

bool blank(std::string_view s) {
    // Unicode white space, as UTF-8 byte sequences.
    static const std::string_view spaces[] = {
        "\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006",
        "\u2007", "\u2008", "\u2009", "\u200A", "\u2028", "\u2029", "\u202F", "\u205F", "\u3000"};
    std::size_t i = 0;
    while (i < s.size()) {
        const char c = s[i];
        if (c == ' ' || (c >= '\t' && c <= '\r')) {
            ++i;
            continue;
        }
        bool matched = false;
        for (auto sp : spaces) {
            if (s.substr(i, sp.size()) == sp) {
                i += sp.size();
                matched = true;
                break;
            }
        }
        if (!matched) return false;
    }
    return true;
}

expected<Segment, std::string> read_segment(const Json& v) {
    auto r = json::RecordReader::open(v, {"t0", "t1", "speaker", "confidence"}, "struct Segment");
    if (!r) return unexpected(r.error());
    auto t0 = r->get<double>("t0");
    if (!t0) return unexpected(t0.error());
    auto t1 = r->get<double>("t1");
    if (!t1) return unexpected(t1.error());
    auto speaker = r->get<std::string>("speaker");
    if (!speaker) return unexpected(speaker.error());
    auto confidence = r->get<float>("confidence");
    if (!confidence) return unexpected(confidence.error());
    return Segment{*t0, *t1, std::move(*speaker), *confidence};
}

expected<Progress, std::string> read_progress(const Json& v) {
    if (!v.is_object()) return unexpected(std::string("not an object"));
    auto r = json::RecordReader::open(v, {"finalized_through"}, "struct Progress");
    if (!r) return unexpected(r.error());
    auto through = r->get<double>("finalized_through");
    if (!through) return unexpected(through.error());
    return Progress{*through};
}

expected<ProfileRow, std::string> read_profile(const Json& v) {
    auto r = json::RecordReader::open(v, {"profile", "seconds", "model", "embedding"}, "struct ProfileRow");
    if (!r) return unexpected(r.error());
    auto profile = r->get<std::string>("profile");
    if (!profile) return unexpected(profile.error());
    auto seconds = r->get<float>("seconds");
    if (!seconds) return unexpected(seconds.error());
    auto model = r->get<std::string>("model");
    if (!model) return unexpected(model.error());
    auto embedding = r->get<std::vector<float>>("embedding");
    if (!embedding) return unexpected(embedding.error());
    return ProfileRow{std::move(*profile), *seconds, std::move(*model), std::move(*embedding)};
}

// The number of a helper speaker identifier ("7", or "S7" as the timeline also reads it).
std::optional<std::uint64_t> speaker_number(std::string_view id) {
    if (!id.empty() && id.front() == 'S') id.remove_prefix(1);
    if (id.empty()) return std::nullopt;
    std::uint64_t n = 0;
    const auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), n);
    if (ec != std::errc() || end != id.data() + id.size()) return std::nullopt;
    return n;
}

// A later helper's identifier, numbered after the `base` speakers its predecessors reported; one
// that is not a number keeps its text with the helper's generation appended, so it cannot be taken
// for an earlier helper's speaker either.
std::string renumber_speaker(const std::string& id, std::uint64_t base, int generation) {
    if (generation <= 1) return id;
    if (const auto n = speaker_number(id); n && *n <= UINT64_MAX - base) return std::to_string(*n + base);
    return fmt::format("{}-{}", id, generation);
}

}  // namespace

std::string helper_failure_reason(std::string_view text) {
    constexpr std::string_view FATAL = "mirelkast: fatal error: ";
    constexpr std::size_t LONGEST = 500;
    std::string_view last;
    std::string_view fatal;
    while (!text.empty()) {
        const auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
        if (line.empty()) continue;
        last = line;
        if (const auto at = line.find(FATAL); at != std::string_view::npos)
            fatal = line.substr(at + FATAL.size());
    }
    std::string reason(fatal.empty() ? last : fatal);
    if (reason.size() > LONGEST) {
        std::size_t cut = LONGEST;
        while (cut > 0 && unicode::is_continuation_byte(reason[cut])) --cut;  // whole characters
        reason = reason.substr(0, cut) + "…";
    }
    return qv::text::valid_utf8(reason) ? reason : std::string();
}

std::vector<std::string> helper_tail_pieces(std::string_view tail, std::size_t piece_bytes) {
    std::vector<std::string> pieces;
    piece_bytes = std::max<std::size_t>(piece_bytes, 4);  // room for one whole character
    while (!tail.empty()) {
        std::size_t end = std::min(tail.size(), piece_bytes);
        if (end < tail.size()) {
            if (const auto nl = tail.rfind('\n', end - 1); nl != std::string_view::npos) {
                end = nl + 1;
            } else {
                // One line longer than a piece: cut before the character that crosses the limit.
                while (end > 1 && unicode::is_continuation_byte(tail[end])) --end;
            }
        }
        pieces.emplace_back(tail.substr(0, end));
        tail.remove_prefix(end);
    }
    return pieces;
}

void log_helper_tail(std::string_view target, std::string_view who, std::string_view tail) {
    for (const auto& piece : helper_tail_pieces(tail))
        qv::log::warn(target, "{}'s last messages:\n{}", who, qv::log::lines(piece));
}

expected<HelperMessage, std::string> parse_helper_message(std::string_view line) {
    auto value = json::parse_strict(line);
    if (!value) return unexpected(value.error());
    if (auto s = read_segment(*value)) return HelperMessage{std::move(*s)};
    if (auto p = read_progress(*value)) return HelperMessage{*p};
    if (auto r = read_profile(*value)) return HelperMessage{std::move(*r)};
    return unexpected(std::string("data did not match any variant of untagged enum HelperMessage"));
}

fs::path helper_path() {
    if (const char* env = std::getenv("QUORVANTELIX_MIRELKAST");
        env != nullptr && qv::text::valid_utf8(env)) {
        return fs::path(env);
    }
    std::error_code ec;
    const auto layout = qv::platform::own_install_layout();
    const fs::path beside = layout ? layout->helper_dir / "mirelkast" : fs::path("mirelkast");
    if (layout && fs::is_regular_file(beside, ec)) return beside;
#ifndef NDEBUG
    // Development builds only: a release build never runs a helper found relative to the working directory.
    const fs::path relative = "build/mirelkast";
    if (fs::exists(fs::symlink_status(relative, ec))) return relative;
#endif
    // Where the build puts it: a path even when nothing is there, so the warning names it.
    return beside;
}

std::vector<float> map_to_16k(const float* samples, std::size_t count, std::uint64_t before,
                              std::uint32_t input_rate) {
    const std::uint64_t r = std::max<std::uint32_t>(input_rate, 1);
    const std::uint64_t n = count;
    const std::uint64_t first = (before * 16000 + r - 1) / r;
    const std::uint64_t last = ((before + n) * 16000 + r - 1) / r;
    std::vector<float> out;
    out.reserve(static_cast<std::size_t>(last - first));
    for (std::uint64_t k = first; k < last; ++k) out.push_back(samples[k * r / 16000 - before]);
    return out;
}

struct DiarizationClient::Helper {
    Helper(proc::Child c, int in, int out, int err, int requests, double offset, std::uint64_t base, int gen)
        : child(std::move(c)),
          stdin_fd(in),
          stdout_fd(out),
          stderr_fd(err),
          requests_fd(requests),
          time_offset(offset),
          speaker_base(base),
          generation(gen) {}
    ~Helper() {
        if (requests_fd >= 0) ::close(requests_fd);
    }
    Helper(const Helper&) = delete;
    Helper& operator=(const Helper&) = delete;

    proc::Child child;                 // touched only by the owner's thread
    const int stdin_fd;                // owned by the writer thread, which closes it
    const int stdout_fd;               // owned by the reader thread, which closes it
    const int stderr_fd;               // owned by the reader thread, which closes it
    const int requests_fd;             // the finalize requests' pipe (non-blocking); the owner's thread's
    double last_request = 0;           // the latest time asked for, helper's clock; the owner's thread's
    const double time_offset;          // seconds of the source at which this helper's audio begins
    const std::uint64_t speaker_base;  // its speaker numbers are shifted by this
    const int generation;              // 1 for the first helper of the client, 2 for its replacement

    rt::Channel<std::string> queue = rt::Channel<std::string>::unbounded();  // 16 kHz sample bytes
    std::atomic<std::uint64_t> queued_samples{0};
    std::atomic<bool> abandoned{false};     // fell too far behind: its end closes the timeline
    std::atomic<bool> stop_writing{false};  // the writer drops what is queued and closes the input
    std::atomic<bool> stop_reader{false};   // the helper has been reaped: read what is left, then stop
    std::atomic<bool> output_ended{false};  // its standard output reached its end or failed
    std::atomic<bool> write_failed{false};  // a write found its input gone
    std::mutex stderr_mutex;
    std::string stderr_tail;  // guarded by stderr_mutex
    std::thread writer;
    std::thread reader;

    void keep_stderr(const char* bytes, std::size_t count) {
        std::lock_guard lock(stderr_mutex);
        stderr_tail.append(bytes, count);
        if (stderr_tail.size() > HELPER_STDERR_LIMIT) {
            // Keep whole lines where one starts within the limit.
            std::size_t cut = stderr_tail.size() - HELPER_STDERR_LIMIT;
            if (const auto nl = stderr_tail.find('\n', cut); nl != std::string::npos) cut = nl + 1;
            stderr_tail.erase(0, cut);
        }
    }
    std::string tail() {
        std::lock_guard lock(stderr_mutex);
        return stderr_tail;
    }
    // Ends the process (already gone, or killed now), then the writer and the reader.
    void stop() {
        stop_writing = true;
        queue.close();
        child.stop(std::chrono::milliseconds(0));
        stop_reader = true;
        if (writer.joinable()) writer.join();
        if (reader.joinable()) reader.join();
    }
};

namespace {

struct Spawned {
    proc::Child child;
    int in = -1, out = -1, err = -1, requests = -1;
};

// The helper with our own copies of its pipe ends, or why it cannot run (the text after
// "Speaker ID v2 disabled: ").
expected<Spawned, std::string> spawn_helper() {
    fs::path path = helper_path();
    std::error_code ec;
    if (!fs::exists(path, ec))
        return unexpected(fmt::format("diarization helper not found at {}", path.string()));
    // A bare name would be looked up on PATH; the helper is always the file found above.
    if (path.is_relative()) path = fs::path(".") / path;

    // The finalize requests go through a pipe of their own, the helper's descriptor 3.
    int requests[2];
    if (::pipe2(requests, O_CLOEXEC) != 0)
        return unexpected(fmt::format("failed to spawn diarization helper: {}", std::strerror(errno)));
    ::fcntl(requests[1], F_SETFL, ::fcntl(requests[1], F_GETFL) | O_NONBLOCK);
    proc::Options options;
    options.argv = {path.string(), "--finalize-fd", "3"};
    options.stdin_mode = proc::Stdio::pipe;
    options.stdout_mode = proc::Stdio::pipe;
    options.stderr_mode = proc::Stdio::pipe;
    options.fd3 = requests[0];
    auto child = proc::Child::start(options);
    ::close(requests[0]);
    if (!child) {
        ::close(requests[1]);
        return unexpected(fmt::format("failed to spawn diarization helper: {}", child.error()));
    }
    // The writer and reader threads own their own descriptors, so the Child is only touched by the owner.
    const int in = child->stdin_fd() >= 0 ? ::fcntl(child->stdin_fd(), F_DUPFD_CLOEXEC, 0) : -1;
    child->close_stdin();
    if (in < 0) {
        ::close(requests[1]);
        return unexpected(std::string("diarization helper stdin unavailable"));
    }
    const int out = child->stdout_fd() >= 0 ? ::fcntl(child->stdout_fd(), F_DUPFD_CLOEXEC, 0) : -1;
    if (out < 0) {
        ::close(in);
        ::close(requests[1]);
        return unexpected(std::string("diarization helper stdout unavailable"));
    }
    const int err = child->stderr_fd() >= 0 ? ::fcntl(child->stderr_fd(), F_DUPFD_CLOEXEC, 0) : -1;
    return Spawned{std::move(*child), in, out, err, requests[1]};
}

}  // namespace

std::unique_ptr<DiarizationClient> DiarizationClient::start(std::uint32_t input_rate,
                                                            const std::string& source) {
    return start(input_rate, source, Config{});
}

std::unique_ptr<DiarizationClient> DiarizationClient::start(std::uint32_t input_rate,
                                                            const std::string& source, Config config) {
    if (!SPEAKER_ID_V2_ENABLED.load(std::memory_order_acquire)) return nullptr;
    std::unique_ptr<DiarizationClient> client(new DiarizationClient(input_rate, source, std::move(config)));
    auto helper = client->launch(0, 0);
    if (!helper) {
        warn_once("Speaker ID v2 disabled: {}", helper.error());
        return nullptr;
    }
    client->helper_ = std::move(*helper);
    return client;
}

DiarizationClient::DiarizationClient(std::uint32_t input_rate, std::string source, Config config)
    : input_rate_(input_rate), config_(std::move(config)), timeline_(std::move(source)) {}

expected<std::unique_ptr<DiarizationClient::Helper>, std::string> DiarizationClient::launch(
    std::uint64_t first_sample, std::uint64_t speaker_base) {
    auto spawned = spawn_helper();
    if (!spawned) return unexpected(spawned.error());
    auto h = std::make_unique<Helper>(std::move(spawned->child), spawned->in, spawned->out, spawned->err,
                                      spawned->requests, static_cast<double>(first_sample) / 16000.0,
                                      speaker_base, restarted_ ? 2 : 1);
    Helper* raw = h.get();
    h->writer = std::thread([this, raw] { writer_loop(*raw); });
    h->reader = std::thread([this, raw] { reader_loop(*raw); });
    return h;
}

DiarizationClient::~DiarizationClient() { finish(); }

double DiarizationClient::queued_seconds() const {
    return helper_ ? static_cast<double>(helper_->queued_samples.load()) / 16000.0 : 0.0;
}

pid_t DiarizationClient::helper_pid() const { return helper_ ? helper_->child.pid() : -1; }

bool DiarizationClient::helper_died() const {
    Helper& h = *helper_;
    if (h.abandoned.load()) return false;  // given up on purpose: its end is expected
    return h.output_ended.load() || h.write_failed.load() || h.child.try_wait().has_value();
}

void DiarizationClient::feed_audio(const float* samples, std::size_t count) {
    if (count == 0) return;
    const std::uint64_t before = samples_fed_;
    samples_fed_ += count;
    if (finished_ || !helper_) return;
    if (helper_died()) replace_dead_helper(before);
    if (!helper_ || helper_->abandoned.load()) return;
    Helper& h = *helper_;
    const std::vector<float> out = map_to_16k(samples, count, before, input_rate_);
    if (out.empty()) return;
    const auto limit = static_cast<std::uint64_t>(config_.max_queued_seconds * 16000);
    if (h.queued_samples.load() + out.size() > limit) {
        give_up(fmt::format("the helper fell more than {} s of audio behind", config_.max_queued_seconds));
        return;
    }
    std::string bytes(out.size() * 4, '\0');
    for (std::size_t i = 0; i < out.size(); ++i) {
        std::uint32_t bits;
        std::memcpy(&bits, &out[i], 4);
        for (int b = 0; b < 4; ++b)
            bytes[4 * i + static_cast<std::size_t>(b)] = static_cast<char>((bits >> (8 * b)) & 0xFF);
    }
    h.queued_samples += out.size();
    h.queue.send(std::move(bytes));
}

void DiarizationClient::finalize_through(double seconds) {
    if (finished_ || !helper_) return;
    Helper& h = *helper_;
    if (h.abandoned.load() || h.requests_fd < 0) return;
    const double at = seconds - h.time_offset;
    if (!std::isfinite(at) || !(at > h.last_request)) return;
    h.last_request = at;
    const std::string line = fmt::format("{{\"finalize_through\":{}}}\n", at);
    // Short enough to be written whole or not at all; a full pipe (a helper still loading its models)
    // drops the request, a helper gone is noticed by the next feed_audio.
    (void)!::write(h.requests_fd, line.data(), line.size());
}

void DiarizationClient::replace_dead_helper(std::uint64_t samples_before) {
    std::unique_ptr<Helper> dead = std::move(helper_);
    dead->stop();  // every line it wrote is in the timeline once its reader has ended
    const std::string tail = dead->tail();
    std::string reason = helper_failure_reason(tail);
    if (reason.empty()) {
        const auto status = dead->child.try_wait();
        reason = status ? "it ended (" + status->describe() + ")" : "its output ended";
    }
    const std::string& source = timeline_.source();
    const bool replace = !restarted_ && !finishing_.load() && !timeline_.closed();
    std::string lost_for_good;
    if (replace) {
        restarted_ = true;
        // The replacement hears the source from this block on: its clock starts where this block's
        // first 16 kHz sample lies. What the dead helper did not finalize gets no segments from now on.
        const std::uint64_t r = std::max<std::uint32_t>(input_rate_, 1);
        const std::uint64_t first = (samples_before * 16000 + r - 1) / r;
        timeline_.record_progress(static_cast<double>(first) / 16000.0);
        auto fresh = launch(first, highest_speaker_.load());
        if (fresh) {
            helper_ = std::move(*fresh);
            qv::log::warn(TARGET,
                          "Diarization helper for {} stopped during the recording: {}; a fresh helper takes "
                          "over for the rest of the recording",
                          source, reason);
        } else {
            lost_for_good = "; a fresh helper could not start: " + fresh.error();
        }
    }
    if (!helper_) {
        qv::log::warn(TARGET,
                      "Diarization helper for {} stopped during the recording: {}{}; its speaker labels "
                      "fall back to {}:unknown",
                      source, reason, lost_for_good, source);
        timeline_.close();
    }
    log_helper_tail(TARGET, "Diarization helper", tail);
    if (config_.on_loss) config_.on_loss(HelperLoss{source, helper_ != nullptr, reason + lost_for_good});
}

void DiarizationClient::give_up(const std::string& why) {
    Helper& h = *helper_;
    if (h.abandoned.exchange(true)) return;
    warn_once("Diarization helper write failed: {}", why);
    h.stop_writing = true;
    h.queue.close();
}

void DiarizationClient::report_exit_failure(Helper& h, const std::string& how) {
    const std::string tail = h.tail();
    const std::string reason = helper_failure_reason(tail);
    qv::log::warn(TARGET, "Diarization helper for {} {}: {}; its speaker labels fall back to {}:unknown",
                  timeline_.source(), how, reason.empty() ? "no reason given" : reason, timeline_.source());
    // The log cuts a long message short: the tail goes out in pieces that each fit.
    log_helper_tail(TARGET, "Diarization helper", tail);
}

void DiarizationClient::writer_loop(Helper& h) {
    while (auto bytes = h.queue.recv()) {
        const std::size_t samples = bytes->size() / 4;
        std::size_t done = 0;
        while (done < bytes->size() && !h.stop_writing.load()) {
            pollfd p{h.stdin_fd, POLLOUT, 0};
            const int ready = ::poll(&p, 1, IO_SLICE_MS);
            if (ready < 0 && errno != EINTR) break;
            if (ready <= 0) continue;
            const ssize_t n = ::write(h.stdin_fd, bytes->data() + done, bytes->size() - done);
            if (n >= 0) {
                done += static_cast<std::size_t>(n);
            } else if (errno != EAGAIN && errno != EINTR) {
                // The rest of this block is lost; later blocks are tried again.
                if (errno == EPIPE) h.write_failed = true;
                warn_once("Diarization helper write failed: {}", std::strerror(errno));
                break;
            }
        }
        h.queued_samples -= samples;
    }
    ::close(h.stdin_fd);
}

void DiarizationClient::reader_loop(Helper& h) {
    std::string pending;
    char buffer[8192];
    auto handle_line = [&](std::string line) -> bool {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!qv::text::valid_utf8(line)) {
            warn_once("Diarization helper stdout closed: {}", "stream did not contain valid UTF-8");
            return false;
        }
        if (blank(line)) return true;
        auto message = parse_helper_message(line);
        if (!message) {
            qv::log::debug(TARGET, "Diarization helper emitted invalid JSONL: {} ({})", line,
                           message.error());
            return true;
        }
        if (auto* segment = std::get_if<Segment>(&*message)) {
            if (is_known_segment(*segment)) {
                segment->t0 += h.time_offset;
                segment->t1 += h.time_offset;
                segment->speaker = renumber_speaker(segment->speaker, h.speaker_base, h.generation);
                if (const auto n = speaker_number(segment->speaker)) {
                    auto highest = highest_speaker_.load();
                    while (*n > highest && !highest_speaker_.compare_exchange_weak(highest, *n)) {
                    }
                }
                timeline_.add_segment(std::move(*segment));
            } else {
                qv::log::debug(TARGET, "Diarization helper emitted invalid segment");
            }
        } else if (auto* progress = std::get_if<Progress>(&*message)) {
            // The helper's own clock: a negative or non-finite value stays ignored after the shift.
            const double through = progress->finalized_through;
            if (std::isfinite(through) && through >= 0) timeline_.record_progress(through + h.time_offset);
        }
        return true;
    };
    // A helper whose output ends during the recording may still be replaced: then the owner, not
    // this thread, decides when the timeline closes.
    auto output_over = [&] {
        h.output_ended = true;
        if (finishing_.load() || h.abandoned.load() || h.generation > 1) timeline_.close();
    };
    bool reading = true;
    bool stdout_open = true;
    bool stderr_open = h.stderr_fd >= 0;
    while (stdout_open || stderr_open) {
        pollfd p[2];
        nfds_t n = 0;
        int out_at = -1, err_at = -1;
        if (stdout_open) {
            out_at = static_cast<int>(n);
            p[n++] = {h.stdout_fd, POLLIN, 0};
        }
        if (stderr_open) {
            err_at = static_cast<int>(n);
            p[n++] = {h.stderr_fd, POLLIN, 0};
        }
        const int ready = ::poll(p, n, IO_SLICE_MS);
        if (ready < 0 && errno != EINTR) {
            warn_once("Diarization helper stdout closed: {}", std::strerror(errno));
            break;
        }
        if (ready <= 0) {
            if (h.stop_reader.load()) break;  // the helper is gone and its pipes are drained
            continue;
        }
        if (err_at >= 0 && p[err_at].revents != 0) {
            const ssize_t got = ::read(h.stderr_fd, buffer, sizeof buffer);
            if (got > 0) {
                h.keep_stderr(buffer, static_cast<std::size_t>(got));
            } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
                stderr_open = false;
            }
        }
        if (out_at < 0 || p[out_at].revents == 0) continue;
        const ssize_t got = ::read(h.stdout_fd, buffer, sizeof buffer);
        if (got == 0) {
            if (reading && !pending.empty()) handle_line(std::move(pending));
            stdout_open = false;
            // The helper stops only at the end of its input or on a failure; its standard error
            // still arrives until it exits.
            output_over();
            continue;
        }
        if (got < 0) {
            if (errno == EAGAIN || errno == EINTR) continue;
            warn_once("Diarization helper stdout closed: {}", std::strerror(errno));
            stdout_open = false;
            output_over();
            continue;
        }
        if (!reading) continue;
        pending.append(buffer, static_cast<std::size_t>(got));
        std::size_t start = 0;
        for (auto nl = pending.find('\n', start); nl != std::string::npos; nl = pending.find('\n', start)) {
            if (!handle_line(pending.substr(start, nl - start))) {
                reading = false;  // what follows is drained and dropped
                timeline_.close();
                break;
            }
            start = nl + 1;
        }
        pending.erase(0, start);
    }
    if (h.stderr_fd >= 0) ::close(h.stderr_fd);
    ::close(h.stdout_fd);
    if (stdout_open) output_over();
}

void DiarizationClient::finish() {
    if (finished_) return;
    finished_ = true;
    // A helper that died before the end of the recording is told as lost; none replaces it now.
    finishing_ = true;
    if (helper_ && helper_died()) replace_dead_helper(samples_fed_);
    if (!helper_) {
        timeline_.close();
        return;
    }
    Helper& h = *helper_;
    h.queue.close();  // the writer drains what is queued, then closes the helper's input
    const auto deadline = std::chrono::steady_clock::now() + config_.finish_timeout;
    bool exited = false;
    while (true) {
        if (h.child.try_wait()) {
            exited = true;
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(config_.poll_interval);
    }
    if (!exited) {
        h.abandoned = true;
        h.stop_writing = true;
        h.child.stop(std::chrono::milliseconds(0));
    }
    h.stop_reader = true;
    if (h.writer.joinable()) h.writer.join();
    if (h.reader.joinable()) h.reader.join();
    if (exited) {
        if (const auto status = h.child.try_wait(); status && !status->success()) {
            report_exit_failure(h, "failed (" + status->describe() + ")");
        }
    }
    timeline_.close();
}

}  // namespace qv::audio::diarization
