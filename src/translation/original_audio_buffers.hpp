#pragma once
// The audio-thread side of the untranslated-voice route: the process-wide shared state, the per-device
// route with its 200 ms ring and linear resampler, the entry through which the capture callbacks hand
// over microphone and system-audio blocks, the render callback in five sample formats, the opening of
// a route on a device and the failure cell through which audio threads report trouble to the owner.
// Nothing here waits for a lock on an audio thread, and nothing there allocates but failure texts.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "platform/audio_host.hpp"
#include "translation/sample_ring.hpp"
#include "util/expected.hpp"

namespace qv::translation::original_audio {

inline constexpr std::string_view NOT_ISOLATED_TEXT =
    "Original incoming audio requires system capture that excludes Quorvantelix playback.";

// Output samples of a route at its device's rate, and the resampler that brings capture blocks there.
class PcmBuffer {
public:
    explicit PcmBuffer(std::uint32_t output_rate);

    // Ignores empty blocks and a rate of 0. A block over 200 ms keeps only its last 200 ms, and a block
    // at another rate than the last one starts afresh; the newest audio always wins a full ring.
    void push(std::span<const float> samples, std::uint32_t rate);
    void reset();
    // The oldest buffered sample; false when the ring is empty.
    bool pop(float& out);

    std::size_t size() const { return ring_.size(); }
    std::size_t max_len() const { return max_len_; }
    std::uint32_t input_rate() const { return input_rate_; }

private:
    void write(float v);

    SampleRing ring_;
    std::size_t max_len_;
    bool has_last_ = false;
    float last_ = 0;
    double phase_ = 0;
    std::uint32_t output_rate_;
    std::uint32_t input_rate_ = 0;
};

// A sample as each device format holds it, and each format's silence.
float sample_f32(float x);
std::int16_t sample_i16(float x);
std::int32_t sample_i32(float x);
std::uint16_t sample_u16(float x);
std::uint32_t sample_u32(float x);
inline constexpr std::uint16_t SILENCE_U16 = 32768;
inline constexpr std::uint32_t SILENCE_U32 = 2147483648u;

// The failure of one pair of routes. The first message stored wins.
class Failure {
public:
    // Never waits: a busy message lock keeps only the flag.
    void set(std::string_view message);
    bool failed() const { return failed_.load(std::memory_order_acquire); }
    std::optional<std::string> message();
    // True once, for the first caller after the failure (the owner's report).
    bool claim_report() { return !reported_.exchange(true, std::memory_order_acq_rel); }

private:
    std::mutex message_lock_;
    std::optional<std::string> message_;  // guarded by message_lock_
    std::atomic<bool> failed_{false};
    std::atomic<bool> reported_{false};
};

struct Route {
    Route(std::shared_ptr<Failure> f, std::uint64_t route_id, std::uint32_t output_rate)
        : failure(std::move(f)), id(route_id), buffer(output_rate) {}
    std::shared_ptr<Failure> failure;
    std::uint64_t id;
    std::mutex buffer_lock;
    PcmBuffer buffer;  // guarded by buffer_lock
};

struct Routes {
    std::shared_ptr<Route> outgoing;   // fed from the microphone, plays on the virtual meeting microphone
    std::shared_ptr<Route> listening;  // fed from system audio, plays on headphones or speakers
};

struct Shared {
    std::atomic<std::uint64_t> generation{0};  // session generation; blocks of other ones are dropped
    std::atomic<std::uint64_t> route_id{0};    // id of the committed routes; 0 = none
    std::mutex routes_lock;
    std::shared_ptr<Routes> routes;  // the committed routes; guarded by routes_lock
    std::atomic<bool> routing{false};

    // Stops the route and empties every committed ring (waits for the locks: owner thread only).
    void silence();
};

Shared& shared();

// A capture block for the route: microphone blocks to the outgoing route, system blocks to the
// listening one, only while routing for `generation`. Returns at once.
void feed(std::uint64_t generation, bool from_system, std::span<const float> samples, std::uint32_t rate,
          bool isolated);

// The render callback of a route's stream: the ring's oldest samples, each written to every channel.
void render_route(Route& route, const platform::OutputBuffer& out, std::uint16_t channels);

struct OpenedRoute {
    std::unique_ptr<platform::OutputStream> stream;  // paused
    std::shared_ptr<Route> route;
};
// A route on a playback device in its own configuration, asking for 10 ms periods.
qv::expected<OpenedRoute, std::string> open_route(platform::AudioHost& host, const platform::HostDevice& device,
                                                  std::uint64_t id, std::shared_ptr<Failure> failure);

}  // namespace qv::translation::original_audio
