/*
 * Builds one virtual device out of two module loads and writes them in the syntax each sound
 * server reads. `virtual_device_modules` feeds both `pulse_block` and `pipewire_text`, so a change
 * there reaches both forms. The PipeWire file is replaced whole, while `default.pa` may hold the
 * user's own lines and is read, edited and written back. Its marker lines are the sole record that
 * the block is there. Removal does not ask which server runs: it handles both files, and a failure
 * in the first leaves the second untouched.
 */
#include "translation/lasting_device.hpp"

#include <fmt/format.h>

#include <fstream>
#include <sstream>
#include <system_error>

#include "util/fs.hpp"
#include "util/private_folder.hpp"
#include "util/text.hpp"

namespace qv::translation {

namespace fs = std::filesystem;

namespace {

constexpr const char* SINK_NAME = "quorvantelix_blackhole_2ch";
constexpr const char* SOURCE_NAME = "quorvantelix_blackhole_2ch_mic";
// The double quotes are part of the value and keep the description, which contains spaces, in one
// argument; `pipewire_text` has to escape them.
constexpr const char* DESCRIPTION = "\"device.description='BlackHole 2ch'\"";

// Both marks are searched for in files written earlier. With a changed text, an old block would no
// longer be found: writing would add a second one and removal would leave the first.
constexpr std::string_view BEGIN_MARK = "### BEGIN Quorvantelix virtual device \"BlackHole 2ch\"";
constexpr std::string_view END_MARK = "### END Quorvantelix virtual device \"BlackHole 2ch\"";
// The head of a default.pa this program created itself.
constexpr std::string_view CREATED_HEAD =
    "# Written by Quorvantelix: the system's start-up script, then the virtual device below.\n"
    ".include /etc/pulse/default.pa\n";

fs::path pipewire_file(const fs::path& config_home) {
    return config_home / "pipewire" / "pipewire-pulse.conf.d" / "quorvantelix-blackhole-2ch.conf";
}
fs::path pulse_file(const fs::path& config_home) { return config_home / "pulse" / "default.pa"; }

// The file's text, or empty when it does not exist; an unreadable file is an error.
qv::expected<std::string, std::string> read_text(const fs::path& path) {
    std::error_code ec;
    if (!fs::exists(path, ec)) return std::string();
    std::ifstream in(path, std::ios::binary);
    if (!in) return qv::unexpected("cannot read " + path.string());
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

qv::expected<void, std::string> write_text(const fs::path& path, const std::string& text) {
    // The user's own sound configuration: written with the user's own modes.
    if (auto made = fsx::make_user_folders(path.parent_path()); !made)
        return qv::unexpected("cannot create " + path.parent_path().string() + ": " + made.error().message());
    return fsx::atomic_write(path, text);
}

// The block ends in a newline after the END mark, which `remove_lasting_device` cuts away with it.
std::string pulse_block() {
    std::string block = fmt::format("{}\n", BEGIN_MARK);
    for (const auto& m : virtual_device_modules()) block += "load-module " + qv::text::join_words(m) + "\n";
    return fmt::format("{}{}\n", block, END_MARK);
}

std::string pipewire_text() {
    std::string text =
        "# Written by Quorvantelix: loads its virtual device \"BlackHole 2ch\" at every start of the\n"
        "# PulseAudio server of PipeWire. Removed by `quorvantelix --remove-virtual-device`.\n"
        "pulse.cmd = [\n";
    for (const auto& m : virtual_device_modules()) {
        std::string args;
        for (char c : qv::text::join_words(m)) {
            // Each argument string is itself quoted in the file, so an inner quote would end it
            // early: `"device.description=...` is written as `\"device.description=...`.
            if (c == '"' || c == '\\') args += '\\';
            args += c;
        }
        text += "    { cmd = \"load-module\" args = \"" + args + "\" }\n";
    }
    return text + "]\n";
}

}  // namespace

// Looks at the "Server Name:" line alone, so PipeWire named elsewhere does not count. "PulseAudio
// (on PipeWire ...)" gives PipeWire; a missing line gives PulseAudio.
SoundServer sound_server_of(std::string_view pactl_info) {
    std::size_t at = pactl_info.find("Server Name:");
    if (at == std::string_view::npos) return SoundServer::PulseAudio;
    // On a last line without a newline the count becomes `npos - at`, which `substr` clamps to the
    // end of the text.
    const std::string_view line = pactl_info.substr(at, pactl_info.find('\n', at) - at);
    return line.find("PipeWire") != std::string_view::npos ? SoundServer::PipeWire : SoundServer::PulseAudio;
}

// The order matters: the source's master is the sink's monitor, which exists only once the sink is
// loaded.
std::vector<std::vector<std::string>> virtual_device_modules() {
    return {{"module-null-sink", fmt::format("sink_name={}", SINK_NAME),
             fmt::format("sink_properties={}", DESCRIPTION)},
            {"module-remap-source", fmt::format("source_name={}", SOURCE_NAME),
             fmt::format("master={}.monitor", SINK_NAME), fmt::format("source_properties={}", DESCRIPTION)}};
}

qv::expected<fs::path, std::string> write_lasting_device(SoundServer server, const fs::path& config_home) {
    if (server == SoundServer::PipeWire) {
        const fs::path path = pipewire_file(config_home);
        if (auto written = write_text(path, pipewire_text()); !written)
            return qv::unexpected(written.error());
        return path;
    }
    const fs::path path = pulse_file(config_home);
    auto text = read_text(path);
    if (!text) return qv::unexpected(text.error());
    // The BEGIN mark alone decides; a block already there is kept as it stands, not refreshed.
    if (text->find(BEGIN_MARK) != std::string::npos) return path;
    std::string updated = text->empty() ? std::string(CREATED_HEAD) : *text;
    // Without this newline the BEGIN mark would be glued to the user's last line, and removal
    // would cut in mid-line.
    if (!updated.empty() && updated.back() != '\n') updated += '\n';
    updated += pulse_block();
    if (auto written = write_text(path, updated); !written) return qv::unexpected(written.error());
    return path;
}

qv::expected<void, std::string> remove_lasting_device(const fs::path& config_home) {
    std::error_code ec;
    // Removing an absent file sets no error, so `ec` reports real failures only.
    fs::remove(pipewire_file(config_home), ec);
    if (ec)
        return qv::unexpected("cannot remove " + pipewire_file(config_home).string() + ": " + ec.message());

    const fs::path path = pulse_file(config_home);
    auto text = read_text(path);
    if (!text) return qv::unexpected(text.error());
    const std::size_t begin = text->find(BEGIN_MARK);
    if (begin == std::string::npos) return {};
    std::size_t end = text->find(END_MARK, begin);
    if (end != std::string::npos) end = text->find('\n', end);
    // `end` moves past the newline of the END line: with BEGIN at 100 and that newline at 420,
    // characters 100 to 420 go and the text resumes at 421.
    end = end == std::string::npos ? text->size() : end + 1;
    std::string rest = text->substr(0, begin) + text->substr(end);
    // The head must match exactly; one line added by the user makes the comparison fail and keeps
    // the file.
    if (rest == CREATED_HEAD || rest.empty()) {
        fs::remove(path, ec);
        if (ec) return qv::unexpected("cannot remove " + path.string() + ": " + ec.message());
        return {};
    }
    return write_text(path, rest);
}

}  // namespace qv::translation
