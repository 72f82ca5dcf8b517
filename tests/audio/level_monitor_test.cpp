// The level meter over a scripted audio host and a recording state: what one period's samples read
// as, own streams for other names, the recording's own chunks behind its pause gate, the ends of a
// meter, and the active-output record.
#include "audio/level_monitor.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <numbers>
#include <thread>

#include "audio/transcription/transcription_fakes.hpp"
#include "support/scripted_audio_host.hpp"

namespace qv::audio::simple_level_monitor {
namespace {

using namespace std::chrono_literals;

// Feeds known sine waves to the level meter and reads the levels back from its "audio-levels"
// events. Samples reach a meter in two ways: through the callback of a stream it opened on the
// scripted host, or through chunks sent to a recording state. The fixture shortens the period so
// that updates come quickly, and its wait helpers search the recorded events in order instead of
// sleeping. One meter serves the whole process, so each test has to end its own.
std::vector<float> sine(float amplitude, std::size_t n = 4800, float hz = 1000.0f, float rate = 48000.0f) {
    std::vector<float> out(n);
    for (std::size_t i = 0; i < n; ++i)
        out[i] = amplitude * std::sin(2.0f * std::numbers::pi_v<float> * hz * static_cast<float>(i) / rate);
    return out;
}

TEST(LevelAccumulator, ReadsRmsAndPeakOfOnePeriodClampedAndStartsAfresh) {
    LevelAccumulator acc;
    EXPECT_EQ(acc.take().rms, 0.0f);  // nothing came: zeros
    // 4800 samples of 1000 Hz at 48000 Hz are 100 full cycles, so the RMS is the amplitude over
    // the square root of two: 0.5 gives 0.354. Each half added below holds 50 cycles, and take()
    // must combine both.
    const auto s = sine(0.5f);
    acc.add(s.data(), s.size() / 2);
    acc.add(s.data() + s.size() / 2, s.size() / 2);
    const auto r = acc.take();
    EXPECT_NEAR(r.rms, 0.5f / std::sqrt(2.0f), 1e-3);
    EXPECT_NEAR(r.peak, 0.5f, 1e-3);
    EXPECT_EQ(acc.take().peak, 0.0f);
    // Unclamped, the RMS would be sqrt((9 + 4) / 2), about 2.55, and the peak 3, taken from the
    // size of the negative sample.
    const std::vector<float> loud = {-3.0f, 2.0f};
    acc.add(loud.data(), loud.size());
    const auto clamped = acc.take();
    EXPECT_EQ(clamped.rms, 1.0f);
    EXPECT_EQ(clamped.peak, 1.0f);

    // Activity follows the RMS: with the peak unchanged, exactly 0.1 is still inactive and 0.11 is
    // active.
    EXPECT_FALSE(level_data("m", {0.1f, 0.2f}).is_active);
    EXPECT_TRUE(level_data("m", {0.11f, 0.2f}).is_active);
    // 0.25 and 0.5 are exact in binary, so they print without the extra digits that a float such
    // as 0.1 would show.
    EXPECT_EQ(to_json(level_data("Mic", {0.25f, 0.5f})).dump(),
              R"({"device_name":"Mic","device_type":"input","rms_level":0.25,"peak_level":0.5,"is_active":true})");
}

class LevelMeter : public ::testing::Test {
protected:
    void SetUp() override {
        platform::StreamConfig config;
        config.sample_rate = 44100;
        config.channels = 2;
        host->set_devices({qv::test::endpoint("FakeMic", true, "", config), qv::test::endpoint("Speakers", false)});
        // Remembers each stream as it starts playing and wakes wait_played(). The pointers are
        // borrowed, not owned.
        host->play_hook = [this](qv::test::ScriptedAudioHost::Stream& s) {
            std::lock_guard lock(mu);
            played.push_back(&s);
            cv.notify_all();
        };
    }
    // Runs even when an ASSERT left the test early. The meter has to end before the fixture is
    // destroyed, because the play hook refers to its members.
    void TearDown() override { end_audio_level_monitoring(); }

    // Without an argument the state function stays empty, and the meter then works as if nothing
    // were being recorded.
    LevelMeterDeps deps(std::function<std::shared_ptr<RecordingState>()> state = {}) {
        LevelMeterDeps d;
        d.host = host;
        d.events = events;
        d.recording_state = std::move(state);
        d.period = 20ms;
        d.restart_wait = 0ms;
        return d;
    }
    qv::test::ScriptedAudioHost::Stream* wait_played() {
        std::unique_lock lock(mu);
        // The predicate also covers a stream that began before the wait. A timeout is reported
        // with EXPECT, since ASSERT cannot be used in a function that returns a value.
        EXPECT_TRUE(cv.wait_for(lock, 30s, [&] { return !played.empty(); }));
        return played.empty() ? nullptr : played.front();
    }
    // The first "audio-levels" from position `from` on whose entry `index` satisfies `pred`.
    std::optional<qv::Json> wait_level(std::size_t index, const std::function<bool(const qv::Json&)>& pred,
                                       std::size_t from = 0) {
        // Waits until event number `seen` exists and then looks at exactly that one, so no update
        // is skipped even if several arrive at once. If no further event comes in time, the result
        // is empty.
        for (std::size_t seen = from;; ++seen) {
            if (!events->wait_for(LEVELS_EVENT, seen + 1)) return std::nullopt;
            const auto all = events->named(LEVELS_EVENT);
            const auto& p = all[seen].payload;
            if (p["levels"].size() > index && pred(p["levels"][index])) return p;
        }
    }

