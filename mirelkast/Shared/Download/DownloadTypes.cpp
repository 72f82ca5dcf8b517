/*
 * Builds the error values of the download layer and turns transfer counts into progress fractions.
 * Each DownloadError factory composes the what() text first and then fills in the fields that
 * belong to its kind, so a handler can branch on the kind and read the details without parsing the
 * text. The progress methods scale their counts, bytes or files below the weight and compiling
 * steps above it, and pass the result through report, which does nothing without a handler. The
 * reporter keeps no record of earlier calls, so a rising fraction depends on the order and the
 * counts its caller supplies.
 */
#include "Shared/Download/DownloadTypes.hpp"

#include <algorithm>

#include "Shared/BuildOS.hpp"

namespace mirelkast {

// The first wording is the one macOS gives these failures; on Linux the transfer runs on libcurl,
// whose own message follows in parentheses where there is one.
std::string URLError::standardText(Code code) {
    switch (code) {
        case cancelled:
            return "cancelled";
        case badURL:
            return "bad URL";
        case timedOut:
            return "The request timed out.";
        case unsupportedURL:
            return "unsupported URL";
        case cannotFindHost:
            return macosOrLinux("A server with the specified hostname could not be found.",
                                "The server's host name could not be resolved.");
        case cannotConnectToHost:
            return "Could not connect to the server.";
        case networkConnectionLost:
            return "The network connection was lost.";
        case dnsLookupFailed:
            return "The DNS lookup failed.";
        case httpTooManyRedirects:
            return "too many HTTP redirects";
        case resourceUnavailable:
            return "The requested resource is unavailable.";
        case notConnectedToInternet:
            return macosOrLinux("The Internet connection appears to be offline.",
                                "This computer has no network connection.");
        case badServerResponse:
            return "The server returned a bad response.";
        case secureConnectionFailed:
            return macosOrLinux(
                "An SSL error has occurred and a secure connection to the server cannot be made.",
                "The TLS connection to the server could not be made.");
        case serverCertificateUntrusted:
            return macosOrLinux("The certificate for this server is invalid.",
                                "The server's TLS certificate could not be verified.");
        case unknown:
            break;
    }
    // Reached through unknown and also for an integer cast to Code that matches no case, so there
    // is a text for those too.
    return macosOrLinux("An unknown error occurred.", "The transfer failed.");
}

// standardText is static, so it can be called here before the base class is constructed. For
// timedOut with the detail "x" the text becomes "The request timed out. (x)".
URLError::URLError(Code code, const std::string& detail)
    : DomainError(NSURLErrorDomain, code,
                  detail.empty() ? standardText(code) : standardText(code) + " (" + detail + ")") {}

DomainError httpStatusError(int status) {
    const std::string code = std::to_string(status);
    return DomainError("HTTP", status,
                       macosOrLinux("The operation couldn\u2019t be completed. (HTTP error " + code + ".)",
                                    "The server answered with HTTP status " + code + "."));
}

DownloadError DownloadError::rateLimited(int statusCode, const std::string& message) {
    DownloadError e(Kind::rateLimited, "Hugging Face rate limit encountered: " + message);
    e.statusCode = statusCode;
    e.message = message;
    return e;
}

DownloadError DownloadError::downloadFailed(const std::string& path, std::exception_ptr error) {
    // The text has to be composed before the pointer is moved into the error below; describe would
    // return an empty string for a moved-from pointer.
    DownloadError e(Kind::downloadFailed, "Failed to download " + path + ": " + describe(error));
    e.path = path;
    e.underlying = std::move(error);
    return e;
}

DownloadError DownloadError::modelNotFound(const std::string& path) {
    DownloadError e(Kind::modelNotFound, "Model file not found: " + path);
    e.path = path;
    return e;
}

DownloadError DownloadError::htmlErrorResponse(const std::string& path, const std::string& snippet) {
    DownloadError e(Kind::htmlErrorResponse, "HuggingFace returned HTML instead of JSON for " + path +
                                                 " (rate limit or server issue): " + snippet);
    e.path = path;
    e.snippet = snippet;
    return e;
}

DownloadError DownloadError::invalidArtifact(const std::string& path, const std::string& reason) {
    DownloadError e(Kind::invalidArtifact, "Downloaded artifact for " + path + " is invalid (" + reason +
                                               "); refusing to cache it.");
    e.path = path;
    e.reason = reason;
    return e;
}

DownloadError DownloadError::networkDisabled(const std::string& operation) {
    DownloadError e(Kind::networkDisabled, "Brenovaxis offline mode: " + operation + " blocked");
    e.operation = operation;
    return e;
}

DownloadError DownloadError::modelMissing(const std::string& repo, const std::vector<std::string>& missing) {
    std::string joined;
    // The separator goes before each name but the first: "a" and "b" become "a, b", and an empty
    // list leaves the text after the colon blank.
    for (const auto& name : missing) joined += (joined.empty() ? "" : ", ") + name;
    DownloadError e(Kind::modelMissing,
                    "Brenovaxis offline mode: required models missing for " + repo + ": " + joined);
    e.repo = repo;
    e.missing = missing;
    return e;
}

DownloadError DownloadError::invalidResponse() {
    return DownloadError(Kind::invalidResponse, "Received an invalid response from Hugging Face.");
}

DownloadError DownloadError::checksumMismatch(const std::string& path, const std::string& expected,
                                              const std::string& found) {
    DownloadError e(Kind::checksumMismatch, "Downloaded file " + path + " has SHA-256 " + found +
                                                " instead of the pinned " + expected + "; deleted it.");
    e.path = path;
    e.expectedSHA256 = expected;
    e.foundSHA256 = found;
    return e;
}

// An exception_ptr gives no direct access to the object it holds, so the error is rethrown and
// caught here to read its text. Types not derived from std::exception get a fixed text, and
// nothing escapes to the caller as the original error.
std::string DownloadError::describe(const std::exception_ptr& error) {
    if (!error) return {};
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

void ProgressReporter::report(double fraction, DownloadPhase phase) const {
    if (handler) handler(DownloadProgress{fraction, std::move(phase)});
}

void ProgressReporter::listing() const { report(0, DownloadPhase::listing()); }

// Jumps straight to the end of the download share, 0.5 with the default weight, and reports 0 of 0
// files because nothing had to be fetched.
void ProgressReporter::cachedModelsAvailable() const {
    report(downloadPhaseWeight, DownloadPhase::downloading(0, 0));
}

double ProgressReporter::downloadFraction(int64_t completedBytes, int64_t totalBytes, int64_t completedFiles,
                                          int64_t totalFiles) {
    // No files to fetch counts as finished. The test comes first because it also protects the
    // division by totalFiles below.
    if (totalFiles < 1) return 1;
    // Bytes are the finer measure and win when their total is known; otherwise files are counted,
    // so 3 of 4 files with a byte total of 0 gives 0.75. The cap below holds the result at 1 when
    // more bytes arrive than were announced.
    const double f = totalBytes >= 1 ? static_cast<double>(completedBytes) / static_cast<double>(totalBytes)
                                     : static_cast<double>(completedFiles) / static_cast<double>(totalFiles);
    return std::min(f, 1.0);
}

void ProgressReporter::fileBoundary(int64_t completedBytes, int64_t totalBytes, int64_t completedFiles,
                                    int64_t totalFiles) const {
    // With the default weight, 30 of 120 bytes is a download fraction of 0.25 and is reported as
    // 0.125.
    report(downloadPhaseWeight * downloadFraction(completedBytes, totalBytes, completedFiles, totalFiles),
           DownloadPhase::downloading(completedFiles, totalFiles));
}

void ProgressReporter::liveBytes(int64_t completedBytes, int64_t totalBytes, int64_t fileIndex,
                                 int64_t totalFiles) const {
    // Without a byte total there is nothing to measure within a file, so progress then moves only
    // at file boundaries, which can fall back on file counts.
    if (totalBytes < 1) return;
    const double f =
        totalFiles < 1 ? 1.0
                       : std::min(static_cast<double>(completedBytes) / static_cast<double>(totalBytes), 1.0);
    report(downloadPhaseWeight * f, DownloadPhase::downloading(fileIndex, totalFiles));
}

ByteProgress ProgressReporter::liveBytesCallback(int64_t baseBytes, int64_t totalBytes, int64_t fileIndex,
                                                 int64_t totalFiles) const {
    // An empty function lets the transfer skip the call, as it tests the callback before using it.
    if (!handler) return {};
    // The lambda holds a copy, handler included, so it stays valid after this reporter is gone.
    const ProgressReporter self = *this;
    return [self, baseBytes, totalBytes, fileIndex, totalFiles](int64_t written, int64_t) {
        // The callback's second argument, the expected size of the single file, is ignored in
        // favour of the total for all files. With 100 bytes from earlier files and 40 written of
        // this one, 140 is reported against that total.
        self.liveBytes(baseBytes + written, totalBytes, fileIndex, totalFiles);
    };
}

void ProgressReporter::compiling(const std::string& name, int64_t index, int64_t count) const {
    if (count < 1) return;
    // Index 1 of 4 at weight 0.5 gives 0.5 + 0.5 * 1 / 4 = 0.625; an index equal to the count
    // reaches 1.
    report(downloadPhaseWeight +
               (1 - downloadPhaseWeight) * static_cast<double>(index) / static_cast<double>(count),
           DownloadPhase::compiling(name));
}

// The end is marked by fraction 1 together with a compiling phase whose model name is empty.
void ProgressReporter::finished() const { report(1, DownloadPhase::compiling("")); }

}  // namespace mirelkast
