#include "translation/speech_runtime.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "audio/transcription/latency.hpp"
#include "platform/install_layout.hpp"
#include "rt/executor.hpp"
#include "util/http.hpp"
#include "util/http_client.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace qv::translation {
namespace fs = std::filesystem;

namespace {
constexpr std::string_view TARGET = "app_lib::translation::speech_runtime";
using Millis = std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

qv::unexpected<std::string> cancelled() { return qv::unexpected(std::string(SPEECH_CANCELLED)); }

// A cancellation keeps its own text inside the wrappers below, so callers can tell it apart.
std::string wrap(std::string_view format_prefix, const std::string& error) {
    if (error == SPEECH_CANCELLED) return error;
    return std::string(format_prefix) + error;
}

// Maps a transfer failure to the text callers see. Cancelled becomes the bare SPEECH_CANCELLED, so
// a stop requested through the ticket is not reported as a network error; the generic phrases
// serve only when the transfer gave no detail.
std::string transfer_text(const http::TransferError& e) {
    if (e.kind == http::TransferError::Kind::Cancelled) return std::string(SPEECH_CANCELLED);
    if (!e.detail.empty()) return e.detail;
    return e.kind == http::TransferError::Kind::Stalled ? "the server stopped sending" : "request failed";
}

// Looks the port up again on each call, so the URL follows the environment variable rather than a
// value remembered at server start.
std::string url_for(std::string_view path) { return fmt::format("http://127.0.0.1:{}{}", tts_port(), path); }

bool is_2xx(long status) { return status >= 200 && status <= 299; }

// Reads until `out` is full; fewer bytes mean the body ended.
qv::expected<std::size_t, std::string> read_exact(ByteReader& reader, std::span<std::uint8_t> out) {
    // One read may deliver less than asked, so the count is accumulated until the span is full. A
    // body that ends early is no error at this level; read_all_of makes it one.
    std::size_t got = 0;
    while (got < out.size()) {
        auto n = reader.read(out.subspan(got));
        if (!n) return qv::unexpected(n.error());
        if (*n == 0) break;
        got += *n;
    }
    return got;
}

// For fixed-size fields, where a short read means the body was cut off. Callers add their own
// context through wrap.
qv::expected<void, std::string> read_all_of(ByteReader& reader, std::span<std::uint8_t> out) {
    auto n = read_exact(reader, out);
    if (!n) return qv::unexpected(n.error());
    if (*n < out.size()) return qv::unexpected(std::string("unexpected end of stream"));
    return {};
}

// Assembles the value byte by byte, so it depends neither on the host's byte order nor on
// alignment. The casts come before the shifts because p[3] << 24 in int could reach the sign bit.
// Example: 80 BB 00 00 gives 0x0000BB80 = 48000.
std::uint32_t le32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
           std::uint32_t(p[3]) << 24;
}
std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

// Addresses a client connecting to 127.0.0.1 can reach, as /proc/net writes them.
bool loopback_reachable(std::string_view hex_address) {
    static const std::set<std::string_view> reachable = {
        "0100007F", "00000000",                                                 // tcp: 127.0.0.1, any
        "00000000000000000000000000000000",                                     // tcp6: any (dual stack)
        "0000000000000000FFFF00000100007F", "0000000000000000FFFF000000000000"  // tcp6: v4-mapped
    };
    return reachable.count(hex_address) > 0;
}

// Health checks repeat many times during a start, so the warning about another user's server is
// logged once per process; the flag is not reset.
std::atomic<bool> foreign_logged{false};
}  // namespace

// Accepts a decimal port with at most one leading plus; whatever else is unusable gives the
// default. "+9000" yields 9000, while "++9000", "-1", "90x" and "70000" yield DEFAULT_TTS_PORT,
// the last because it overflows 16 bits and from_chars reports an error.
std::uint16_t parse_tts_port(const char* value) {
    if (value == nullptr) return DEFAULT_TTS_PORT;
    std::string_view v(value);
    if (!v.empty() && v.front() == '+') v.remove_prefix(1);
    if (v.empty() || v.front() == '+' || v.front() == '-') return DEFAULT_TTS_PORT;
    std::uint16_t port = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), port);
    // Without the end check, from_chars would accept the leading digits of a text such as "90x" as
    // port 90.
    if (ec != std::errc() || end != v.data() + v.size()) return DEFAULT_TTS_PORT;
    return port;
}

