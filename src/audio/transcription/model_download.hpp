#pragma once
// What the Parakeet and Whisper model downloads share with their callers: the failure of a download
// (with its cancelled kind) and the outcome of a cancel request.
#include <string>

namespace qv::audio::transcription {

inline constexpr const char* DOWNLOAD_CANCELLED_TEXT = "Download cancelled by user";

// A download failure; `cancelled` marks the DownloadCancelled kind (its message is the text above,
// its debug form "DownloadCancelled"). Callers tell a cancellation by the flag, never by the text.
struct DownloadError {
    std::string message;
    bool cancelled = false;
    static DownloadError cancel() { return {DOWNLOAD_CANCELLED_TEXT, true}; }
};

// The answer of a cancel-download command: the download has stopped and cleaned up (or none ran),
// or its clean-up was still running when the wait ended.
enum class CancelDownloadOutcome { Cancelled, Pending };
inline const char* to_string(CancelDownloadOutcome o) {
    return o == CancelDownloadOutcome::Cancelled ? "cancelled" : "pending";
}

}  // namespace qv::audio::transcription