    std::shared_ptr<qv::test::ScriptedAudioHost> host = std::make_shared<qv::test::ScriptedAudioHost>();
    std::shared_ptr<qv::test::EventRecorder> events = std::make_shared<qv::test::EventRecorder>();
    std::mutex mu;  // guards played
    std::condition_variable cv;
    std::vector<qv::test::ScriptedAudioHost::Stream*> played;
};

TEST_F(LevelMeter, OwnStreamsMeasureTheirDevicesAndUnknownNamesReadZero) {
    // Three kinds of name: an input with a type suffix, one that matches no device, and an output.
    // The suffix is dropped to find the device but kept in the reported name.
    ASSERT_TRUE(start_audio_level_monitoring(deps(), {"FakeMic (input)", "Ghost", "Speakers"}));
    EXPECT_TRUE(is_audio_level_monitoring());
    auto* stream = wait_played();
    ASSERT_NE(stream, nullptr);
    // One mono float stream at the device's own rate, for the one input of that name only.
    EXPECT_EQ(stream->device.name, "FakeMic");
    EXPECT_EQ(stream->config.channels, 1);
    EXPECT_EQ(stream->config.sample_rate, 44100u);
    EXPECT_EQ(stream->config.format, platform::SampleFormat::F32);
    EXPECT_EQ(host->streams.size(), 1u);

    // Until audio comes the meter reads zero.
    auto quiet = wait_level(0, [](const qv::Json&) { return true; });
    ASSERT_TRUE(quiet);
    EXPECT_EQ((*quiet)["levels"][0]["rms_level"], 0.0);
    // The timestamp is in milliseconds since 1970. 1.6e12 ms falls in 2020, while the same moment
    // in seconds would be a thousand times smaller and fail.
    EXPECT_GT((*quiet)["timestamp"].get<std::uint64_t>(), 1'600'000'000'000u);

    const auto s = sine(0.5f);
    // Calls the stream's callback directly, as the device would. The whole wave arrives in one
    // block, so it falls within a single period and its RMS is not split over two updates.
    stream->on_data({platform::SampleFormat::F32, s.data(), s.size()});
    auto loud = wait_level(0, [](const qv::Json& e) { return e["rms_level"].get<double>() > 0; });
    ASSERT_TRUE(loud);
    const auto& mic = (*loud)["levels"][0];
    EXPECT_EQ(mic["device_name"], "FakeMic (input)");
    EXPECT_EQ(mic["device_type"], "input");
    EXPECT_NEAR(mic["rms_level"].get<double>(), 0.354, 0.003);
    EXPECT_NEAR(mic["peak_level"].get<double>(), 0.5, 0.003);
    EXPECT_EQ(mic["is_active"], true);
    for (int i : {1, 2}) {
        EXPECT_EQ((*loud)["levels"][i]["rms_level"], 0.0);
        EXPECT_EQ((*loud)["levels"][i]["is_active"], false);
    }

    // Stopped: the flag reads false at once, at most one more update comes, and the stream closes.
    stop_audio_level_monitoring();
    EXPECT_FALSE(is_audio_level_monitoring());
    // Counted after the stop, so an update already under way may still add one.
    const std::size_t at_stop = events->named(LEVELS_EVENT).size();
    // Ending, unlike stopping, returns only once the meter is finished, which makes the count and
    // the stream flag below final.
    end_audio_level_monitoring();
    EXPECT_LE(events->named(LEVELS_EVENT).size(), at_stop + 1);
    EXPECT_FALSE(*host->alive_flags.front());
}

TEST_F(LevelMeter, AnEmptyListStillReportsAndARestartReplacesTheMeter) {
    ASSERT_TRUE(start_audio_level_monitoring(deps(), {"FakeMic"}));
    wait_played();
    ASSERT_TRUE(start_audio_level_monitoring(deps(), {}));
    // The first meter has ended (its stream is closed) before the second began.
    EXPECT_FALSE(*host->alive_flags.front());
    // Taken after the restart, so the event awaited next comes from the second meter.
    const std::size_t from = events->named(LEVELS_EVENT).size();
    ASSERT_TRUE(events->wait_for(LEVELS_EVENT, from + 1));
    const auto last = events->named(LEVELS_EVENT).back().payload;
    EXPECT_EQ(last["levels"].dump(), "[]");
    EXPECT_TRUE(last.contains("timestamp"));
    EXPECT_TRUE(is_audio_level_monitoring());
}

TEST_F(LevelMeter, RecordingDevicesAreMeasuredOnItsChunksBehindThePauseGate) {
    auto state = RecordingState::create();
    state->set_microphone_device(std::make_shared<devices::AudioDevice>(devices::AudioDevice{"FakeMic", devices::DeviceType::Input}));
    state->set_system_device(std::make_shared<devices::AudioDevice>(devices::AudioDevice{"Desk Output", devices::DeviceType::Output}));
    auto channel = AudioSender::unbounded();
    state->set_audio_sender(channel);
    state->start_recording();
    // The order of the names sets the order of the levels: entry 0 is the system output and entry
    // 1 the microphone.
    ASSERT_TRUE(start_audio_level_monitoring(deps([state] { return state; }), {"Desk Output", "FakeMic"}));
    ASSERT_TRUE(events->wait_for(LEVELS_EVENT, 1));  // the meter is built and tapping
    EXPECT_TRUE(host->streams.empty());              // no stream of its own for recording devices

    auto chunk = [](DeviceType type, float amplitude) {
        AudioChunk c;
        c.samples = sine(amplitude);
        c.sample_rate = 48000;
        c.device_type = type;
        return c;
    };
    // System chunks count for the recording's output device and microphone chunks for its input
    // device, whatever the position in the list.
    ASSERT_TRUE(state->send_audio_chunk(chunk(DeviceType::System, 0.5f)));
    auto loud = wait_level(0, [](const qv::Json& e) { return e["rms_level"].get<double>() > 0; });
    ASSERT_TRUE(loud);
    EXPECT_NEAR((*loud)["levels"][0]["rms_level"].get<double>(), 0.354, 0.003);
    EXPECT_EQ((*loud)["levels"][1]["rms_level"], 0.0);  // the other side never lights the microphone

    // Paused: chunks stop at the gate, so both read zero.
    ASSERT_TRUE(state->pause_recording());
    const std::size_t at_pause = events->named(LEVELS_EVENT).size();
    // Sending still succeeds while paused; the chunk is dropped without an error to the sender.
    ASSERT_TRUE(state->send_audio_chunk(chunk(DeviceType::System, 0.5f)));
    ASSERT_TRUE(state->send_audio_chunk(chunk(DeviceType::Microphone, 0.5f)));
    ASSERT_TRUE(events->wait_for(LEVELS_EVENT, at_pause + 3));
    const auto after = events->named(LEVELS_EVENT);
    // The update at at_pause may cover a period that began before the pause, so it is skipped.
    // Having waited for three, at least two remain to be checked.
    for (std::size_t i = at_pause + 1; i < after.size(); ++i)
        for (const auto& e : after[i].payload["levels"]) EXPECT_EQ(e["rms_level"], 0.0) << after[i].payload.dump();

    // The recording stops: the meter ends by itself.
    state->stop_recording();
    // Polls for up to 2000 x 5 ms, ten seconds, since the meter notices the end of the recording
    // on its own thread.
    for (int i = 0; i < 2000 && is_audio_level_monitoring(); ++i) std::this_thread::sleep_for(5ms);
    EXPECT_FALSE(is_audio_level_monitoring());
}

// A host whose default output the test names.
struct OutputHost : qv::test::ScriptedAudioHost {
    // Empty means the host has no default output.
    std::optional<platform::HostDevice> output;
    std::optional<platform::HostDevice> default_output() override { return output; }
};

TEST(ActiveAudioOutput, NamesTheCategoryAndBluetoothGuessOfTheDefaultOutput) {
    struct Case {
        std::string name;
        std::uint32_t rate;
        std::string expected;
    };
    // The category and the Bluetooth guess both come from the name but independently: "JBL Flip"
    // is taken for Bluetooth although its category stays Unknown. A rate of 0 means not known and
    // is written as null.
    const std::vector<Case> cases = {
        {"MacBook Pro Speakers", 48000,
         R"({"device_name":"MacBook Pro Speakers","is_bluetooth":false,"sample_rate":48000,"device_type":"Speaker"})"},
        {"AirPods Pro", 44100,
         R"({"device_name":"AirPods Pro","is_bluetooth":true,"sample_rate":44100,"device_type":"Headphones"})"},
        {"LG UltraFine Display Audio", 48000,
         R"({"device_name":"LG UltraFine Display Audio","is_bluetooth":false,"sample_rate":48000,"device_type":"Speaker"})"},
        {"JBL Flip", 0, R"({"device_name":"JBL Flip","is_bluetooth":true,"sample_rate":null,"device_type":"Unknown"})"},
    };
    OutputHost host;
    for (const auto& c : cases) {
        platform::StreamConfig config;
        config.sample_rate = c.rate;
        host.output = qv::test::endpoint(c.name, false, "", config);
        auto info = active_audio_output(host);
        ASSERT_TRUE(info) << c.name;
        EXPECT_EQ(devices::to_json(*info).dump(), c.expected);
    }
    host.output.reset();
    EXPECT_EQ(active_audio_output(host).error(), "No default output device found");
}

}  // namespace
}  // namespace qv::audio::simple_level_monitor