std::uint16_t tts_port() { return parse_tts_port(std::getenv("QUORVANTELIX_TTS_PORT")); }

ListenerOwner listener_owner(std::uint16_t port, uid_t uid) {
    ListenerOwner found = ListenerOwner::None;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // the column titles
        while (std::getline(in, line)) {
            // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid ...
            std::istringstream fields(line);
            std::string sl, local, remote, state, queues, timer, retransmits;
            unsigned long owner = 0;
            if (!(fields >> sl >> local >> remote >> state >> queues >> timer >> retransmits >> owner))
                continue;
            if (state != "0A") continue;  // LISTEN
            const auto colon = local.find(':');
            if (colon == std::string::npos) continue;
            unsigned long local_port = 0;
            const std::string hex_port = local.substr(colon + 1);
            auto [end, ec] =
                std::from_chars(hex_port.data(), hex_port.data() + hex_port.size(), local_port, 16);
            if (ec != std::errc() || local_port != port) continue;
            if (!loopback_reachable(std::string_view(local).substr(0, colon))) continue;
            if (owner != uid) return ListenerOwner::Foreign;
            found = ListenerOwner::Ours;
        }
    }
    return found;
}

// True only for a 2xx answer from /health. The owner is checked before any request, so nothing is
// sent to a server found to belong to another user. None is not a refusal: the request is still
// tried and fails by itself if nobody listens.
bool sidecar_is_healthy(std::uint16_t port) {
    if (listener_owner(port, ::getuid()) == ListenerOwner::Foreign) {
        if (!foreign_logged.exchange(true))
            log::warn(TARGET,
                      "Spoken translation: ignoring the TTS server on port {}: it belongs to another user",
                      port);
        return false;
    }
    http::ClientOptions options;
    // Caps a single probe, so a server that accepts the connection but does not answer can't hold
    // up the polling loop in ensure_sidecar_running indefinitely.
    options.overall_timeout = std::chrono::seconds(2);
    auto client = http::Client::create(options);
    if (!client) return false;
    http::Request request;
    request.url = fmt::format("http://127.0.0.1:{}/health", port);
    http::Transfer transfer(**client, request);
    auto head = transfer.wait_head();
    if (!head || !is_2xx(head->status)) return false;
    return true;
}

// The order of the result is the search order: the folder from the environment, the helper folder
// of an installed copy, then the executable's own folder and, in development, its ancestors.
// Nothing is checked for existence here; find_glimvoran does that.
std::vector<fs::path> glimvoran_candidates(bool development) {
    std::vector<fs::path> out;
    if (const char* env = std::getenv("QUORVANTELIX_GLIMVORAN");
        env != nullptr && *env != '\0' && qv::text::valid_utf8(env))
        out.emplace_back(env);
    const auto exe = qv::platform::executable_path();
    if (exe && exe->has_parent_path()) {
        const fs::path dir = exe->parent_path();
        // An installed copy keeps it with the other helpers.
        if (const auto layout = qv::platform::install_layout(*exe); layout.helper_dir != dir)
            out.push_back(layout.helper_dir / "glimvoran");
        // The folder the build places beside the executable is as trusted as the executable itself;
        // the ancestors above it only in development builds.
        fs::path d = dir;
        // Development tries the executable's folder and up to six levels above it. The walk ends
        // early at the root, which is its own parent and would otherwise be added repeatedly.
        for (int i = 0; i < (development ? 7 : 1); ++i) {
            out.push_back(d / "glimvoran");
            if (!d.has_parent_path() || d.parent_path() == d) break;
            d = d.parent_path();
        }
    }
    return out;
}

// Returns the first candidate that holds a server.py entry. The Python interpreter is looked up
// afterwards, so a folder with the script but no interpreter ends the search and makes the start
// fail instead of falling through to the next folder.
std::optional<fs::path> find_glimvoran(bool development) {
    const char* env = std::getenv("QUORVANTELIX_GLIMVORAN");
    for (const auto& folder : glimvoran_candidates(development)) {
        std::error_code ec;
        if (fs::exists(fs::symlink_status(folder / "server.py", ec))) return folder;
        // The folder the user named is passed over for the next one; the log says so.
        if (env != nullptr && folder == fs::path(env))
            log::warn(TARGET,
                      "Spoken translation: QUORVANTELIX_GLIMVORAN names {}, which holds no server.py; "
                      "looking further",
                      folder.string());
    }
    return std::nullopt;
}

