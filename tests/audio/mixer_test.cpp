#include "audio/mixer.hpp"

#include <gtest/gtest.h>

#include <algorithm>

using qv::audio::AudioMixerRingBuffer;
using qv::audio::DeviceType;
using qv::audio::ProfessionalAudioMixer;

TEST(MixerRingBuffer, SizesFollowTheRate) {
    AudioMixerRingBuffer b(48000);
    EXPECT_EQ(b.window_size(), 2400u);
    EXPECT_EQ(b.max_buffer_size(), 19200u);
}

TEST(MixerRingBuffer, MicrophoneAloneDrivesTheMixWhileSystemNeverDelivers) {
    AudioMixerRingBuffer b(48000);
    b.add_samples(DeviceType::Microphone, std::vector<float>(2399, 0.1f));
    EXPECT_FALSE(b.extract_window());
    b.add_samples(DeviceType::System, {});  // an empty block does not make the system seen
    b.add_samples(DeviceType::Microphone, std::vector<float>(1, 0.1f));
    auto w = b.extract_window();
    ASSERT_TRUE(w);
    EXPECT_EQ(w->first, std::vector<float>(2400, 0.1f));
    EXPECT_EQ(w->second, std::vector<float>(2400, 0.0f));
}

TEST(MixerRingBuffer, WaitsForBothActiveSourcesThenStopsWaitingForASilentOne) {
    AudioMixerRingBuffer b(48000);
    b.add_samples(DeviceType::Microphone, std::vector<float>(1000, 0.2f));
    b.add_samples(DeviceType::System, std::vector<float>(2400, 0.3f));
    EXPECT_FALSE(b.extract_window()) << "both active: the microphone queue lacks a window";
    // The microphone goes quiet: the system is waited for up to a full queue ahead, then the
    // microphone's side of the lag is silence. The first window holds the microphone's 1000 samples.
    for (int i = 0; i < 8; ++i) b.add_samples(DeviceType::System, std::vector<float>(2400, 0.3f));
    EXPECT_TRUE(b.mic_active());
    auto w = b.extract_window();
    ASSERT_TRUE(w);
    std::vector<float> mic(1000, 0.2f);
    mic.resize(2400, 0.0f);
    EXPECT_EQ(w->first, mic);
    EXPECT_EQ(w->second, std::vector<float>(2400, 0.3f));
    EXPECT_FALSE(b.extract_window());
    // Two seconds of system audio after the last microphone block: the microphone is inactive and the
    // system queue is taken alone, down to the last sample.
    for (int i = 0; i < 31; ++i) {
        b.add_samples(DeviceType::System, std::vector<float>(2400, 0.3f));
        while (b.extract_window()) {
        }
    }
    EXPECT_FALSE(b.mic_active());
    EXPECT_EQ(b.sys_len(), 0u);
    // A new microphone block makes it active again.
    b.add_samples(DeviceType::Microphone, std::vector<float>(10, 0.2f));
    EXPECT_TRUE(b.mic_active());
    EXPECT_FALSE(b.extract_window());
}

// Blocks of 1024 samples from each side, numbered so that every sample is told apart; the microphone
// stops after `mic_blocks` (or falls silent for a stretch and comes back) while the system audio goes on.
TEST(MixerRingBuffer, SystemAudioStaysWholeWhenTheMicrophoneStopsDelivering) {
    struct Case {
        const char* name;
        int mic_from, mic_until;  // the microphone delivers blocks [0, mic_from) and [mic_until, total)
        int total;
    };
    const Case cases[] = {
        {"microphone ends", 94, 1000, 282},       // 2 s of both, then 4 s of system alone
        {"microphone stalls 1 s", 94, 141, 282},  // late by more than a queue, then delivers again
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AudioMixerRingBuffer b(48000);
        std::vector<float> sys_in, sys_out, mic_in, mic_out;
        testing::internal::CaptureStderr();
        for (int i = 0; i < c.total; ++i) {
            std::vector<float> sys(1024), mic(1024);
            for (int k = 0; k < 1024; ++k) {
                sys[k] = static_cast<float>(i * 1024 + k + 1);
                mic[k] = -sys[k];
            }
            sys_in.insert(sys_in.end(), sys.begin(), sys.end());
            b.add_samples(DeviceType::System, sys);
            if (i < c.mic_from || i >= c.mic_until) {
                mic_in.insert(mic_in.end(), mic.begin(), mic.end());
                b.add_samples(DeviceType::Microphone, mic);
            }
            while (auto w = b.extract_window()) {
                sys_out.insert(sys_out.end(), w->second.begin(), w->second.end());
                for (float v : w->first)
                    if (v != 0.0f) mic_out.push_back(v);
            }
        }
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(log.find("OVERFLOW"), std::string::npos) << log;
        EXPECT_EQ(log.find("overflow"), std::string::npos) << log;
        // Everything but the last part-window went out, in order, with no sample lost or repeated.
        ASSERT_EQ(sys_out.size() + b.sys_len(), sys_in.size());
        EXPECT_LE(b.sys_len(), b.max_buffer_size() + b.window_size());
        EXPECT_TRUE(std::equal(sys_out.begin(), sys_out.end(), sys_in.begin()));
        // The microphone's own samples are all in the mix too, in order.
        ASSERT_LE(mic_out.size(), mic_in.size());
        EXPECT_TRUE(std::equal(mic_out.begin(), mic_out.end(), mic_in.begin()));
        EXPECT_LE(mic_in.size() - mic_out.size(), b.mic_len());
    }
}

TEST(MixerRingBuffer, OverflowKeepsTheNewestSamples) {
    AudioMixerRingBuffer b(48000);
    std::vector<float> block(30000);
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<float>(i);
    testing::internal::CaptureStderr();
    b.add_samples(DeviceType::Microphone, block);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Microphone buffer overflow: 30000 > 19200 samples, dropping oldest 10800 samples"),
              std::string::npos)
        << log;
    EXPECT_EQ(b.mic_len(), 19200u);
    auto w = b.extract_window();
    ASSERT_TRUE(w);
    EXPECT_EQ(w->first.front(), 10800.0f);
}

TEST(Mixer, AddsAndHardClips) {
    struct Case {
        float a, b, sum;
    } cases[] = {{0.7f, 0.6f, 1.0f}, {-0.7f, -0.6f, -1.0f}, {0.4f, 0.5f, 0.9f}};
    for (const auto& c : cases)
        EXPECT_FLOAT_EQ(ProfessionalAudioMixer::mix_window({c.a}, {c.b})[0], c.sum) << c.a << "+" << c.b;
    std::vector<float> longer(2400, 1.5f);
    auto out = ProfessionalAudioMixer::mix_window(longer, std::vector<float>(1000, -1.0f));
    ASSERT_EQ(out.size(), 2400u);
    EXPECT_FLOAT_EQ(out[0], 0.5f);
    EXPECT_FLOAT_EQ(out[1000], 1.0f);  // past the shorter input: the first input alone, clipped
}
