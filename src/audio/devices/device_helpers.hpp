#pragma once
// Devices by name and direction. The hardware view is one entry per named device with its recording
// and playback capability: a source and a sink of one description (and one card, when they belong to
// one) form one duplex entry, as a headset does; a sink's monitor is not a recording device. The same
// list, position for position, is what streams are opened on.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/devices/audio_device.hpp"
#include "platform/audio_host.hpp"
#include "util/expected.hpp"

namespace qv::audio::devices {

// One named device of the hardware view.
struct HalDevice {
    std::string name;
    std::optional<platform::HostDevice> input;   // the recording endpoint
    std::optional<platform::HostDevice> output;  // the playback endpoint
    bool can_record() const { return input.has_value(); }
    bool can_play() const { return output.has_value(); }
    bool is_aggregate() const { return output && output->is_aggregate; }
    // The transport as the server reports it; the input's, else the output's.
    std::string bus() const {
        return input && !input->bus.empty() ? input->bus : (output ? output->bus : "");
    }
};

struct DirectionEntry {
    std::string name;
    bool can_record = false;
    bool can_play = false;
};

// Groups the host's endpoints into named devices. Fails with "Could not list CoreAudio devices: {}"
// ("PulseAudio" on Linux).
qv::expected<std::vector<HalDevice>, std::string> hal_devices(platform::AudioHost& host);
std::vector<HalDevice> group_devices(const std::vector<platform::HostDevice>& endpoints);

qv::expected<std::vector<DirectionEntry>, std::string> hal_directions(platform::AudioHost& host);
bool is_duplex_device(platform::AudioHost& host, const std::string& name);

// Recording and playback devices; devices named like built-in speakers are no outputs here.
qv::expected<std::vector<AudioDevice>, std::string> configure_macos_audio(platform::AudioHost& host);
std::vector<AudioDevice> configure_macos_audio(const std::vector<HalDevice>& devices);
// Every non-aggregate device that can play, speakers included.
qv::expected<std::vector<AudioDevice>, std::string> playback_output_devices(platform::AudioHost& host);

// A candidate of the device layer: its position and device.
using CandidateTest = std::function<bool(std::size_t position, const HalDevice& device)>;

// The one candidate of `name` and `direction`: "{} device not found: {}" when the known list or the
// candidates lack it, the ambiguity message when two candidates match.
qv::expected<HalDevice, std::string> configure_named_device(const std::string& name, DeviceType direction,
                                                            const std::vector<AudioDevice>& known,
                                                            const std::vector<HalDevice>& candidates,
                                                            const CandidateTest& matches);

std::string ambiguous_device_message(const std::string& name);

qv::expected<HalDevice, std::string> configure_named_layer_device(platform::AudioHost& host,
                                                                  const std::string& name,
                                                                  DeviceType direction,
                                                                  const std::vector<AudioDevice>& known);

struct DeviceWithConfig {
    platform::HostDevice device;  // the endpoint of the wanted direction
    platform::StreamConfig config;
};
// "Failed to get default input config: {}" / "Failed to get output config: {}" when the endpoint has none.
qv::expected<DeviceWithConfig, std::string> configure_named_input_device(
    platform::AudioHost& host, const std::string& name, const std::vector<AudioDevice>& known);
qv::expected<DeviceWithConfig, std::string> configure_named_output_device(
    platform::AudioHost& host, const std::string& name, const std::vector<AudioDevice>& known);

qv::expected<platform::HostDevice, std::string> playback_output_device(platform::AudioHost& host,
                                                                       const std::string& name);

}  // namespace qv::audio::devices