// The bundled runtime wins over the virtual environment when both exist.
std::optional<fs::path> glimvoran_python(const fs::path& folder) {
    for (const fs::path& rel : {fs::path("runtime/bin/python3.11"), fs::path("venv/bin/python")}) {
        std::error_code ec;
        if (fs::exists(folder / rel, ec)) return folder / rel;
    }
    return std::nullopt;
}

// Only a folder that carries its own hf directory gets these variables, which point the model
// cache there and keep the server offline. Without it nothing is added to the child's environment.
std::vector<std::pair<std::string, std::string>> glimvoran_env(const fs::path& folder) {
    std::error_code ec;
    const fs::path hf = folder / "hf";
    if (!fs::is_directory(hf, ec)) return {};
    return {{"HF_HOME", hf.string()},
            {"HF_HUB_OFFLINE", "1"},
            {"PYTHONDONTWRITEBYTECODE", "1"},
            {"PYTHONNOUSERSITE", "1"}};
}

// Returns success only after a health check has passed. Several threads may call it together: the
// slot's lock lets one of them start the child, and the others find it and poll along. A healthy
// server that this program did not start is used as it is, leaving slot.child empty.
qv::expected<void, std::string> ensure_sidecar_running(SidecarSlot& slot, const EpochTicket& ticket,
                                                       const SidecarLimits& limits) {
    if (ticket.is_stale()) return cancelled();
    if (sidecar_is_healthy(tts_port())) return {};
    {
        std::lock_guard lock(slot.lock);
        // The wait for the lock may have been long, for instance behind stop_sidecar. Without this
        // second look, a request cancelled meanwhile would start a server again right after it was
        // stopped.
        if (ticket.is_stale()) return cancelled();
        bool start = true;
        if (slot.child) {
            // A child that has ended must be cleared before a new one can be placed in the slot.
            // One still running is kept even though the health check failed, since it may simply
            // not be ready yet.
            if (auto ended = slot.child->try_wait()) {
                log::warn(TARGET, "Spoken translation: TTS sidecar exited ({}), respawning",
                          ended->describe());
                // Kept until take_sidecar_loss collects it, so the loss can be reported even
                // though the restart succeeds.
                slot.lost =
                    fmt::format("speech server stopped ({}) and was started again", ended->describe());
                slot.child.reset();
            } else {
                start = false;  // still starting up: poll with the one that started it
            }
        }
        if (start) {
#ifdef NDEBUG
            // Release builds confine the search to the named folder, the helper folder and the
            // executable's own folder.
            constexpr bool development = false;
#else
            constexpr bool development = true;
#endif
            const auto folder = find_glimvoran(development);
            if (!folder) return qv::unexpected(std::string(GLIMVORAN_NOT_FOUND));
            const auto python = glimvoran_python(*folder);
            if (!python)
                return qv::unexpected(
                    fmt::format("glimvoran Python missing in {} (run glimvoran/setup.sh)", folder->string()));
            const std::uint16_t port = tts_port();
            log::info(TARGET, "Spoken translation: spawning TTS sidecar ({} server.py --port {})",
                      python->string(), port);
            proc::Options options;
            options.argv = {python->string(), "server.py", "--port", std::to_string(port)};
            // server.py is given as a relative name in argv, so the child must start in this
            // folder to find it.
            options.cwd = *folder;
            options.set_env = glimvoran_env(*folder);
            options.stdin_mode = proc::Stdio::inherit;
            // Output is discarded rather than piped: nobody here would drain a pipe, and a full
            // one would block the server.
            options.stdout_mode = proc::Stdio::null;
            options.stderr_mode = proc::Stdio::null;
            auto child = proc::Child::start(options);
            if (!child) return qv::unexpected("failed to spawn TTS sidecar: " + child.error());
            slot.child.emplace(std::move(*child));
        }
    }
    // From here on the lock is released. Holding it while polling would make stop_sidecar wait for
    // the whole start-up before it could kill the child.
    const auto deadline = Clock::now() + limits.health_wait;
    for (;;) {
        // The deadline is tested before each probe, so with a health_wait of zero the call fails
        // without polling, even though a child may just have been started. That child stays in the
        // slot for the next caller.
        if (Clock::now() >= deadline)
            return qv::unexpected(std::string("TTS sidecar did not become healthy in time"));
        if (ticket.is_stale()) return cancelled();
        const std::uint16_t port = tts_port();
        if (sidecar_is_healthy(port)) {
            log::info(TARGET, "Spoken translation: TTS sidecar healthy on port {}", port);
            return {};
        }
        // Sleep out the round, but notice a cancellation within 10 ms.
        const auto wake = std::min(deadline, Clock::now() + limits.health_round);
        while (Clock::now() < wake && !ticket.is_stale()) std::this_thread::sleep_for(Millis(10));
    }
}

