#pragma once
// The untranslated-voice route: with translation off, the user's microphone voice is played on the
// outgoing device (a virtual meeting microphone such as "BlackHole 2ch") and the other participants'
// voices, from the system-audio capture, on the listening device (headphones or speakers).
//
// One owner thread, "original-audio", alone opens, starts, pauses and closes the streams and holds the
// route's state; the audio threads work on the shared state of original_audio_buffers.hpp. Device
// changes are two-phase: prepare() opens a new pair that stays silent, commit() makes it the route; a
// preparation that fails or is dropped leaves the committed route as it was. Failures on the audio
// side reach the log and the installed handler once.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "audio/capture/audio_capture.hpp"
#include "platform/audio_host.hpp"
#include "util/expected.hpp"

namespace qv::translation::original_audio {

// A prepared pair of routes, consumed by commit(). Dropping one that was not committed discards it.
class Prepared {
public:
    explicit Prepared(std::uint64_t id) : id_(id) {}
    Prepared(Prepared&& other) noexcept : id_(std::exchange(other.id_, std::nullopt)) {}
    Prepared& operator=(Prepared&& other) noexcept;
    Prepared(const Prepared&) = delete;
    Prepared& operator=(const Prepared&) = delete;
    ~Prepared();

    std::optional<std::uint64_t> take_id() { return std::exchange(id_, std::nullopt); }

private:
    std::optional<std::uint64_t> id_;
};

// Checks the names (trimmed) when the route is wanted and has the owner open both streams.
// The refusal of a device pair for a wanted route (names are trimmed first), or none when it may be used.
std::optional<std::string> route_names_refusal(const std::string& outgoing, const std::string& listening);
qv::expected<Prepared, std::string> prepare(bool active, const std::string& outgoing,
                                            const std::string& listening);
qv::expected<void, std::string> commit(Prepared& prepared);
qv::expected<void, std::string> begin_session(const std::string& session_id);
// Stops capture blocks at once, then has the owner pause the streams; a failure is logged.
void end_session();
qv::expected<void, std::string> set_listen_mode(bool listen);
void set_error_handler(std::function<void(const std::string&)> handler);

// True when a device name looks like a virtual audio device.
bool looks_virtual(const std::string& name);

// The route as the capture streams feed it.
std::shared_ptr<audio::capture::OriginalAudioRoute> capture_route();

// The audio host the owner opens its streams on; the program's own unless set before the first use.
void use_audio_host(std::shared_ptr<platform::AudioHost> host);

}  // namespace qv::translation::original_audio
