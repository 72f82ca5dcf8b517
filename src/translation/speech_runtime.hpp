#pragma once
// The client side of the text-to-speech server `glimvoran`: finding its folder, starting it on a
// local port and waiting until it answers, the HTTP exchange with cancellation, the framed PCM
// stream ("QVX1") and WAV answers, and the voice warm-up.
//
// Every request goes to 127.0.0.1 on the port of `tts_port`, read again at every use. A server that
// answers there is used only when its listening socket belongs to this user: another account's
// server would hear every translation and could speak into the meeting.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "translation/epoch_ticket.hpp"
#include "translation/streaming_audio.hpp"
#include "util/expected.hpp"
#include "util/http_client.hpp"
#include "util/proc.hpp"

namespace qv::translation {

inline constexpr std::uint16_t DEFAULT_TTS_PORT = 8941;
inline constexpr std::uint32_t MAX_TTS_PACKET = 2'097'152;
inline constexpr std::size_t TTS_PIECE_BYTES = 8192;
inline constexpr std::size_t MAX_TTS_WAV = 33'554'432;
inline constexpr std::size_t MAX_WARMUP_ANSWER = 65'536;

// QUORVANTELIX_TTS_PORT when it holds an unsigned 16-bit decimal number (a leading "+" allowed),
// else 8941.
std::uint16_t tts_port();
std::uint16_t parse_tts_port(const char* value);

// Who owns the sockets listening on the loopback port (/proc/net/tcp and tcp6).
enum class ListenerOwner { None, Ours, Foreign };
ListenerOwner listener_owner(std::uint16_t port, uid_t uid);

// GET /health within 2 s: true for a 2xx answer from a server of this user. A server of another
// user counts as unhealthy (and is logged once).
bool sidecar_is_healthy(std::uint16_t port);

// The server this program started, if any.
struct SidecarSlot {
    std::mutex lock;
    std::optional<proc::Child> child;  // guarded by lock
    // How the server this program started ended by itself, once a start has noticed it; taken by
    // whoever tells the user (take_sidecar_loss).
    std::optional<std::string> lost;  // guarded by lock
};

// The end of our server that a start noticed since the last call, if any.
std::optional<std::string> take_sidecar_loss(SidecarSlot& slot);

struct SidecarLimits {
    std::chrono::milliseconds health_wait{90'000};  // polling for a started server to answer
    std::chrono::milliseconds health_round{500};    // between two health checks
    std::chrono::milliseconds request{180'000};     // one request with its whole body
};

// The folders searched for `server.py`, in order: QUORVANTELIX_GLIMVORAN, then
// lib/quorvantelix/glimvoran of an installed copy, then `glimvoran` in the executable's folder (where
// the build puts it); development builds also search six of its ancestors.
std::vector<std::filesystem::path> glimvoran_candidates(bool development);
std::optional<std::filesystem::path> find_glimvoran(bool development);
inline constexpr std::string_view GLIMVORAN_NOT_FOUND =
    "glimvoran directory not found (set QUORVANTELIX_GLIMVORAN)";
// What the user is told when the speech server is not there.
inline constexpr std::string_view SPEECH_SERVER_MISSING =
    "Spoken translation is unavailable: its speech server is not installed with Quorvantelix. Translations "
    "are "
    "shown as subtitles only; reinstall Quorvantelix to hear them.";
// runtime/bin/python3.11, else venv/bin/python, inside the folder.
std::optional<std::filesystem::path> glimvoran_python(const std::filesystem::path& folder);
// HF_HOME and three switches, only when the folder has an `hf` directory.
std::vector<std::pair<std::string, std::string>> glimvoran_env(const std::filesystem::path& folder);

// Makes sure a healthy server answers on the port, starting it when needed.
qv::expected<void, std::string> ensure_sidecar_running(SidecarSlot& slot, const EpochTicket& ticket,
                                                       const SidecarLimits& limits = {});
// Kills the server this program started and reaps it; one started elsewhere is left alone.
void stop_sidecar(SidecarSlot& slot);

// A blocking byte reader.
class ByteReader {
public:
    virtual ~ByteReader() = default;
    // Up to out.size() bytes; 0 at the end.
    virtual qv::expected<std::size_t, std::string> read(std::span<std::uint8_t> out) = 0;
};

// One POST and its answer, on a client of its own (no connection shared with another request).
// Every wait checks the ticket every 10 ms.
class HttpAudioResponse final : public ByteReader {
public:
    static qv::expected<std::unique_ptr<HttpAudioResponse>, std::string> post(
        const std::string& url, std::string body, EpochTicket ticket,
        std::chrono::milliseconds timeout = std::chrono::seconds(180));
    ~HttpAudioResponse() override;

    long status() const { return status_; }
    qv::expected<std::size_t, std::string> read(std::span<std::uint8_t> out) override;
    // The rest of the body, but never more than `limit` bytes.
    qv::expected<std::string, std::string> read_up_to(std::size_t limit);

private:
    HttpAudioResponse(EpochTicket ticket) : ticket_(std::move(ticket)) {}

    EpochTicket ticket_;
    std::shared_ptr<http::Client> client_;
    std::unique_ptr<http::Transfer> transfer_;
    long status_ = 0;
    std::string chunk_;
    std::size_t pos_ = 0;
    bool ended_ = false;
};

// The 8-byte header: the sample rate.
qv::expected<std::uint32_t, std::string> stream_header(ByteReader& reader);
// The packets into `audio` until the zero-length terminator.
qv::expected<void, std::string> read_pcm_traced(ByteReader& reader, StreamingAudio& audio,
                                                const std::optional<std::string>& trace_id);

struct WavAudio {
    std::vector<float> samples;  // mono
    std::uint32_t sample_rate = 0;
};
qv::expected<WavAudio, std::string> parse_wav(std::span<const std::uint8_t> bytes);

// The synthesis request body, keys in alphabetical order; "speed" only when it differs from 1.
std::string synthesis_body(const std::string& text, const std::string& lang, const std::string& voice,
                           float speed);

struct SpeechRequest {
    std::string text;
    std::string lang;
    std::string voice;
    float speed = 1.0f;
    std::optional<std::string> trace_id{};
};

// One utterance being synthesised: the buffer exists (for the player) and `feed` fills it from the
// stream, or pushes the WAV answer's samples.
class Synthesis {
public:
    const std::shared_ptr<StreamingAudio>& buffer() const { return buffer_; }
    qv::expected<void, std::string> feed();

private:
    friend qv::expected<Synthesis, std::string> start_synthesis(SidecarSlot&, const SpeechRequest&,
                                                                const EpochTicket&, const SidecarLimits&);
    std::shared_ptr<StreamingAudio> buffer_;
    std::unique_ptr<HttpAudioResponse> stream_;  // null for a WAV answer
    std::vector<float> samples_;
    std::optional<std::string> trace_id_;
};

// Starts the server when needed, asks for the stream (falling back to the WAV endpoint on 404) and
// reads as far as the buffer's creation.
qv::expected<Synthesis, std::string> start_synthesis(SidecarSlot& slot, const SpeechRequest& request,
                                                     const EpochTicket& ticket,
                                                     const SidecarLimits& limits = {});

using VoicePairs = std::vector<std::pair<std::string, std::string>>;  // (language, voice)

// Asks the server to warm the voices up and checks that it confirmed every one.
qv::expected<void, std::string> warm_voices(SidecarSlot& slot, const VoicePairs& pairs,
                                            const EpochTicket& ticket, const SidecarLimits& limits = {});

// warm_voices on the blocking pool under a private counter. Dropping the handle (a caller that
// gave up waiting) stops the warm-up at its next ticket check.
class VoiceWarmup {
public:
    VoiceWarmup(std::shared_ptr<EpochTicket::Counter> counter,
                std::future<qv::expected<void, std::string>> result)
        : counter_(std::move(counter)), result_(std::move(result)) {}
    VoiceWarmup(VoiceWarmup&&) = default;
    VoiceWarmup& operator=(VoiceWarmup&&) = default;
    ~VoiceWarmup();

    // The outcome, or nothing when `limit` passed first.
    std::optional<qv::expected<void, std::string>> wait_for(std::chrono::milliseconds limit);

private:
    std::shared_ptr<EpochTicket::Counter> counter_;
    std::future<qv::expected<void, std::string>> result_;
};
VoiceWarmup warm_voices_ready(SidecarSlot& slot, VoicePairs pairs, SidecarLimits limits = {});

}  // namespace qv::translation
