#include "translation/output_devices.hpp"

#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include "audio/devices/device_helpers.hpp"
#include "audio/session/services.hpp"
#include "rt/executor.hpp"
#include "util/log.hpp"
#include "util/proc.hpp"
#include "util/text.hpp"
#include "util/unicode.hpp"

namespace qv::translation {

namespace {

constexpr std::string_view TARGET = "app_lib::translation::output_devices";
constexpr std::chrono::seconds INSTALL_STEP_LIMIT{10};
// The server-side names of the two halves of the virtual device.
constexpr const char* SINK_NAME = "quorvantelix_blackhole_2ch";
constexpr const char* SOURCE_NAME = "quorvantelix_blackhole_2ch_mic";

// Runs blocking work on the run time's blocking pool and waits for it; a failure of the job itself
// comes back as its text.
template <class F>
auto on_blocking_pool(F&& fn) -> qv::expected<decltype(fn()), std::string> {
    try {
        return rt::spawn_blocking(std::forward<F>(fn)).get();
    } catch (const std::exception& e) {
        return qv::unexpected(std::string(e.what()));
    } catch (...) {
        return qv::unexpected(std::string("blocking job failed"));
    }
}

bool named_output_present(platform::AudioHost& host, std::string_view name) {
    auto list = audio::devices::playback_output_devices(host);
    if (!list) return false;
    for (const auto& d : *list)
        if (d.name == name) return true;
    return false;
}

std::string description_property(std::string_view key) {
    return std::string(key) + "=\"device.description='" + std::string(BLACKHOLE_DEVICE) + "'\"";
}

}  // namespace

Json InstallBlackholeResult::to_json() const {
    Json j = Json::object();
    j["status"] = status;
    j["output"] = output;
    return j;
}

bool output_device_exists(platform::AudioHost& host, const std::string& name) {
    if (unicode::trim_unicode(name).empty()) return host.default_output().has_value();
    return audio::devices::playback_output_device(host, name).has_value();
}

std::optional<std::filesystem::path> find_installer() {
    const char* path = std::getenv("PATH");
    if (!path) return std::nullopt;
    std::string_view rest(path);
    while (true) {
        const auto colon = rest.find(':');
        const std::string_view dir = rest.substr(0, colon);
        if (!dir.empty()) {
            auto candidate = std::filesystem::path(dir) / "pactl";
            std::error_code ec;
            if (std::filesystem::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0)
                return candidate;
        }
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return std::nullopt;
}

std::string installer_output(std::string_view out, std::string_view err) {
    std::string text(unicode::trim_unicode(unicode::decode_lossy(out)));
    const std::string err_text(unicode::trim_unicode(unicode::decode_lossy(err)));
    if (!err_text.empty()) {
        if (!text.empty()) text += '\n';
        text += err_text;
    }
    if (text.size() <= INSTALL_OUTPUT_LIMIT) return text;
    std::size_t start = text.size() - INSTALL_OUTPUT_LIMIT;
    while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) ++start;
    return text.substr(start);
}

qv::expected<InstallBlackholeResult, std::string> install_blackhole(platform::AudioHost& host) {
    auto pactl = find_installer();
    if (!pactl) return InstallBlackholeResult{"brew_missing", "Homebrew not found on this system"};

    // Two devices of one name would make every lookup of it ambiguous: one install at a time, and
    // none when the device is already there.
    static std::mutex installing;
    std::lock_guard one_at_a_time(installing);
    if (named_output_present(host, BLACKHOLE_DEVICE)) return InstallBlackholeResult{"installed", ""};

    qv::log::info(TARGET, "Spoken translation: installing BlackHole 2ch via {}", text::debug_str(pactl->string()));
    std::string out, err;
    auto load = [&](std::vector<std::string> args) -> qv::expected<proc::RunResult, std::string> {
        args.insert(args.begin(), pactl->string());
        auto r = proc::run(args, INSTALL_STEP_LIMIT);
        if (!r) return qv::unexpected("failed to run brew: " + r.error());
        out += r->out;
        err += r->err;
        return r;
    };
    auto sink = load({"load-module", "module-null-sink", std::string("sink_name=") + SINK_NAME,
                      description_property("sink_properties")});
    if (!sink) return qv::unexpected(sink.error());
    bool ok = sink->status.success() && !sink->timed_out;
    if (ok) {
        auto source = load({"load-module", "module-remap-source", std::string("source_name=") + SOURCE_NAME,
                            std::string("master=") + SINK_NAME + ".monitor",
                            description_property("source_properties")});
        ok = source && source->status.success() && !source->timed_out;
        if (!ok) {
            // Half a device is no device: take the sink away again.
            const std::string index(unicode::trim_unicode(sink->out));
            if (!index.empty()) (void)proc::run({pactl->string(), "unload-module", index}, INSTALL_STEP_LIMIT);
            if (!source) return qv::unexpected(source.error());
        }
    }
    const std::string output = installer_output(out, err);
    if (ok) {
        qv::log::info(TARGET, "Spoken translation: BlackHole install completed");
        return InstallBlackholeResult{"installed", output};
    }
    qv::log::warn(TARGET, "Spoken translation: BlackHole install failed: {}", output);
    return InstallBlackholeResult{"failed", output};
}

qv::expected<std::vector<std::string>, std::string> output_device_names(platform::AudioHost& host) {
    auto list = audio::devices::playback_output_devices(host);
    if (!list) return qv::unexpected(list.error());
    std::vector<std::string> names;
    for (const auto& d : *list) names.push_back(d.name);
    return names;
}

void register_output_device_commands(shell::CommandTable& table) {
    using namespace qv::shell;
    using Services = std::shared_ptr<audio::recording_commands::SessionServices>;
    // The host the recording opens its devices on.
    auto services = [] { return state<audio::recording_commands::SessionServices>("services"); };

    table.add(
        "check_blackhole_installed", Exec::Task,
        [](Services s) -> qv::expected<bool, std::string> {
            auto host = s->host;
            auto found = on_blocking_pool(
                [host] { return output_device_exists(*host, std::string(BLACKHOLE_DEVICE)); });
            return found ? *found : false;
        },
        services());
    table.add(
        "install_blackhole", Exec::Task,
        [](Services s) -> qv::expected<Json, std::string> {
            auto host = s->host;
            auto r = on_blocking_pool([host] { return install_blackhole(*host); });
            if (!r) return qv::unexpected("install task failed: " + r.error());
            if (!*r) return qv::unexpected(r->error());
            return (*r)->to_json();
        },
        services());
    table.add(
        "list_output_devices", Exec::Task,
        [](Services s) -> qv::expected<Json, std::string> {
            auto host = s->host;
            auto r = on_blocking_pool([host] { return output_device_names(*host); });
            qv::expected<std::vector<std::string>, std::string> names =
                r ? std::move(*r) : qv::unexpected(r.error());
            if (!names) {
                qv::log::warn(TARGET, "Spoken translation: cannot enumerate output devices: {}", names.error());
                return Json::array();
            }
            return Json(*names);
        },
        services());
}

}  // namespace qv::translation