// Hands the loss note over and clears it in one step under the lock, so one restart is reported
// once.
std::optional<std::string> take_sidecar_loss(SidecarSlot& slot) {
    std::lock_guard lock(slot.lock);
    return std::exchange(slot.lost, std::nullopt);
}

// Kills and reaps the child this program started; a server found already running is not in the
// slot and is left alone. The lock is held until the child has ended, so ensure_sidecar_running
// can't start a successor while the old process may still occupy the port.
void stop_sidecar(SidecarSlot& slot) {
    std::lock_guard lock(slot.lock);
    // Drops an uncollected note too, so a deliberate stop is not followed by a report about an
    // earlier loss.
    slot.lost.reset();
    if (!slot.child) return;
    proc::Child child = std::move(*slot.child);
    slot.child.reset();
    log::info(TARGET, "Spoken translation: killing TTS sidecar (pid {})", child.pid());
    child.signal(SIGKILL);
    while (child.running() && !child.wait_for(Millis(1000))) {
    }
}

// ---- HTTP exchange ----

HttpAudioResponse::~HttpAudioResponse() = default;

// Sends the request and waits for the response head only; the body is fetched later through read.
// A status outside 2xx still counts as success here, so callers must check status(). The timeout
// covers the whole exchange, the reading of the body included.
qv::expected<std::unique_ptr<HttpAudioResponse>, std::string> HttpAudioResponse::post(const std::string& url,
                                                                                      std::string body,
                                                                                      EpochTicket ticket,
                                                                                      Millis timeout) {
    std::unique_ptr<HttpAudioResponse> r(new HttpAudioResponse(std::move(ticket)));
    http::ClientOptions options;
    options.overall_timeout = timeout;
    options.poll_interval = Millis(10);
    auto client = http::Client::create(options);
    if (!client) return qv::unexpected(client.error());
    // The response keeps the client because the transfer is built on it and goes on using it while
    // the body is read.
    r->client_ = *client;
    http::Request request;
    request.method = "POST";
    request.url = url;
    request.headers = {{"Content-Type", "application/json"}};
    request.body = std::move(body);
    r->transfer_ = std::make_unique<http::Transfer>(*r->client_, std::move(request));
    if (r->ticket_.is_stale()) return cancelled();
    const EpochTicket& t = r->ticket_;
    // The predicate is polled during the wait, at the 10 ms interval set above, so a cancellation
    // needn't wait for a slow server to answer.
    auto head = r->transfer_->wait_head([&t] { return t.is_stale(); });
    if (!head) return qv::unexpected(transfer_text(head.error()));
    r->status_ = head->status;
    return r;
}

