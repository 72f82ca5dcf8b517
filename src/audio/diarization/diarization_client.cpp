#include "audio/diarization/diarization_client.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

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

expected<HelperMessage, std::string> parse_helper_message(std::string_view line) {
    auto value = json::parse_strict(line);
    if (!value) return unexpected(value.error());
    if (auto s = read_segment(*value)) return HelperMessage{std::move(*s)};
    if (auto p = read_progress(*value)) return HelperMessage{*p};
    if (auto r = read_profile(*value)) return HelperMessage{std::move(*r)};
    return unexpected(std::string("data did not match any variant of untagged enum HelperMessage"));
}

fs::path helper_path() {
    if (const char* env = std::getenv("QUORVANTELIX_MIRELKAST"); env != nullptr && qv::text::valid_utf8(env)) {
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
    options.stderr_mode = proc::Stdio::null;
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
    return std::unique_ptr<DiarizationClient>(
        new DiarizationClient(std::move(*child), in, out, input_rate, source, config));
}

DiarizationClient::DiarizationClient(proc::Child child, int stdin_fd, int stdout_fd, std::uint32_t input_rate,
                                     std::string source, Config config)
    : child_(std::move(child)),
      input_rate_(input_rate),
      config_(config),
      timeline_(std::move(source)),
      queue_(rt::Channel<std::string>::unbounded()),
      stdin_fd_(stdin_fd),
      stdout_fd_(stdout_fd) {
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
    while (reading) {
        pollfd p{stdout_fd_, POLLIN, 0};
        const int ready = ::poll(&p, 1, IO_SLICE_MS);
        if (ready < 0 && errno != EINTR) {
            warn_once("Diarization helper stdout closed: {}", std::strerror(errno));
            break;
        }
        if (ready <= 0) {
            if (stop_reader_.load()) break;  // the helper is gone and its pipe is drained
            continue;
        }
        const ssize_t n = ::read(stdout_fd_, buffer, sizeof buffer);
        if (n == 0) {
            if (!pending.empty()) handle_line(std::move(pending));
            break;
        }
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR) continue;
            warn_once("Diarization helper stdout closed: {}", std::strerror(errno));
            break;
        }
        pending.append(buffer, static_cast<std::size_t>(n));
        std::size_t start = 0;
        for (auto nl = pending.find('\n', start); nl != std::string::npos; nl = pending.find('\n', start)) {
            if (!handle_line(pending.substr(start, nl - start))) {
                reading = false;
                break;
            }
            start = nl + 1;
        }
        pending.erase(0, start);
    }
    ::close(stdout_fd_);
    timeline_.close();
}

void DiarizationClient::finish() {
    if (finished_) return;
    finished_ = true;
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
}

}  // namespace qv::audio::diarization
