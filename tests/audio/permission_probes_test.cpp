/*
 * Runs the two microphone-permission probes against a scripted host that keeps a record of each
 * opened stream and an alive flag for it, so a test can check both the result and whether the
 * stream was closed. The access check opens the input, starts it and waits a limited number of
 * polls for a first buffer. A play hook stands in for the audio thread: it delivers that buffer
 * inline or from a second thread, and without a hook the microphone stays silent.
 */
#include "audio/devices/permission_probes.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/scripted_audio_host.hpp"

using namespace qv::audio::devices;
using qv::test::endpoint;
using qv::test::ScriptedAudioHost;

TEST(PermissionProbes, WithoutAnyMicrophone) {
    ScriptedAudioHost host;
    EXPECT_FALSE(trigger_audio_permission(host, std::chrono::milliseconds(1)));
    // Having no microphone at all counts as success for the access check, while the trigger above
    // reports false for the same host.
    EXPECT_TRUE(verify_microphone_access_sync(host, std::nullopt, 3, std::chrono::milliseconds(1)));
    EXPECT_TRUE(host.streams.empty()) << "nothing is opened";
}

TEST(PermissionProbes, AccessCheckWaitsForTheFirstBufferAndClosesTheStream) {
    ScriptedAudioHost host;
    host.set_devices({endpoint("Mic", true), endpoint("Out", false)});
    host.set_default_input("source.Mic");
    EXPECT_TRUE(trigger_audio_permission(host, std::chrono::milliseconds(1)));
    EXPECT_EQ(host.streams.back()->config.format, qv::platform::SampleFormat::F32);

    // Silent microphone: the check gives up after its last poll.
    auto silent = verify_microphone_access_sync(host, "Mic", 3, std::chrono::milliseconds(1));
    EXPECT_EQ(silent.error(), MICROPHONE_SILENT_MESSAGE);
    EXPECT_FALSE(*host.alive_flags.back());

    // A microphone that delivers passes.
    host.play_hook = [](ScriptedAudioHost::Stream& st) {
        float x = 0;
        st.on_data({qv::platform::SampleFormat::F32, &x, 1});
    };
    auto ok = verify_microphone_access_sync(host, "Mic", 5, std::chrono::milliseconds(1));
    EXPECT_TRUE(ok) << ok.error();
    EXPECT_FALSE(*host.alive_flags.back());

    // The device exists but only as an output, so looking it up as an input fails by name.
    EXPECT_EQ(verify_microphone_access_sync(host, "Out", 1, std::chrono::milliseconds(1)).error(),
              "Input device not found: Out");
}

// The check ends when the first buffer arrives, not when its current wait runs out: a recording start
// waits for the microphone only as long as the microphone takes.
TEST(PermissionProbes, AccessCheckEndsAtTheFirstBufferOnTheAudioThread) {
    ScriptedAudioHost host;
    host.set_devices({endpoint("Mic", true)});
    host.set_default_input("source.Mic");
    std::thread audio_thread;
    host.play_hook = [&](ScriptedAudioHost::Stream& st) {
        // The callback is copied into the thread, so the thread never touches st after the hook
        // has returned.
        audio_thread = std::thread([on_data = st.on_data] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            float x = 0;
            on_data({qv::platform::SampleFormat::F32, &x, 1});
        });
    };
    const auto began = std::chrono::steady_clock::now();
    auto ok = verify_microphone_access_sync(host, "Mic", 1, std::chrono::minutes(2));
    const auto took = std::chrono::steady_clock::now() - began;
    audio_thread.join();
    EXPECT_TRUE(ok) << ok.error();
    // The single poll lasts two minutes and the buffer comes after about 20 ms, so a one-minute
    // limit tells the two apart even on a slow machine.
    EXPECT_LT(took, std::chrono::minutes(1)) << "the check sat out its whole wait";
    EXPECT_FALSE(*host.alive_flags.back());
}
