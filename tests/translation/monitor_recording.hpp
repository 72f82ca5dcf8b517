#pragma once
// What played on a sink of the test's PulseAudio daemon: parec records the sink's monitor to a file
// (48 kHz float, the channel count asked) until stop(); the samples are then analysed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/pulse_daemon.hpp"
#include "support/test_env.hpp"
#include "util/proc.hpp"

namespace qv::test {

class MonitorRecording {
public:
    static constexpr std::uint32_t RATE = 48000;

    MonitorRecording(const PulseDaemon& daemon, const std::string& sink, std::uint16_t channels = 2)
        : channels_(channels), file_(make_temp_dir("monitor") / "monitor.raw") {
        proc::Options o;
        o.argv = {"parec", "--device=" + sink + ".monitor", "--format=float32le", "--rate=" + std::to_string(RATE),
                  "--channels=" + std::to_string(channels), "--raw", "--latency-msec=20", file_.string()};
        o.set_env = {{"PULSE_SERVER", daemon.server()}};
        o.stdout_mode = proc::Stdio::null;
        o.stderr_mode = proc::Stdio::null;
        auto c = proc::Child::start(o);
        EXPECT_TRUE(c) << (c ? "" : c.error());
        if (c) child_.emplace(std::move(*c));
    }

    // Stops the recording and returns the interleaved samples it holds.
    std::vector<float> stop() {
        if (child_) child_->stop(std::chrono::seconds(5));
        child_.reset();
        std::ifstream in(file_, std::ios::binary);
        std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::vector<float> out(bytes.size() / sizeof(float));
        std::memcpy(out.data(), bytes.data(), out.size() * sizeof(float));
        return out;
    }

    // Bytes recorded so far (parec writes as it goes).
    std::uintmax_t bytes() const {
        std::error_code ec;
        auto n = std::filesystem::file_size(file_, ec);
        return ec ? 0 : n;
    }

    std::uint16_t channels() const { return channels_; }

    // Waits until the recording holds `seconds` more audio than now, so what just played has arrived.
    void catch_up(double seconds = 0.3) const {
        const auto target = bytes() + static_cast<std::uintmax_t>(seconds * RATE) * channels_ * sizeof(float);
        while (bytes() < target) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

private:
    std::uint16_t channels_;
    std::filesystem::path file_;
    std::optional<proc::Child> child_;
};

// One channel of interleaved samples.
inline std::vector<float> channel(const std::vector<float>& interleaved, std::uint16_t channels, std::uint16_t c) {
    std::vector<float> out;
    for (std::size_t i = c; i < interleaved.size(); i += channels) out.push_back(interleaved[i]);
    return out;
}

inline double peak(const std::vector<float>& s) {
    double p = 0;
    for (float x : s) p = std::max(p, static_cast<double>(std::abs(x)));
    return p;
}

// The frequency of the tone in `s` (Hz at `rate`): the median distance between rising zero crossings
// inside loud stretches, so gaps of silence (a route's ring running dry) do not bend it. Nothing when
// too little of a tone is there.
inline std::optional<double> tone_frequency(const std::vector<float>& s, std::uint32_t rate) {
    const float loud = 0.05f;
    std::vector<std::size_t> periods;
    constexpr std::size_t no_rise = static_cast<std::size_t>(-1);
    std::size_t last_rise = no_rise;
    std::size_t since_loud = rate;  // samples since the last loud one
    for (std::size_t i = 1; i < s.size(); ++i) {
        since_loud = std::abs(s[i]) > loud ? 0 : since_loud + 1;
        if (since_loud > rate / 100) {
            last_rise = no_rise;  // a quiet stretch: start over after it
            continue;
        }
        if (s[i - 1] < 0 && s[i] >= 0) {
            if (last_rise != no_rise) periods.push_back(i - last_rise);
            last_rise = i;
        }
    }
    if (periods.size() < 20) return std::nullopt;
    std::nth_element(periods.begin(), periods.begin() + periods.size() / 2, periods.end());
    return static_cast<double>(rate) / static_cast<double>(periods[periods.size() / 2]);
}

// A sine tone of `seconds` at `rate`.
inline std::vector<float> tone(double hz, double seconds, std::uint32_t rate, float amplitude = 0.5f) {
    std::vector<float> s(static_cast<std::size_t>(seconds * rate));
    for (std::size_t i = 0; i < s.size(); ++i)
        s[i] = amplitude * static_cast<float>(std::sin(2 * M_PI * hz * static_cast<double>(i) / rate));
    return s;
}

}  // namespace qv::test