// Serves bytes from the current chunk and fetches the next when it is used up. Zero means the end
// of the body, or an empty `out`, so callers must pass a non-empty span to detect the end. A stale
// ticket fails the read even when buffered bytes remain.
qv::expected<std::size_t, std::string> HttpAudioResponse::read(std::span<std::uint8_t> out) {
    if (out.empty()) return std::size_t{0};
    if (ticket_.is_stale()) return cancelled();
    // A loop rather than a single test, because a chunk may be empty; returning zero for it would
    // look like the end of the body.
    while (pos_ >= chunk_.size()) {
        if (ended_) return std::size_t{0};
        http::TransferError error;
        const EpochTicket& t = ticket_;
        switch (transfer_->next(chunk_, error, [&t] { return t.is_stale(); })) {
            case http::Transfer::Item::Chunk:
                pos_ = 0;
                break;
            case http::Transfer::Item::End:
                ended_ = true;
                chunk_.clear();
                pos_ = 0;
                return std::size_t{0};
            case http::Transfer::Item::Error:
                return qv::unexpected(transfer_text(error));
        }
    }
    const std::size_t n = std::min(out.size(), chunk_.size() - pos_);
    std::memcpy(out.data(), chunk_.data() + pos_, n);
    pos_ += n;
    return n;
}

// Stops at `limit` without telling whether more follows; post_bounded asks for one byte extra to
// find out.
qv::expected<std::string, std::string> HttpAudioResponse::read_up_to(std::size_t limit) {
    std::string body;
    std::uint8_t piece[TTS_PIECE_BYTES];
    while (body.size() < limit) {
        const std::size_t want = std::min(sizeof piece, limit - body.size());
        auto n = read(std::span<std::uint8_t>(piece, want));
        if (!n) return qv::unexpected(n.error());
        if (*n == 0) break;
        body.append(reinterpret_cast<const char*>(piece), *n);
    }
    return body;
}

// ---- the stream ----

qv::expected<std::uint32_t, std::string> stream_header(ByteReader& reader) {
    std::uint8_t h[8];
    // The stream opens with eight bytes: a four-byte magic and the sample rate, both
    // little-endian. The rate is checked against its bounds before a buffer is created from it.
    if (auto r = read_all_of(reader, h); !r) return qv::unexpected(wrap("TTS stream header: ", r.error()));
    if (le32(h) != 0x31585651u) return qv::unexpected(std::string("invalid TTS stream magic"));
    const std::uint32_t rate = le32(h + 4);
    if (rate < MIN_TTS_RATE || rate > MAX_TTS_RATE)
        return qv::unexpected(std::string("invalid TTS stream rate"));
    return rate;
}

// Reads packets of a four-byte length followed by that many bytes of 16-bit mono PCM, and pushes
// them as floats. Only a zero length ends the stream successfully; a body that just stops is an
// error, so a broken connection can't pass for a finished sentence.
qv::expected<void, std::string> read_pcm_traced(ByteReader& reader, StreamingAudio& audio,
                                                const std::optional<std::string>& trace_id) {
    bool first = true;
    std::uint8_t bytes[TTS_PIECE_BYTES];
    float samples[TTS_PIECE_BYTES / 2];
    for (;;) {
        if (audio.ticket().is_stale()) return cancelled();
        std::uint8_t count[4];
        if (auto r = read_all_of(reader, count); !r)
            return qv::unexpected(wrap("TTS stream ended before success terminator: ", r.error()));
        const std::uint32_t n = le32(count);
        if (n == 0) return {};
        // An odd length would split a sample. The upper bound rejects a corrupt length before its
        // bytes are read.
        if (n % 2 != 0 || n > MAX_TTS_PACKET)
            return qv::unexpected(fmt::format("invalid TTS PCM packet length {}", n));
        std::size_t left = n;
        while (left > 0) {
            // Packets larger than the stack buffer are handled in pieces, with a look at the
            // ticket before each. TTS_PIECE_BYTES must stay even, or a sample would straddle two
            // pieces: 6 bytes make 3 samples.
            const std::size_t piece = std::min(left, TTS_PIECE_BYTES);
            if (audio.ticket().is_stale()) return cancelled();
            if (auto r = read_all_of(reader, std::span<std::uint8_t>(bytes, piece)); !r)
                return qv::unexpected(wrap("truncated TTS PCM: ", r.error()));
            // Division by 32768 maps the 16-bit range to [-1, 1): bytes 00 80 are -32768 and
            // become -1.0, while FF 7F are 32767 and become about 0.99997.
            for (std::size_t i = 0; i < piece / 2; ++i)
                samples[i] = static_cast<float>(static_cast<std::int16_t>(le16(bytes + 2 * i))) / 32768.0f;
            // Marked before the push, so time spent inside push does not count towards the first
            // audio.
            if (first && trace_id) audio::transcription::mark(*trace_id, "synthesis_first_audio");
            first = false;
            if (auto pushed = audio.push(std::span<const float>(samples, piece / 2)); !pushed)
                return qv::unexpected(pushed.error());
            left -= piece;
        }
    }
}

