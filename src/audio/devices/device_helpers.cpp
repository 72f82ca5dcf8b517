/*
 * Turns the host's flat list of endpoints into one entry per named device, and answers from it
 * which devices can record or play and which single one a name means. group_devices() builds the
 * entries, hal_devices() adds the host call, and the lists of inputs and outputs are filtered from
 * the result. A lookup by name checks a list the caller supplies, then a fresh listing, and fails
 * if two devices fit rather than choosing one. Nothing is cached, so two calls in a row can see
 * different devices.
 */
#include "audio/devices/device_helpers.hpp"

#include <algorithm>
#include <cctype>

#include "platform/build_os.hpp"

namespace qv::audio::devices {

namespace {
std::string lower(std::string s) {
    // std::tolower is undefined for negative values other than EOF, which the bytes of a non-ASCII
    // name can be where char is signed; hence the cast.
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}
}  // namespace

// Walks the endpoints once and keeps their order. Only a sink looks for a partner among the
// entries made so far, so pairing relies on the source being listed before its sink. A second sink
// of the same name finds the playback half taken and becomes an entry of its own.
std::vector<HalDevice> group_devices(const std::vector<platform::HostDevice>& endpoints) {
    std::vector<HalDevice> out;
    for (const auto& e : endpoints) {
        // Left in, a monitor would pass for a microphone and could even be paired with a sink of
        // its name.
        if (e.is_input && e.is_monitor) continue;
        bool merged = false;
        if (!e.is_input) {
            // Pair a sink with a source of the same name (and card) that has no playback half yet.
            for (auto& d : out) {
                // The card keeps two identical headsets apart: with sources on cards 1 and 2, the
                // sink on card 2 passes over the first entry and joins the second.
                if (d.name == e.name && d.input && !d.output && d.input->card == e.card) {
                    d.output = e;
                    merged = true;
                    break;
                }
            }
        }
        if (merged) continue;
        HalDevice d;
        d.name = e.name;
        if (e.is_input)
            d.input = e;
        else
            d.output = e;
        out.push_back(std::move(d));
    }
    return out;
}

qv::expected<std::vector<HalDevice>, std::string> hal_devices(platform::AudioHost& host) {
    auto list = host.devices();
    if (!list)
        return qv::unexpected(std::string(platform::macos_or_linux("Could not list CoreAudio devices: ",
                                                                   "Could not list PulseAudio devices: ")) +
                              list.error());
    // An empty listing is a success with no devices; only a failed host call is an error.
    return group_devices(*list);
}

qv::expected<std::vector<DirectionEntry>, std::string> hal_directions(platform::AudioHost& host) {
    auto devs = hal_devices(host);
    if (!devs) return qv::unexpected(devs.error());
    std::vector<DirectionEntry> out;
    for (const auto& d : *devs) out.push_back({d.name, d.can_record(), d.can_play()});
    return out;
}

// Both abilities must sit in one entry. A source and a sink that share the name but not the card
// stay two entries and give false, as does a failed listing.
bool is_duplex_device(platform::AudioHost& host, const std::string& name) {
    auto table = hal_directions(host);
    if (!table) return false;
    return std::any_of(table->begin(), table->end(),
                       [&](const DirectionEntry& e) { return e.name == name && e.can_record && e.can_play; });
}

qv::expected<std::vector<AudioDevice>, std::string> configure_macos_audio(platform::AudioHost& host) {
    auto devs = hal_devices(host);
    if (!devs) return qv::unexpected(devs.error());
    return configure_macos_audio(*devs);
}

// A duplex device can give two entries, Input before Output, so the result may be longer than the
// argument. Aggregates are kept, unlike in playback_output_devices().
std::vector<AudioDevice> configure_macos_audio(const std::vector<HalDevice>& devs) {
    std::vector<AudioDevice> out;
    for (const auto& d : devs) {
        if (d.name.empty()) continue;
        if (d.can_record()) out.push_back({d.name, DeviceType::Input});
        // A Mac's built-in speakers are no system-audio source there; on Linux every sink is one,
        // since the capture records its monitor.
        const bool offered_as_system_audio =
            platform::macos_or_linux(lower(d.name).find("speakers") == std::string::npos, true);
        // The name alone decides: on macOS "Desk Speakers" gives no Output entry, built in or not,
        // while a recording half has already been added above.
        if (d.can_play() && offered_as_system_audio) out.push_back({d.name, DeviceType::Output});
    }
    return out;
}

qv::expected<std::vector<AudioDevice>, std::string> playback_output_devices(platform::AudioHost& host) {
    auto devs = hal_devices(host);
    if (!devs) return qv::unexpected(devs.error());
    std::vector<AudioDevice> out;
    for (const auto& d : *devs) {
        if (d.is_aggregate() || !d.can_play() || d.name.empty()) continue;
        out.push_back({d.name, DeviceType::Output});
    }
    return out;
}

std::string ambiguous_device_message(const std::string& name) {
    return "Multiple audio devices are named '" + name + "'. Rename one in " +
           platform::macos_or_linux<std::string>("Audio MIDI Setup", "the system's sound settings") +
           " or select a uniquely named audio device.";
}

qv::expected<HalDevice, std::string> configure_named_device(const std::string& name, DeviceType direction,
                                                            const std::vector<AudioDevice>& known,
                                                            const std::vector<HalDevice>& candidates,
                                                            const CandidateTest& matches) {
    const std::string not_found = std::string(to_string(direction)) + " device not found: " + name;
    bool listed = std::any_of(known.begin(), known.end(), [&](const AudioDevice& d) {
        return d.name == name && d.device_type == direction;
    });
    // Comes before the candidates, so a device that the caller's list leaves out is refused even
    // if the hardware has it.
    if (!listed) return qv::unexpected(not_found);
    std::optional<HalDevice> found;
    // The first hit is held while the scan goes on, since only a full pass shows that there is no
    // second one. With two matching devices called "USB Mic", the second ends the search with the
    // ambiguity message.
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        if (!matches(i, candidates[i])) continue;
        if (found) return qv::unexpected(ambiguous_device_message(name));
        found = candidates[i];
    }
    if (!found) return qv::unexpected(not_found);
    return *found;
}

