#include "audio/mixer.hpp"

#include <gtest/gtest.h>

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
    // The microphone goes quiet; the system queue is capped while it waits.
    for (int i = 0; i < 38; ++i) b.add_samples(DeviceType::System, std::vector<float>(2400, 0.3f));
    EXPECT_TRUE(b.mic_active());
    EXPECT_FALSE(b.extract_window());
    EXPECT_EQ(b.sys_len(), 19200u);
    b.add_samples(DeviceType::System, std::vector<float>(2400, 0.3f));  // 96000 since the last mic block
    EXPECT_FALSE(b.mic_active());
    auto w = b.extract_window();
    ASSERT_TRUE(w);
    // The inactive microphone's 1000 queued samples are padded with zeros.
    std::vector<float> mic(1000, 0.2f);
    mic.resize(2400, 0.0f);
    EXPECT_EQ(w->first, mic);
    EXPECT_EQ(w->second, std::vector<float>(2400, 0.3f));
    // A new microphone block makes it active again.
    b.add_samples(DeviceType::Microphone, std::vector<float>(10, 0.2f));
    EXPECT_TRUE(b.mic_active());
    EXPECT_FALSE(b.extract_window());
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
