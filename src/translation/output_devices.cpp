/*
 * Looks up, installs and removes the virtual audio device by running `pactl`, and offers this work
 * and the device list as shell commands. Each command takes the audio host from the session
 * services, runs its body through on_blocking_pool and turns the outcome into a plain value or
 * JSON. An install finds `pactl` first, then under a lock checks for the device, loads the sink
 * and then the source, and last writes the start-up lines. Removal goes the other way: the
 * start-up lines first, then the loaded modules.
 */
#include "translation/output_devices.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <sstream>

#include "audio/devices/device_helpers.hpp"
#include "audio/session/services.hpp"
#include "platform/build_os.hpp"
#include "platform/paths.hpp"
#include "rt/executor.hpp"
#include "translation/lasting_device.hpp"
#include "util/log.hpp"
#include "util/proc.hpp"
#include "util/text.hpp"
#include "util/unicode.hpp"

namespace qv::translation {

namespace {

constexpr std::string_view TARGET = "app_lib::translation::output_devices";
// Applies to one `pactl` run, not to a whole install: two loads and the `info` query may be given
// 30 seconds together.
constexpr std::chrono::seconds INSTALL_STEP_LIMIT{10};
// The installer program as the texts name it.
const char* INSTALLER = platform::macos_or_linux("brew", "pactl");

// Runs blocking work on the run time's blocking pool and waits for it; a failure of the job itself
// comes back as its text.
template <class F>
auto on_blocking_pool(F&& fn) -> qv::expected<decltype(fn()), std::string> {
    try {
        // get() rethrows what the job threw, which the handlers below turn into text. When `fn`
        // itself returns an expected, the caller gets one inside another: the outer for the job,
        // the inner for the work.
        return rt::spawn_blocking(std::forward<F>(fn)).get();
    } catch (const std::exception& e) {
        return qv::unexpected(std::string(e.what()));
    } catch (...) {
        return qv::unexpected(std::string("blocking job failed"));
    }
}

// Compares names exactly. A host whose devices cannot be listed counts as not having the device,
// so install_blackhole then goes on to load it.
bool named_output_present(platform::AudioHost& host, std::string_view name) {
    auto list = audio::devices::playback_output_devices(host);
    if (!list) return false;
    for (const auto& d : *list)
        if (d.name == name) return true;
    return false;
}

// Writes the lines that load the device at every start of the sound server; the reason it could
// not, else nothing.
std::optional<std::string> make_device_last(const std::filesystem::path& pactl) {
    auto config = platform::user_config_dir();
    if (!config) return std::string("the user's configuration folder is unknown");
    auto info = proc::run({pactl.string(), "info"}, INSTALL_STEP_LIMIT);
    // A query that fails, times out or exits with an error does not stop the work: the
    // configuration is then written for PulseAudio.
    const SoundServer server = info && info->status.success() ? sound_server_of(info->out) : SoundServer::PulseAudio;
    auto written = write_lasting_device(server, *config);
    if (!written) return written.error();
    qv::log::info(TARGET, "Spoken translation: BlackHole 2ch is loaded at every start by {}",
                  text::debug_str(written->string()));
    return std::nullopt;
}

// The installer's output, with a line saying why the device lasts only until the sound server
// restarts when that is so.
std::string with_lasting_note(std::string output, const std::optional<std::string>& not_lasting) {
    // No reason means the device lasts, and the output goes back untouched. With empty output the
    // note stands alone, without a leading line break.
    if (!not_lasting) return output;
    if (!output.empty()) output += '\n';
    return output + "The device lasts only until the sound server restarts: " + *not_lasting;
}

}  // namespace

Json InstallBlackholeResult::to_json() const {
    Json j = Json::object();
    j["status"] = status;
    j["output"] = output;
    return j;
}

bool output_device_exists(platform::AudioHost& host, const std::string& name) {
    // A name of nothing but white space counts as blank too.
    if (unicode::trim_unicode(name).empty()) return host.default_output().has_value();
    return audio::devices::playback_output_device(host, name).has_value();
}

std::optional<std::filesystem::path> find_installer() {
    const char* path = std::getenv("PATH");
    if (!path) return std::nullopt;
    std::string_view rest(path);
    // Goes through the folders in search order and returns the first match. For "/a::/b" the turns
    // see "/a", an empty entry that is skipped, and "/b".
    while (true) {
        const auto colon = rest.find(':');
        // Without a further colon `colon` is npos, and substr then takes all that is left; the
        // loop ends only after that last entry has been tried.
        const std::string_view dir = rest.substr(0, colon);
        if (!dir.empty()) {
            auto candidate = std::filesystem::path(dir) / "pactl";
            std::error_code ec;
            // The error_code form makes a folder that cannot be read a plain miss instead of an
            // exception. access() then drops files this user may not execute.
            if (std::filesystem::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0)
                return candidate;
        }
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return std::nullopt;
}

std::string installer_output(std::string_view out, std::string_view err) {
    // Decoding comes before the cut below, because the search for a character boundary looks at
    // UTF-8 continuation bytes.
    std::string text(unicode::trim_unicode(unicode::decode_lossy(out)));
    const std::string err_text(unicode::trim_unicode(unicode::decode_lossy(err)));
    if (!err_text.empty()) {
        if (!text.empty()) text += '\n';
        text += err_text;
    }
    if (text.size() <= INSTALL_OUTPUT_LIMIT) return text;
    // With 2,500 bytes the cut starts at 500; if bytes 500 and 501 continue a character, it moves
    // on to 502 and 1,998 bytes are returned. The result can thus be a little shorter than the
    // limit, but not longer.
    std::size_t start = text.size() - INSTALL_OUTPUT_LIMIT;
    while (start < text.size() && unicode::is_continuation_byte(text[start])) ++start;
    return text.substr(start);
}

// Results come back in two ways. A missing `pactl` or a load that ran and failed is a normal value
// with its status, while a `pactl` that could not be run at all is the error text.
qv::expected<InstallBlackholeResult, std::string> install_blackhole(platform::AudioHost& host) {
    auto pactl = find_installer();
    if (!pactl)
        return InstallBlackholeResult{
            "brew_missing",
            platform::macos_or_linux("Homebrew not found on this system", "pactl not found on this system")};

    // Two devices of one name would make every lookup of it ambiguous: one install at a time, and
    // none when the device is already there (it is made to last, as it may come from an earlier
    // install that did not).
    static std::mutex installing;
    // Held until the function returns, through all the `pactl` runs. The presence check comes
    // after it, so a second caller that waited finds the device the first one loaded and does not
    // load another.
    std::lock_guard one_at_a_time(installing);
    if (named_output_present(host, BLACKHOLE_DEVICE))
        return InstallBlackholeResult{"installed", with_lasting_note("", make_device_last(*pactl))};

    qv::log::info(TARGET, "Spoken translation: installing BlackHole 2ch via {}", text::debug_str(pactl->string()));
    std::string out, err;
    // Adds the output of each run to `out` and `err`, so a failure report covers both loads. Only
    // a run that could not be made is an error here; exit status and timeout are left to the
    // caller.
    auto load = [&](std::vector<std::string> args) -> qv::expected<proc::RunResult, std::string> {
        args.insert(args.begin(), {pactl->string(), "load-module"});
        auto r = proc::run(args, INSTALL_STEP_LIMIT);
        if (!r) return qv::unexpected(fmt::format("failed to run {}: {}", INSTALLER, r.error()));
        out += r->out;
        err += r->err;
        return r;
    };
    const auto modules = virtual_device_modules();
    // The sink has to come first, since the source reads from the sink's monitor.
    auto sink = load(modules[0]);
    if (!sink) return qv::unexpected(sink.error());
    bool ok = sink->status.success() && !sink->timed_out;
    if (ok) {
        auto source = load(modules[1]);
        ok = source && source->status.success() && !source->timed_out;
        if (!ok) {
            // Half a device is no device: take the sink away again.
            const std::string index(unicode::trim_unicode(sink->out));
            // `pactl load-module` prints the index of the new module, which is what
            // `unload-module` takes. The result of this run is dropped, because the failed load is
            // what gets reported.
            if (!index.empty()) (void)proc::run({pactl->string(), "unload-module", index}, INSTALL_STEP_LIMIT);
            if (!source) return qv::unexpected(source.error());
        }
    }
    // Built before the outcome is looked at, so that success and failure both return what `pactl`
    // printed.
    const std::string output = installer_output(out, err);
    if (ok) {
        qv::log::info(TARGET, "Spoken translation: BlackHole install completed");
        // Start-up lines are written only once both modules are loaded. If writing them fails, the
        // status stays "installed" and the reason is added to the output.
        return InstallBlackholeResult{"installed", with_lasting_note(output, make_device_last(*pactl))};
    }
    qv::log::warn(TARGET, "Spoken translation: BlackHole install failed: {}", output);
    return InstallBlackholeResult{"failed", output};
}

// Succeeds when there is nothing to unload, so it can be run again after a complete removal.
qv::expected<void, std::string> remove_virtual_device() {
    auto config = platform::user_config_dir();
    if (!config) return qv::unexpected(std::string("the user's configuration folder is unknown"));
    // The configuration goes first: if an unload below fails, the device is still not loaded again
    // at the next start. If this step fails, the running modules are left alone.
    if (auto removed = remove_lasting_device(*config); !removed) return removed;
    auto pactl = find_installer();
    if (!pactl) return {};  // no sound server to unload it from
    auto modules = proc::run({pactl->string(), "list", "short", "modules"}, INSTALL_STEP_LIMIT);
    if (!modules || !modules->status.success()) return {};  // no server running: nothing is loaded
    // The source goes before the sink it reads from: lines are "index<TAB>name<TAB>arguments".
    std::vector<std::string> ours;
    // A line must hold both the module's name and its first argument, so other modules of the same
    // kind stay loaded. Matches go to the front of `ours`: with the sink at index 21 and the
    // source at 22, the list becomes 22, 21, which gives the order needed.
    for (const auto& m : virtual_device_modules()) {
        std::istringstream lines(modules->out);
        for (std::string line; std::getline(lines, line);)
            if (line.find(m[1]) != std::string::npos && line.find(m[0]) != std::string::npos)
                ours.insert(ours.begin(), line.substr(0, line.find('\t')));
    }
    // Stops at the first failure, leaving the later entries loaded. As the source comes first, its
    // sink is not pulled away while the source remains.
    for (const auto& index : ours) {
        auto r = proc::run({pactl->string(), "unload-module", index}, INSTALL_STEP_LIMIT);
        if (!r || !r->status.success())
            return qv::unexpected("pactl unload-module " + index + " failed" + (r ? ": " + r->err : ""));
    }
    return {};
}

qv::expected<std::vector<std::string>, std::string> output_device_names(platform::AudioHost& host) {
    auto list = audio::devices::playback_output_devices(host);
    if (!list) return qv::unexpected(list.error());
    std::vector<std::string> names;
    for (const auto& d : *list) names.push_back(d.name);
    return names;
}

// The handlers share one pattern: take the host, capture it by value in the job, and wait for the
// result off the command's own thread of work.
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
            // A job that failed is answered like a missing device, with false.
            return found ? *found : false;
        },
        services());
    table.add(
        "install_blackhole", Exec::Task,
        [](Services s) -> qv::expected<Json, std::string> {
            auto host = s->host;
            auto r = on_blocking_pool([host] { return install_blackhole(*host); });
            // The outer failure is the job's and gets a prefix; the inner one, checked next, is
            // the install's own text and passes unchanged.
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
            // Folds the job's failure and the listing's failure into one, so that both are handled
            // alike below.
            qv::expected<std::vector<std::string>, std::string> names =
                r ? std::move(*r) : qv::unexpected(r.error());
            // A failed listing is logged and answered with an empty array, so the command itself
            // does not fail.
            if (!names) {
                qv::log::warn(TARGET, "Spoken translation: cannot enumerate output devices: {}", names.error());
                return Json::array();
            }
            return Json(*names);
        },
        services());
}

}  // namespace qv::translation
