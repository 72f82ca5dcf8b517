/*
 * Holds the process-wide flag that lets one device open run at a time, and the texts for opens
 * that fail or run late. A GatePermit sets the flag when acquired and clears it once when
 * released.
 */
#include "audio/capture/stream_open.hpp"

#include <atomic>

namespace qv::audio::capture {

namespace {
std::atomic<bool> STREAM_OPEN_GATE{false};  // true while a permit is out
}

GatePermit GatePermit::try_acquire() {
    bool expected = false;
    // Test and set are one atomic step, so of two threads arriving together only one gets the
    // permit.
    if (STREAM_OPEN_GATE.compare_exchange_strong(expected, true)) return GatePermit(true);
    return GatePermit();
}

bool GatePermit::is_free() { return !STREAM_OPEN_GATE.load(); }

void GatePermit::release() {
    // A moved-from or empty permit must not clear the flag, which may by then belong to another
    // open.
    if (held_) {
        held_ = false;
        STREAM_OPEN_GATE.store(false);
    }
}

std::string open_timeout_message(const std::string& device, long long seconds) {
    return "Audio device '" + device + "' did not open within " + std::to_string(seconds) +
           platform::macos_or_linux(
               " seconds (macOS audio service not responding). Recording has not started. "
               "Restart your Mac if this persists.",
               " seconds (the sound server is not responding). Recording has not started. "
               "Restart the sound server or log out and back in if this persists.");
}

std::string open_failed_message(const std::string& device) {
    return "Opening audio device '" + device + "' failed unexpectedly";
}

void log_late_open() {
    qv::log::warn("app_lib::audio::stream", "Audio device opened after its deadline; closing it");
}

}  // namespace qv::audio::capture