qv::expected<HalDevice, std::string> configure_named_layer_device(platform::AudioHost& host,
                                                                  const std::string& name,
                                                                  DeviceType direction,
                                                                  const std::vector<AudioDevice>& known) {
    // One listing serves as both the direction table and the candidate list, so positions agree.
    auto layer = hal_devices(host);
    if (!layer) return qv::unexpected(layer.error());
    std::vector<DirectionEntry> dirs;
    for (const auto& d : *layer) dirs.push_back({d.name, d.can_record(), d.can_play()});
    // The lambda borrows `dirs` and the arguments by reference, which holds because
    // configure_named_device() calls it only before returning.
    return configure_named_device(name, direction, known, *layer, [&](std::size_t pos, const HalDevice& d) {
        if (d.name.empty() || d.name != name || pos >= dirs.size() || dirs[pos].name != name) return false;
        return direction == DeviceType::Input ? dirs[pos].can_record : dirs[pos].can_play;
    });
}

namespace {

// The named device's endpoint of `direction` with its stream configuration; `no_stream` when the
// device has none.
qv::expected<DeviceWithConfig, std::string> configure_named_endpoint(platform::AudioHost& host,
                                                                     const std::string& name,
                                                                     DeviceType direction,
                                                                     const std::vector<AudioDevice>& known,
                                                                     const char* no_stream) {
    auto d = configure_named_layer_device(host, name, direction, known);
    if (!d) return qv::unexpected(d.error());
    // Refers into `d`, so the endpoint is copied into the result before `d` goes away. A duplex
    // headset asked for as Input yields its recording half's configuration, not its sink's.
    const auto& endpoint = direction == DeviceType::Input ? d->input : d->output;
    if (!endpoint) return qv::unexpected(std::string(no_stream));
    return DeviceWithConfig{*endpoint, endpoint->config};
}

}  // namespace

qv::expected<DeviceWithConfig, std::string> configure_named_input_device(
    platform::AudioHost& host, const std::string& name, const std::vector<AudioDevice>& known) {
    return configure_named_endpoint(host, name, DeviceType::Input, known,
                                    "Failed to get default input config: no input stream");
}

qv::expected<DeviceWithConfig, std::string> configure_named_output_device(
    platform::AudioHost& host, const std::string& name, const std::vector<AudioDevice>& known) {
    return configure_named_endpoint(host, name, DeviceType::Output, known,
                                    "Failed to get output config: no output stream");
}

// Accepts speakers, which configure_macos_audio() may omit. The host is listed twice, and a device
// that vanishes in between is reported as not found.
qv::expected<platform::HostDevice, std::string> playback_output_device(platform::AudioHost& host,
                                                                       const std::string& name) {
    auto known = playback_output_devices(host);
    if (!known) return qv::unexpected(known.error());
    auto d = configure_named_layer_device(host, name, DeviceType::Output, *known);
    if (!d) return qv::unexpected(d.error());
    // An Output candidate matches only when can_play is true, so the playback half is present
    // here.
    return *d->output;
}

}  // namespace qv::audio::devices
