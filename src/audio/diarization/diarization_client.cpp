#include "audio/diarization/diarization_client.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "util/json.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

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

#ifndef QV_DEV_HELPER_PATH
#define QV_DEV_HELPER_PATH "build/mirelkast"
#endif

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
        while (cut > 0 && (static_cast<unsigned char>(reason[cut]) & 0xC0) == 0x80)
            --cut;  // whole characters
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
                while (end > 1 && (static_cast<unsigned char>(tail[end]) & 0xC0) == 0x80) --end;
            }
        }
        pieces.emplace_back(tail.substr(0, end));
        tail.remove_prefix(end);
    }
    return pieces;
}

void log_helper_tail(std::string_view target, std::string_view who, std::string_view tail) {
    for (const auto& piece : helper_tail_pieces(tail))
        qv::log::warn(target, "{}'s last messages:\n{}", who, piece);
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
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        const fs::path beside = exe.parent_path() / "mirelkast";
        if (fs::is_regular_file(beside, ec)) return beside;
    }
#ifndef NDEBUG
    // Development builds only: a release build never runs a helper found relative to the working directory.
    const fs::path relative = "build/mirelkast";
    if (fs::exists(fs::symlink_status(relative, ec))) return relative;
#endif
    return fs::path(QV_DEV_HELPER_PATH);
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

std::unique_ptr<DiarizationClient> DiarizationClient::start(std::uint32_t input_rate,
                                                            const std::string& source) {
    return start(input_rate, source, Config{});
}

std::unique_ptr<DiarizationClient> DiarizationClient::start(std::uint32_t input_rate,
                                                            const std::string& source, Config config) {
    if (!SPEAKER_ID_V2_ENABLED.load(std::memory_order_acquire)) return nullptr;
    fs::path path = helper_path();
    std::error_code ec;
    if (!fs::exists(path, ec)) {
        warn_once("Speaker ID v2 disabled: diarization helper not found at {}", path.string());
        return nullptr;
    }
    // A bare name would be looked up on PATH; the helper is always the file found above.
    if (path.is_relative()) path = fs::path(".") / path;

    proc::Options options;
    options.argv = {path.string()};
    options.stdin_mode = proc::Stdio::pipe;
    options.stdout_mode = proc::Stdio::pipe;
    options.stderr_mode = proc::Stdio::pipe;
    auto child = proc::Child::start(options);
    if (!child) {
        warn_once("Speaker ID v2 disabled: failed to spawn diarization helper: {}", child.error());
        return nullptr;
    }
    // The writer and reader threads own their own descriptors, so the Child is only touched by the owner.
    const int in = child->stdin_fd() >= 0 ? ::fcntl(child->stdin_fd(), F_DUPFD_CLOEXEC, 0) : -1;
    child->close_stdin();
    if (in < 0) {
        warn_once("Speaker ID v2 disabled: diarization helper stdin unavailable");
        return nullptr;
    }
    const int out = child->stdout_fd() >= 0 ? ::fcntl(child->stdout_fd(), F_DUPFD_CLOEXEC, 0) : -1;
    if (out < 0) {
        warn_once("Speaker ID v2 disabled: diarization helper stdout unavailable");
        ::close(in);
        return nullptr;
    }
    const int err = child->stderr_fd() >= 0 ? ::fcntl(child->stderr_fd(), F_DUPFD_CLOEXEC, 0) : -1;
    return std::unique_ptr<DiarizationClient>(
        new DiarizationClient(std::move(*child), in, out, err, input_rate, source, config));
}

DiarizationClient::DiarizationClient(proc::Child child, int stdin_fd, int stdout_fd, int stderr_fd,
                                     std::uint32_t input_rate, std::string source, Config config)
    : child_(std::move(child)),
      input_rate_(input_rate),
      config_(config),
      timeline_(std::move(source)),
      queue_(rt::Channel<std::string>::unbounded()),
      stdin_fd_(stdin_fd),
      stdout_fd_(stdout_fd),
      stderr_fd_(stderr_fd) {
    writer_ = std::thread([this] { writer_loop(); });
    reader_ = std::thread([this] { reader_loop(); });
}

DiarizationClient::~DiarizationClient() { finish(); }