// Accepts 16-bit PCM only and mixes all channels down to mono. Chunks may come in either order,
// since format and data are combined after the walk; unknown chunks are skipped.
qv::expected<WavAudio, std::string> parse_wav(std::span<const std::uint8_t> b) {
    if (b.size() < 44 || std::memcmp(b.data(), "RIFF", 4) != 0 || std::memcmp(b.data() + 8, "WAVE", 4) != 0)
        return qv::unexpected(std::string("not a RIFF/WAVE file"));
    std::uint16_t channels = 0;
    std::uint32_t rate = 0;
    std::optional<std::span<const std::uint8_t>> data;
    std::size_t at = 12;
    while (at + 8 <= b.size()) {
        const std::uint8_t* id = b.data() + at;
        const std::uint32_t size = le32(id + 4);
        const std::size_t start = at + 8;
        // A declared size may exceed what is there, so it is cut to the remaining bytes. In a
        // 100-byte file, a chunk body starting at 44 that claims 400 bytes gets 56.
        const std::size_t len = std::min<std::size_t>(size, b.size() - start);
        const auto body = b.subspan(start, len);
        if (std::memcmp(id, "fmt ", 4) == 0 && len >= 16) {
            const std::uint16_t format = le16(body.data());
            const std::uint16_t bits = le16(body.data() + 14);
            if (format != 1 || bits != 16)
                return qv::unexpected(fmt::format("unsupported WAV: format={} bits={}", format, bits));
            channels = le16(body.data() + 2);
            rate = le32(body.data() + 4);
        } else if (std::memcmp(id, "data", 4) == 0) {
            data = body;
        }
        // Advances by the declared size, not the cut one, so an overlong chunk ends the loop. Odd
        // sizes are followed by a padding byte: a body at 20 with size 5 puts the next chunk at
        // 26.
        at = start + std::size_t(size) + (size % 2);
    }
    if (!data) return qv::unexpected(std::string("WAV has no data chunk"));
    if (rate == 0 || channels == 0) return qv::unexpected(std::string("WAV has no fmt chunk"));
    WavAudio out;
    out.sample_rate = rate;
    // Whole frames only; a trailing partial frame is dropped. With two channels, 10 bytes hold 5
    // samples and give 2 frames.
    const std::size_t frames = data->size() / 2 / channels;
    out.samples.resize(frames);
    for (std::size_t f = 0; f < frames; ++f) {
        double sum = 0;
        for (std::uint16_t c = 0; c < channels; ++c)
            sum += static_cast<std::int16_t>(le16(data->data() + 2 * (f * channels + c))) / 32768.0;
        // The average, unlike a plain sum, keeps the mix within the range of one channel.
        out.samples[f] = static_cast<float>(sum / channels);
    }
    return out;
}

// ---- synthesis ----

namespace {
// POSTs to the server and reads the whole answer: a status outside 2xx fails with `status_prefix`
// and the status line, a body above `limit` bytes with `too_large`.
qv::expected<std::string, std::string> post_bounded(std::string_view path, const std::string& body,
                                                    const EpochTicket& ticket, const SidecarLimits& limits,
                                                    std::string_view status_prefix, std::size_t limit,
                                                    std::string_view too_large) {
    auto response = HttpAudioResponse::post(url_for(path), body, ticket, limits.request);
    if (!response) return qv::unexpected(response.error());
    if (!is_2xx((*response)->status()))
        return qv::unexpected(std::string(status_prefix) +
                              http::status_line(static_cast<int>((*response)->status())));
    // One byte beyond the limit tells a body that fits exactly from one that is too large, while
    // memory use stays bounded: with a limit of 100, reading 101 bytes means rejection.
    auto text = (*response)->read_up_to(limit + 1);
    if (!text) return qv::unexpected(text.error());
    if (text->size() > limit) return qv::unexpected(std::string(too_large));
    return text;
}

// After a request that got no answer: when the server has gone (its health check fails too), starts
// a new one so that the request can be sent once more. False when there is nothing to retry.
bool restarted_after_loss(SidecarSlot& slot, const EpochTicket& ticket, const SidecarLimits& limits,
                          const std::string& failure) {
    // If the server still answers its health check, the failure concerned the request itself and
    // repeating it is left out. A cancelled request is not repeated either.
    if (ticket.is_stale() || sidecar_is_healthy(tts_port())) return false;
    log::warn(TARGET, "Spoken translation: TTS sidecar gone ({}), restarting it", failure);
    if (auto up = ensure_sidecar_running(slot, ticket, limits); !up) {
        log::warn(TARGET, "Spoken translation: TTS sidecar restart failed: {}", up.error());
        return false;
    }
    return true;
}
}  // namespace

