#pragma once
// What the model-download layer shares: error values with a domain and a code (and the chain of
// underlying errors that cancellation checks walk), the download errors with their texts, the
// progress record and the reporter that maps listing, bytes and model loading onto one fraction.
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace mirelkast {

// An error value with a domain and a code, optionally caused by another error.
class DomainError : public std::runtime_error {
public:
    DomainError(std::string domain, int code, const std::string& description,
                std::exception_ptr underlying = nullptr)
        : std::runtime_error(description),
          domain(std::move(domain)),
          code(code),
          underlying(std::move(underlying)) {}
    std::string domain;
    int code;
    std::exception_ptr underlying;
};

inline const std::string NSURLErrorDomain = "NSURLErrorDomain";
inline const std::string NSCocoaErrorDomain = "NSCocoaErrorDomain";

// A transfer failure, with the codes the retry policy tells apart.
class URLError : public DomainError {
public:
    enum Code : int {
        unknown = -1,
        cancelled = -999,
        badURL = -1000,
        timedOut = -1001,
        unsupportedURL = -1002,
        cannotFindHost = -1003,
        cannotConnectToHost = -1004,
        networkConnectionLost = -1005,
        dnsLookupFailed = -1006,
        httpTooManyRedirects = -1007,
        resourceUnavailable = -1008,
        notConnectedToInternet = -1009,
        badServerResponse = -1011,
        secureConnectionFailed = -1200,
        serverCertificateUntrusted = -1202,
    };
    // `detail`, when given, follows the standard text in parentheses.
    explicit URLError(Code code, const std::string& detail = {});
    static std::string standardText(Code code);
};

// The calling task was cancelled (raised by cancellation points such as the back-off wait).
class CancellationError : public std::runtime_error {
public:
    CancellationError() : std::runtime_error("The operation was cancelled.") {}
};

// An error of the HTTP domain whose code is the status (the downloader's reason for a failed status).
DomainError httpStatusError(int status);

class DownloadError : public std::runtime_error {
public:
    enum class Kind {
        rateLimited,
        downloadFailed,
        modelNotFound,
        htmlErrorResponse,
        invalidArtifact,
        networkDisabled,
        modelMissing,
        invalidResponse,
        checksumMismatch,
    };

    static DownloadError rateLimited(int statusCode, const std::string& message);
    static DownloadError downloadFailed(const std::string& path, std::exception_ptr error);
    static DownloadError modelNotFound(const std::string& path);
    static DownloadError htmlErrorResponse(const std::string& path, const std::string& snippet);
    static DownloadError invalidArtifact(const std::string& path, const std::string& reason);
    static DownloadError networkDisabled(const std::string& operation);
    static DownloadError modelMissing(const std::string& repo, const std::vector<std::string>& missing);
    static DownloadError invalidResponse();
    // A complete file whose SHA-256 is not the pinned one (it has been deleted).
    static DownloadError checksumMismatch(const std::string& path, const std::string& expected,
                                          const std::string& found);

    Kind kind;
    int statusCode = 0;   // rateLimited
    std::string message;  // rateLimited
    std::string path;  // downloadFailed, modelNotFound, htmlErrorResponse, invalidArtifact, checksumMismatch
    std::exception_ptr underlying;     // downloadFailed
    std::string snippet;               // htmlErrorResponse
    std::string reason;                // invalidArtifact
    std::string operation;             // networkDisabled
    std::string repo;                  // modelMissing
    std::vector<std::string> missing;  // modelMissing
    std::string expectedSHA256;        // checksumMismatch
    std::string foundSHA256;           // checksumMismatch

    // The description of any error value (its what()); for a null pointer, empty.
    static std::string describe(const std::exception_ptr& error);

private:
    DownloadError(Kind kind, const std::string& description) : std::runtime_error(description), kind(kind) {}
};

struct DownloadPhase {
    enum class Kind { downloading, compiling, listing };
    Kind kind = Kind::listing;
    int64_t completedFiles = 0;  // downloading
    int64_t totalFiles = 0;      // downloading
    std::string modelName;       // compiling

    static DownloadPhase downloading(int64_t completed, int64_t total) {
        return {Kind::downloading, completed, total, {}};
    }
    static DownloadPhase compiling(std::string name) { return {Kind::compiling, 0, 0, std::move(name)}; }
    static DownloadPhase listing() { return {Kind::listing, 0, 0, {}}; }
    bool operator==(const DownloadPhase&) const = default;
};

struct DownloadProgress {
    double fractionCompleted = 0;
    DownloadPhase phase;
    bool operator==(const DownloadProgress&) const = default;
};

using ProgressHandler = std::function<void(const DownloadProgress&)>;
// (bytes written, expected total); called on the transfer's own thread.
using ByteProgress = std::function<void(int64_t, int64_t)>;

struct DownloadConfig {
    double timeout = 1800;
    static DownloadConfig defaultConfig() { return {}; }
};

// Maps the phases of one model fetch onto a single fraction: downloading covers 0 to the weight,
// loading the rest. Every operation calls the handler at most once, and nothing without a handler.
struct ProgressReporter {
    ProgressHandler handler;
    double downloadPhaseWeight = 0.5;

    void listing() const;
    void cachedModelsAvailable() const;
    void fileBoundary(int64_t completedBytes, int64_t totalBytes, int64_t completedFiles,
                      int64_t totalFiles) const;
    void liveBytes(int64_t completedBytes, int64_t totalBytes, int64_t fileIndex, int64_t totalFiles) const;
    // None without a handler.
    ByteProgress liveBytesCallback(int64_t baseBytes, int64_t totalBytes, int64_t fileIndex,
                                   int64_t totalFiles) const;
    void compiling(const std::string& name, int64_t index, int64_t count) const;
    void finished() const;

    static double downloadFraction(int64_t completedBytes, int64_t totalBytes, int64_t completedFiles,
                                   int64_t totalFiles);

private:
    void report(double fraction, DownloadPhase phase) const;
};

}  // namespace mirelkast
