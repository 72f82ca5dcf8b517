#pragma once
// The device panel's level meter and the active-output query.
//
// The meter measures: every 100 ms it sends "audio-levels" with, per monitored name in the given
// order, the RMS and absolute peak of the samples that arrived in that period (clamped to 0..1; 0
// when none came). A name that is a device of the running recording is measured on the recording's
// own capture chunks after its gate, so a paused recording reads 0; any other name gets a record
// stream of its own on the audio host (opened outside the stream-open gate, closed when the meter
// ends); a name that does not open reads 0. One meter runs at a time: a start ends the previous one
// first. A meter over a recording's devices also ends by itself when that recording stops.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "audio/audio_levels.hpp"
#include "audio/devices/audio_device.hpp"
#include "audio/recording_state.hpp"
#include "platform/audio_host.hpp"
#include "shell/event_emitter.hpp"
#include "util/expected.hpp"

namespace qv::audio::simple_level_monitor {

inline constexpr const char* LOG_TARGET = "app_lib::audio::simple_level_monitor";
inline constexpr const char* LEVELS_EVENT = "audio-levels";
// A level above this counts as activity.
inline constexpr float ACTIVE_LEVEL = 0.1f;

// True while a meter task should run (sequentially consistent).
extern std::atomic<bool> IS_MONITORING;

// The RMS and peak of what one period delivered.
struct LevelReading {
    float rms = 0.0f;
    float peak = 0.0f;
};

// Sums what the audio threads deliver until the meter takes the period's reading.
class LevelAccumulator {
public:
    void add(const float* samples, std::size_t n);
    // The reading since the last take (zeros when nothing came), clamped to 0..1; starts afresh.
    LevelReading take();

private:
    std::mutex mu_;  // guards the sums
    double sum_squares_ = 0.0;
    std::size_t count_ = 0;
    float peak_ = 0.0f;
};

// The entry of one name for one period.
AudioLevelData level_data(const std::string& device_name, LevelReading reading);

struct LevelMeterDeps {
    std::shared_ptr<platform::AudioHost> host;
    std::shared_ptr<shell::EventEmitter> events;
    // The running recording's state, or null when none runs.
    std::function<std::shared_ptr<RecordingState>()> recording_state;
    std::chrono::milliseconds period{100};
    // How long a start lets a running meter see its cleared flag.
    std::chrono::milliseconds restart_wait{100};
};

// Ends a running meter, then starts one over `device_names`; the task is not awaited.
qv::expected<void, std::string> start_audio_level_monitoring(LevelMeterDeps deps,
                                                             std::vector<std::string> device_names);
// Clears the flag; the meter ends at its next step.
void stop_audio_level_monitoring();
bool is_audio_level_monitoring();
// Clears the flag and waits until the meter task has ended: nothing is sent after it returns.
void end_audio_level_monitoring();

// The system's default output: its name, a Bluetooth guess, its rate and a rough category.
// "No default output device found" when the host has none.
qv::expected<devices::AudioOutputInfo, std::string> active_audio_output(platform::AudioHost& host);

}  // namespace qv::audio::simple_level_monitor