std::string synthesis_body(const std::string& text, const std::string& lang, const std::string& voice,
                           float speed) {
    Json body = Json::object();
    body["lang"] = lang;
    // A speed within 0.005 of normal is omitted from the body. Others are rounded to two decimals
    // in double, which also removes float noise: 1.2f is about 1.20000005 and is written as 1.2.
    if (std::abs(static_cast<double>(speed) - 1.0) > 0.005)
        body["speed"] = std::round(static_cast<double>(speed) * 100.0) / 100.0;
    body["text"] = text;
    body["voice"] = voice;
    return json::dump(body);
}

// Returns once the sample rate is known and the buffer exists, before the audio has been read; the
// caller must run feed() to deliver it. A request that got no answer is sent a second time only if
// restarted_after_loss brought up a new server.
qv::expected<Synthesis, std::string> start_synthesis(SidecarSlot& slot, const SpeechRequest& request,
                                                     const EpochTicket& ticket, const SidecarLimits& limits) {
    if (auto up = ensure_sidecar_running(slot, ticket, limits); !up) return qv::unexpected(up.error());
    const std::string body = synthesis_body(request.text, request.lang, request.voice, request.speed);
    auto stream = HttpAudioResponse::post(url_for("/synthesize-stream"), body, ticket, limits.request);
    if (!stream && restarted_after_loss(slot, ticket, limits, stream.error()))
        stream = HttpAudioResponse::post(url_for("/synthesize-stream"), body, ticket, limits.request);
    if (!stream) return qv::unexpected(stream.error());
    if (ticket.is_stale()) return cancelled();
    Synthesis s;
    s.trace_id_ = request.trace_id;
    const long status = (*stream)->status();
    if (is_2xx(status)) {
        // The header is read here because the buffer can't be created without the rate. The
        // packets stay in the stream for feed().
        auto rate = stream_header(**stream);
        if (!rate) return qv::unexpected(rate.error());
        auto buffer = StreamingAudio::create(*rate, ticket);
        if (!buffer) return qv::unexpected(buffer.error());
        s.buffer_ = *buffer;
        s.stream_ = std::move(*stream);
        return s;
    }
    // Only 404 leads to the fallback, taken as a server without the streaming route; other
    // statuses are reported as errors.
    if (status != 404)
        return qv::unexpected("TTS stream returned " + http::status_line(static_cast<int>(status)));
    // Releases the first response before the second request is made.
    stream->reset();
    auto bytes = post_bounded("/synthesize", body, ticket, limits, "TTS returned ", MAX_TTS_WAV,
                              "TTS WAV exceeds memory bound");
    if (!bytes) return qv::unexpected(bytes.error());
    auto parsed = parse_wav(std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()));
    if (!parsed) return qv::unexpected(parsed.error());
    auto buffer = StreamingAudio::create(parsed->sample_rate, ticket);
    if (!buffer) return qv::unexpected(buffer.error());
    s.buffer_ = *buffer;
    s.samples_ = std::move(parsed->samples);
    return s;
}

// Runs after start_synthesis, which left either an open stream or decoded samples. The result
// tells whether all audio was delivered; cancellation arrives as SPEECH_CANCELLED.
qv::expected<void, std::string> Synthesis::feed() {
    if (stream_) return read_pcm_traced(*stream_, *buffer_, trace_id_);
    if (trace_id_) audio::transcription::mark(*trace_id_, "synthesis_first_audio");
    return buffer_->push(samples_);
}

// ---- warm-up ----

