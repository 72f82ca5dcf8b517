/*
 * Runs one background task that turns incoming samples into periodic level events. A start takes a
 * new generation number, sets the shared flag and spawns run_meter, which builds a Meter and then,
 * period after period, takes a reading from the accumulators and emits one update. Stream
 * callbacks and the recording's chunk tap add samples on their own threads, so those threads and
 * the task meet at the accumulator's mutex. Starts and the waiting end are serialised by a mutex;
 * the plain stop just clears the flag and wakes the task. The default-output query at the end is
 * independent of the meter.
 */
#include "audio/level_monitor.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <optional>
#include <thread>
#include <utility>

#include "rt/executor.hpp"
#include "util/log.hpp"

namespace qv::audio::simple_level_monitor {

// The flag alone does not tell a task that it is still the current one; run_meter checks it
// together with the generation.
std::atomic<bool> IS_MONITORING{false};

namespace {

// Must stay lower case: bare_name lowers the characters of the name, not these.
constexpr std::string_view INPUT_SUFFIX = " (input)";

// The running task and the wake-up of its period wait. Never destroyed: the handle may still be
// live when the program's statics go.
struct Control {
    std::mutex start_mu;  // serialises starts and ends; guards task
    // Stays joinable after a plain stop; the next start or end joins it.
    rt::JoinHandle task;
    // Raised by each start. A task keeps the value it was started with, and a different value here
    // tells it that a newer one has taken over.
    std::atomic<std::uint64_t> generation{0};
    std::mutex wake_mu;
    std::condition_variable wake;
};
Control& control() {
    static auto* c = new Control;
    return *c;
}

// Callers change the flag first. Taking and releasing wake_mu before notifying covers the moment
// when the task has tested its condition but does not wait yet; without it the notification could
// be lost and the task would sleep out its period.
void wake_task() {
    auto& c = control();
    { std::lock_guard lock(c.wake_mu); }
    c.wake.notify_all();
}

// Wall-clock milliseconds since the epoch. A clock set before the epoch gives 0, since a negative
// count would wrap to a huge unsigned value.
std::uint64_t now_ms() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    if (since.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

// The device name without the page's trailing " (input)".
std::string bare_name(const std::string& name) {
    // The length check keeps the subtraction below from wrapping. "Desk (Input)" has 12 characters
    // and the suffix 8, so the first 4, "Desk", remain; the case of the suffix does not matter.
    if (name.size() < INPUT_SUFFIX.size()) return name;
    const std::string tail = name.substr(name.size() - INPUT_SUFFIX.size());
    const bool suffixed = std::equal(tail.begin(), tail.end(), INPUT_SUFFIX.begin(), INPUT_SUFFIX.end(),
                                     [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
    return suffixed ? name.substr(0, name.size() - INPUT_SUFFIX.size()) : name;
}

// What one meter measures: a source per distinct device, the entries in the order given.
struct Meter {
    struct Entry {
        std::string name;
        std::optional<std::size_t> source;  // none: reads zeros
    };
    std::vector<Entry> entries;
    // Entries refer to these by index, so the order must not change once an entry has been given
    // its source.
    std::vector<std::shared_ptr<LevelAccumulator>> sources;
    std::shared_ptr<RecordingState> recording;  // set when an entry is fed by the recording
    std::vector<std::unique_ptr<platform::InputStream>> own_streams;

    ~Meter() {
        // Without this the recording would go on feeding accumulators that no meter reads.
        if (recording) recording->set_chunk_tap(nullptr);
        own_streams.clear();  // no callback runs after this
    }
};

// A failure is logged and answered with null, which leaves the entry without a source instead of
// failing the whole meter. The name must already be stripped of its suffix, as it is compared
// exactly.
std::unique_ptr<platform::InputStream> open_own_stream(platform::AudioHost& host, const std::string& name,
                                                       std::shared_ptr<LevelAccumulator> sink) {
    auto listed = host.devices();
    if (!listed) {
        qv::log::warn(LOG_TARGET, "Cannot list audio devices for level monitoring: {}", listed.error());
        return nullptr;
    }
    auto it = std::find_if(listed->begin(), listed->end(), [&](const platform::HostDevice& d) {
        return d.is_input && !d.is_monitor && d.name == name;
    });
    if (it == listed->end()) {
        qv::log::warn(LOG_TARGET, "No input device named '{}' to monitor", name);
        return nullptr;
    }
    platform::StreamConfig config;
    // A reported rate of 0 falls back to 48000. The level does not depend on the rate, because the
    // accumulator divides by the number of samples.
    config.sample_rate = it->config.sample_rate != 0 ? it->config.sample_rate : 48000;
    config.channels = 1;
    config.format = platform::SampleFormat::F32;
    auto stream = host.open_input(
        *it, config,
        [sink](const platform::InputBuffer& b) {
            // The cast below holds for F32 data alone, so a buffer in another format is skipped.
            if (b.format == platform::SampleFormat::F32 && b.data != nullptr)
                sink->add(static_cast<const float*>(b.data), b.samples);
        },
        [name](const std::string& e) { qv::log::warn(LOG_TARGET, "Level stream of '{}' failed: {}", name, e); });
    if (!stream) {
        qv::log::warn(LOG_TARGET, "Cannot open '{}' for level monitoring: {}", name, stream.error());
        return nullptr;
    }
    if (auto played = (*stream)->play(); !played) {
        qv::log::warn(LOG_TARGET, "Cannot start '{}' for level monitoring: {}", name, played.error());
        return nullptr;
    }
    return std::move(*stream);
}

// Each name is tried as the recording's microphone, then its system device, then a stream already
// opened here, then a new stream. With "A" as the microphone, the names "A (input)", "A" and "B"
// give two entries on source 0 and, if "B" opens, one on source 1.
std::unique_ptr<Meter> build_meter(const LevelMeterDeps& deps, const std::vector<std::string>& names) {
    auto meter = std::make_unique<Meter>();
    std::shared_ptr<RecordingState> state = deps.recording_state ? deps.recording_state() : nullptr;
    // A state that is not recording counts as none, so its devices are opened like any others.
    if (state && !state->is_recording()) state.reset();
    const SharedDevice mic = state ? state->get_microphone_device() : nullptr;
    const SharedDevice system = state ? state->get_system_device() : nullptr;

    std::shared_ptr<LevelAccumulator> mic_levels;
    std::shared_ptr<LevelAccumulator> system_levels;
    // Holds only the streams that opened; a repeated name whose first try failed is tried again.
    std::vector<std::pair<std::string, std::size_t>> own;  // bare name, source
    // Creates the accumulator on first use, so a slot no name asked for stays null, and returns
    // its index in sources.
    auto add_source = [&](std::shared_ptr<LevelAccumulator>& slot) {
        if (!slot) {
            slot = std::make_shared<LevelAccumulator>();
            meter->sources.push_back(slot);
        }
        return static_cast<std::size_t>(
            std::find(meter->sources.begin(), meter->sources.end(), slot) - meter->sources.begin());
    };

    for (const auto& name : names) {
        const std::string bare = bare_name(name);
        Meter::Entry entry{name, std::nullopt};
        if (mic && mic->name == bare) {
            entry.source = add_source(mic_levels);
        } else if (system && system->name == bare) {
            entry.source = add_source(system_levels);
        } else if (auto known = std::find_if(own.begin(), own.end(), [&](const auto& o) { return o.first == bare; });
                   known != own.end()) {
            entry.source = known->second;
        } else if (deps.host) {
            auto levels = std::make_shared<LevelAccumulator>();
            if (auto stream = open_own_stream(*deps.host, bare, levels)) {
                // Added only once the stream runs, so a device that failed leaves no source
                // behind.
                meter->sources.push_back(levels);
                meter->own_streams.push_back(std::move(stream));
                entry.source = meter->sources.size() - 1;
                own.emplace_back(bare, *entry.source);
            }
        }
        // Added even without a source, so the update keeps one level for each requested name.
        meter->entries.push_back(std::move(entry));
    }

    if (mic_levels || system_levels) {
        // The state cannot be null here: either accumulator exists only if the state supplied a
        // matching device.
        meter->recording = state;
        state->set_chunk_tap([mic_levels, system_levels](const AudioChunk& chunk) {
            // The chosen sink is null when that side of the recording is not monitored.
            const auto& sink = chunk.device_type == DeviceType::Microphone ? mic_levels : system_levels;
            if (sink) sink->add(chunk.samples.data(), chunk.samples.size());
        });
    }
    return meter;
}

void run_meter(LevelMeterDeps deps, std::vector<std::string> names, std::uint64_t mine) {
    auto& c = control();
    auto current = [&] { return IS_MONITORING.load() && c.generation.load() == mine; };
    {
        // Scoped so that the tap is removed and the streams are closed before the flag is settled
        // and the task ends.
        std::unique_ptr<Meter> meter = build_meter(deps, names);
        while (true) {
            {
                std::unique_lock lock(c.wake_mu);
                // Returns after the period, or early once this task is no longer current. A
                // spurious wake-up goes back to waiting, and the first update comes one period
                // after the start.
                c.wake.wait_for(lock, deps.period, [&] { return !current(); });
            }
            // Checked again after the wait, so a stop during the wait sends no further update.
            if (!current()) break;
            if (meter->recording && !meter->recording->is_recording()) {
                qv::log::info(LOG_TARGET, "The monitored recording has stopped");
                break;
            }
            std::vector<LevelReading> readings;
            readings.reserve(meter->sources.size());
            // Each source is taken once per period and entries look their reading up. Taking per
            // entry would give the second of two names on one source zeros, since take() resets
            // the sums.
            for (auto& s : meter->sources) readings.push_back(s->take());
            AudioLevelUpdate update;
            update.timestamp = now_ms();
            update.levels.reserve(meter->entries.size());
            for (const auto& e : meter->entries)
                update.levels.push_back(level_data(e.name, e.source ? readings[*e.source] : LevelReading{}));
            // A failed send ends the meter rather than being retried in the next period.
            if (auto sent = deps.events->emit(LEVELS_EVENT, to_json(update)); !sent) {
                qv::log::error(LOG_TARGET, "Failed to emit audio levels: {}", sent.error());
                break;
            }
        }
    }
    // A meter that ended on its own leaves the flag cleared; a newer one keeps its own.
    if (c.generation.load() == mine) IS_MONITORING.store(false);
    qv::log::info(LOG_TARGET, "Audio level monitoring task ended");
}

// Ends the running task and waits for it; start_mu held by the caller.
void end_task_locked() {
    IS_MONITORING.store(false);
    wake_task();
    auto& c = control();
    if (c.task.joinable()) c.task.join();
}

}  // namespace

// The block is summed before the lock is taken, so the audio thread holds it for three updates
// only. The sum is a double to keep small squares from being lost in a long total.
void LevelAccumulator::add(const float* samples, std::size_t n) {
    double sum = 0.0;
    float peak = 0.0f;
    for (std::size_t i = 0; i < n; ++i) {
        const float x = samples[i];
        sum += static_cast<double>(x) * x;
        peak = std::max(peak, std::abs(x));
    }
    std::lock_guard lock(mu_);
    sum_squares_ += sum;
    count_ += n;
    peak_ = std::max(peak_, peak);
}

LevelReading LevelAccumulator::take() {
    std::lock_guard lock(mu_);
    LevelReading r;
    // The check avoids dividing by zero. Samples 0.6 and -0.8 sum to 1.0 in squares, so the RMS is
    // sqrt(1.0 / 2), about 0.707, and the peak is 0.8.
    if (count_ > 0) {
        r.rms = std::clamp(static_cast<float>(std::sqrt(sum_squares_ / static_cast<double>(count_))), 0.0f, 1.0f);
        r.peak = std::clamp(peak_, 0.0f, 1.0f);
    }
    sum_squares_ = 0.0;
    count_ = 0;
    peak_ = 0.0f;
    return r;
}

// Activity is judged by the RMS, strictly above the threshold; a high peak alone does not count.
AudioLevelData level_data(const std::string& device_name, LevelReading reading) {
    return AudioLevelData{device_name, "input", reading.rms, reading.peak, reading.rms > ACTIVE_LEVEL};
}

qv::expected<void, std::string> start_audio_level_monitoring(LevelMeterDeps deps,
                                                             std::vector<std::string> device_names) {
    qv::log::info("app_lib", "Starting audio level monitoring for devices: {}", device_names);
    qv::log::info(LOG_TARGET, "Starting simplified audio level monitoring for devices: {}", device_names);
    // Refused before anything is touched, so a meter already running keeps running.
    if (!deps.events)
        return qv::unexpected(fmt::format("Failed to start audio level monitoring: {}", "no event sink"));
    auto& c = control();
    std::lock_guard lock(c.start_mu);
    IS_MONITORING.store(false, std::memory_order_release);
    wake_task();
    // Slept with start_mu held and even when no meter runs, so a concurrent start or waiting end
    // is held up for this long too.
    std::this_thread::sleep_for(deps.restart_wait);
    end_task_locked();
    const std::uint64_t mine = c.generation.fetch_add(1) + 1;
    // Set only after the old task was joined, because that task clears the flag on its way out and
    // would otherwise switch the new one off.
    IS_MONITORING.store(true);
    c.task = rt::spawn("audio-level-monitor", [deps = std::move(deps), names = std::move(device_names), mine]() mutable {
        run_meter(std::move(deps), std::move(names), mine);
    });
    return {};
}

// Neither locks start_mu nor joins, so it returns at once; an update already past the task's check
// may still go out.
void stop_audio_level_monitoring() {
    qv::log::info("app_lib", "Stopping audio level monitoring");
    qv::log::info(LOG_TARGET, "Stopping simplified audio level monitoring");
    IS_MONITORING.store(false);
    wake_task();
}

bool is_audio_level_monitoring() { return IS_MONITORING.load(); }

void end_audio_level_monitoring() {
    auto& c = control();
    std::lock_guard lock(c.start_mu);
    end_task_locked();
}

qv::expected<devices::AudioOutputInfo, std::string> active_audio_output(platform::AudioHost& host) {
    auto device = host.default_output();
    if (!device) return qv::unexpected(std::string("No default output device found"));
    devices::AudioOutputInfo info;
    info.device_name = device->name.empty() ? "Unknown" : device->name;
    // A rate of 0 leaves the field unset, which the log line shows as "None".
    if (device->config.sample_rate != 0) info.sample_rate = device->config.sample_rate;
    std::string lower = info.device_name;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
    auto has = [&](std::initializer_list<std::string_view> words) {
        return std::any_of(words.begin(), words.end(),
                           [&](std::string_view w) { return lower.find(w) != std::string::npos; });
    };
    // Judged from substrings of the lower-cased name alone; the connection itself is not queried.
    info.is_bluetooth = has({"airpods", "bluetooth", "wireless", "wh-", "beats", "bose", "jabra", "jbl", "anker"});
    // The first match wins: "Display Headphones" is a "Speaker", while "Wireless Headphones" is
    // "Headphones" and marked as Bluetooth above.
    info.device_type = has({"speaker", "display"})              ? "Speaker"
                       : has({"headphone", "airpod", "earbud"}) ? "Headphones"
                                                                : "Unknown";
    qv::log::debug(LOG_TARGET, "Active output device: {} (Bluetooth: {}, Type: {}, Rate: {} Hz)", info.device_name,
                   info.is_bluetooth, info.device_type,
                   info.sample_rate ? std::to_string(*info.sample_rate) : std::string("None"));
    return info;
}

}  // namespace qv::audio::simple_level_monitor
