#pragma once
// A private PulseAudio daemon for integration tests: no hardware, its own runtime folder and socket,
// the devices a test names in its start script. The daemon is the test's child and is stopped when the
// fixture goes; nothing depends on a server left running.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qv::test {

// Runs a program (argument vector, no shell) with extra environment entries; returns its exit status
// (-1 when it could not run) and, when asked, its standard output.
int run_program(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env = {},
                std::string* output = nullptr);

class PulseDaemon {
public:
    // Starts a daemon whose start script holds the native protocol module and then `script_lines`
    // (e.g. "load-module module-null-sink sink_name=spk sink_properties=device.description=Speakers").
    // Returns null (and a reason) when no daemon can be started here.
    static std::unique_ptr<PulseDaemon> start(const std::vector<std::string>& script_lines,
                                              std::string* reason = nullptr);
    ~PulseDaemon();
    PulseDaemon(const PulseDaemon&) = delete;
    PulseDaemon& operator=(const PulseDaemon&) = delete;

    // "unix:<socket>", for PULSE_SERVER.
    const std::string& server() const { return server_; }
    // Points this process's audio clients at the daemon (sets PULSE_SERVER).
    void use_in_this_process() const;

    // pactl against this daemon; exit status, output in `out`.
    int pactl(const std::vector<std::string>& args, std::string* out = nullptr) const;
    // Loads a module and returns its index.
    std::optional<std::uint32_t> load_module(const std::string& name,
                                             const std::vector<std::string>& args) const;
    bool unload_module(std::uint32_t index) const;
    // Plays a sound file into a sink with paplay and waits for it to finish.
    bool play(const std::string& sink, const std::filesystem::path& file) const;

    // A WAV file of synthetic speech (espeak-ng) in `folder`.
    static std::optional<std::filesystem::path> speech_wav(const std::string& text,
                                                           const std::filesystem::path& folder);

    // Helper for script lines: a null sink with a description and optional bus / rate / channels.
    static std::string null_sink(const std::string& sink_name, const std::string& description,
                                 const std::string& bus = "", const std::string& spec = "");
    // A virtual source over a sink's monitor.
    static std::string virtual_source(const std::string& source_name, const std::string& master_sink,
                                      const std::string& description, const std::string& bus = "");

private:
    PulseDaemon() = default;
    pid_t pid_ = -1;
    std::filesystem::path dir_;
    std::string server_;
};

}  // namespace qv::test