qv::expected<void, std::string> warm_voices(SidecarSlot& slot, const VoicePairs& pairs,
                                            const EpochTicket& ticket, const SidecarLimits& limits) {
    // With nothing to warm, success is returned without starting the server.
    if (pairs.empty()) return {};
    if (auto up = ensure_sidecar_running(slot, ticket, limits); !up) return qv::unexpected(up.error());
    if (ticket.is_stale()) return cancelled();
    Json voices = Json::array();
    for (const auto& [lang, voice] : pairs) voices.push_back(Json{{"lang", lang}, {"voice", voice}});
    Json body = Json::object();
    body["voices"] = std::move(voices);
    auto text = post_bounded("/warmup", json::dump(body), ticket, limits, "voice warmup returned ",
                             MAX_WARMUP_ANSWER, "warmup response too large");
    if (!text && restarted_after_loss(slot, ticket, limits, text.error()))
        text = post_bounded("/warmup", json::dump(body), ticket, limits, "voice warmup returned ",
                            MAX_WARMUP_ANSWER, "warmup response too large");
    if (!text) return qv::unexpected(text.error());
    auto answer = json::parse_strict(*text);
    if (!answer) return qv::unexpected(answer.error());

    // A 2xx status is not enough: the answer must be ready as a whole, list as many voices as were
    // asked for, and mark every requested pair ready. Presence and type are tested before values
    // are read, so a malformed answer counts as unconfirmed.
    const auto confirmed = [&] {
        const Json& a = *answer;
        if (!a.is_object() || !a.contains("ready") || a["ready"] != Json(true)) return false;
        if (!a.contains("voices") || !a["voices"].is_array() || a["voices"].size() != pairs.size())
            return false;
        for (const auto& [lang, voice] : pairs) {
            bool found = false;
            for (const Json& v : a["voices"]) {
                if (v.is_object() && v.contains("lang") && v.contains("voice") && v.contains("ready") &&
                    v["lang"].is_string() && v["voice"].is_string() && v["lang"].get<std::string>() == lang &&
                    v["voice"].get<std::string>() == voice && v["ready"] == Json(true)) {
                    found = true;
                    break;
                }
            }
            if (!found) return false;
        }
        return true;
    }();
    if (!confirmed) return qv::unexpected(std::string("voice warmup did not confirm every selected voice"));
    if (ticket.is_stale()) return cancelled();
    log::info(TARGET, "Spoken translation: selected voices warmed silently");
    return {};
}

VoiceWarmup::~VoiceWarmup() {
    // Moving the counter off 0 makes the task's ticket stale, so a warm-up nobody waits for any
    // more winds down. The pointer is empty in an object that was moved from.
    if (counter_) counter_->store(1);
}

// An empty result means there is no outcome to hand over: the limit passed or no valid future is
// held. The warm-up continues after a timeout, so the caller can wait again.
std::optional<qv::expected<void, std::string>> VoiceWarmup::wait_for(Millis limit) {
    if (!result_.valid()) return std::nullopt;
    if (result_.wait_for(limit) != std::future_status::ready) return std::nullopt;
    counter_->store(1);
    try {
        // get() rethrows what the task threw; the handlers turn it into an ordinary error for the
        // caller.
        return result_.get();
    } catch (const std::exception& e) {
        return qv::expected<void, std::string>(
            qv::unexpected(fmt::format("Selected voice warmup stopped: {}", e.what())));
    } catch (...) {
        return qv::expected<void, std::string>(
            qv::unexpected(std::string("Selected voice warmup stopped: unknown error")));
    }
}

// Runs warm_voices on a background thread with a counter of its own, so it is cancelled through
// the returned object and not by the speech epoch. The slot is captured by reference and must
// outlive the task, while pairs, ticket and limits are copies.
VoiceWarmup warm_voices_ready(SidecarSlot& slot, VoicePairs pairs, SidecarLimits limits) {
    auto counter = std::make_shared<EpochTicket::Counter>(0);
    EpochTicket ticket(counter, 0);
    auto future = rt::spawn_blocking([&slot, pairs = std::move(pairs), ticket, limits] {
        return warm_voices(slot, pairs, ticket, limits);
    });
    return VoiceWarmup(std::move(counter), std::move(future));
}

}  // namespace qv::translation