void DiarizationClient::feed_audio(const float* samples, std::size_t count) {
    if (count == 0) return;
    const std::uint64_t before = samples_fed_;
    samples_fed_ += count;
    if (finished_ || abandoned_.load()) return;
    const std::vector<float> out = map_to_16k(samples, count, before, input_rate_);
    if (out.empty()) return;
    const auto limit = static_cast<std::uint64_t>(config_.max_queued_seconds * 16000);
    if (queued_samples_.load() + out.size() > limit) {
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
    queued_samples_ += out.size();
    queue_.send(std::move(bytes));
}

void DiarizationClient::give_up(const std::string& why) {
    if (abandoned_.exchange(true)) return;
    warn_once("Diarization helper write failed: {}", why);
    queue_.close();
}

void DiarizationClient::keep_stderr(const char* bytes, std::size_t count) {
    std::lock_guard lock(stderr_mutex_);
    stderr_tail_.append(bytes, count);
    if (stderr_tail_.size() > HELPER_STDERR_LIMIT) {
        // Keep whole lines where one starts within the limit.
        std::size_t cut = stderr_tail_.size() - HELPER_STDERR_LIMIT;
        if (const auto nl = stderr_tail_.find('\n', cut); nl != std::string::npos) cut = nl + 1;
        stderr_tail_.erase(0, cut);
    }
}

void DiarizationClient::report_failure(const std::string& how) {
    if (reported_.exchange(true)) return;
    std::string tail;
    {
        std::lock_guard lock(stderr_mutex_);
        tail = stderr_tail_;
    }
    const std::string reason = helper_failure_reason(tail);
    qv::log::warn(TARGET, "Diarization helper for {} {}: {}; its speaker labels fall back to {}:unknown",
                  timeline_.source(), how, reason.empty() ? "no reason given" : reason, timeline_.source());
    // The log cuts a long message short: the tail goes out in pieces that each fit.
    log_helper_tail(TARGET, "Diarization helper", tail);
}

void DiarizationClient::writer_loop() {
    while (auto bytes = queue_.recv()) {
        const std::size_t samples = bytes->size() / 4;
        std::size_t done = 0;
        while (done < bytes->size() && !abandoned_.load()) {
            pollfd p{stdin_fd_, POLLOUT, 0};
            const int ready = ::poll(&p, 1, IO_SLICE_MS);
            if (ready < 0 && errno != EINTR) break;
            if (ready <= 0) continue;
            const ssize_t n = ::write(stdin_fd_, bytes->data() + done, bytes->size() - done);
            if (n >= 0) {
                done += static_cast<std::size_t>(n);
            } else if (errno != EAGAIN && errno != EINTR) {
                // The rest of this block is lost; later blocks are tried again.
                warn_once("Diarization helper write failed: {}", std::strerror(errno));
                break;
            }
        }
        queued_samples_ -= samples;
    }
    ::close(stdin_fd_);
}

void DiarizationClient::reader_loop() {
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
                timeline_.add_segment(std::move(*segment));
            } else {
                qv::log::debug(TARGET, "Diarization helper emitted invalid segment");
            }
        } else if (auto* progress = std::get_if<Progress>(&*message)) {
            timeline_.record_progress(progress->finalized_through);
        }
        return true;
    };
    bool reading = true;
    bool stdout_open = true;
    bool stderr_open = stderr_fd_ >= 0;
    while (stdout_open || stderr_open) {
        pollfd p[2];
        nfds_t n = 0;
        int out_at = -1, err_at = -1;
        if (stdout_open) {
            out_at = static_cast<int>(n);
            p[n++] = {stdout_fd_, POLLIN, 0};
        }
        if (stderr_open) {
            err_at = static_cast<int>(n);
            p[n++] = {stderr_fd_, POLLIN, 0};
        }
        const int ready = ::poll(p, n, IO_SLICE_MS);
        if (ready < 0 && errno != EINTR) {
            warn_once("Diarization helper stdout closed: {}", std::strerror(errno));
            break;
        }
        if (ready <= 0) {
            if (stop_reader_.load()) break;  // the helper is gone and its pipes are drained
            continue;
        }
        if (err_at >= 0 && p[err_at].revents != 0) {
            const ssize_t got = ::read(stderr_fd_, buffer, sizeof buffer);
            if (got > 0) {
                keep_stderr(buffer, static_cast<std::size_t>(got));
            } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
                stderr_open = false;
            }
        }
        if (out_at < 0 || p[out_at].revents == 0) continue;
        const ssize_t got = ::read(stdout_fd_, buffer, sizeof buffer);
        if (got == 0) {
            if (reading && !pending.empty()) handle_line(std::move(pending));
            stdout_open = false;
            // The helper stops only at the end of its input or on a failure; its standard error
            // still arrives until it exits.
            timeline_.close();
            continue;
        }
        if (got < 0) {
            if (errno == EAGAIN || errno == EINTR) continue;
            warn_once("Diarization helper stdout closed: {}", std::strerror(errno));
            stdout_open = false;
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
    if (stderr_fd_ >= 0) ::close(stderr_fd_);
    if (!finishing_.load() && !abandoned_.load()) report_failure("stopped during the recording");
    ::close(stdout_fd_);
    timeline_.close();
}

void DiarizationClient::finish() {
    if (finished_) return;
    finished_ = true;
    finishing_ = true;
    queue_.close();  // the writer drains what is queued, then closes the helper's input
    const auto deadline = std::chrono::steady_clock::now() + config_.finish_timeout;
    bool exited = false;
    while (true) {
        if (child_.try_wait()) {
            exited = true;
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(config_.poll_interval);
    }
    if (!exited) {
        abandoned_ = true;
        child_.stop(std::chrono::milliseconds(0));
    }
    stop_reader_ = true;
    if (writer_.joinable()) writer_.join();
    if (reader_.joinable()) reader_.join();
    if (exited) {
        if (const auto status = child_.try_wait(); status && !status->success()) {
            report_failure("failed (" + status->describe() + ")");
        }
    }
}

}  // namespace qv::audio::diarization
