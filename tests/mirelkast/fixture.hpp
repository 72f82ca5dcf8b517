#pragma once
// Shared fixtures of the helper's tests: pure tones standing for voices, the generated test models
// installed into this test process's model cache, and runs of the built helper program.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace mirelkast::test {

inline constexpr double TONE_A = 300.0;
inline constexpr double TONE_B = 700.0;
inline constexpr double TONE_C = 1300.0;

// `seconds` of a voice: a sine at `hz` (amplitude 0.5) at `rate` samples per second, silent for the
// last 40 ms of every 300 ms as speech pauses between syllables (a steady sound has no features once
// their mean over time is removed).
std::vector<float> tone(double hz, double seconds, int rate = 16000);
std::vector<float> silence(double seconds, int rate = 16000);
std::vector<float> concat(const std::vector<std::vector<float>>& parts);
std::string toBytes(const std::vector<float>& samples);

// The helper's model cache root of this test process ($XDG_DATA_HOME/Brenovaxis/Models).
std::filesystem::path modelsRoot();

// Every log message of this process while it lives, as "[LEVEL] [Category] message" lines.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    std::vector<std::string> lines() const;
    bool contains(const std::string& fragment) const;
    // The messages (without level and category) that start with `prefix`.
    std::vector<std::string> messagesStartingWith(const std::string& prefix) const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

// Copies the generated bundles into $XDG_DATA_HOME/Brenovaxis/Models/speaker-diarization; returns it.
std::filesystem::path installTestModels();

struct RunResult {
    int exitCode = -1;
    std::string out;
    std::string err;
    std::vector<std::string> lines() const;
};

// Runs the built helper with the arguments and `input` on its standard input.
// With `readerGone`, standard output is a pipe whose reader has already closed it.
RunResult runHelper(const std::vector<std::string>& arguments, const std::string& input,
                    const std::vector<std::string>& extraEnv = {}, bool readerGone = false);

}  // namespace mirelkast::test
