#pragma once
// Fetches one repository file into the model cache. Bytes stream into D.partial next to the
// destination D; a later attempt or run resumes it with "Range" guarded by "If-Range" and the
// validator kept in D.partial.etag (a strong ETag, else Last-Modified). A finished file must be
// non-empty, not HTML and of the listed size before it is moved to D. Transient failures are retried
// by RetryPolicy (4 attempts, waits from 1 s).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "Shared/AppLogger.hpp"
#include "Shared/Download/DownloadTypes.hpp"
#include "Shared/Download/HFClient.hpp"
#include "Shared/Download/URLSession.hpp"

namespace mirelkast::FileDownloader {

enum class Outcome { alreadyPresent, createdEmpty, downloaded };

const AppLogger& logger();

// What a file is fetched at and must hash to before it is moved into place.
struct Pin {
    std::string revision = "main";
    std::optional<std::string> sha256;  // lower-case hex; none: not checked
};

// With `recoveringBlockedPaths`, plain files blocking D's folder are replaced by folders, but only
// those inside `blockedPathsRoot` (when given). With a pinned SHA-256, a complete file that hashes
// otherwise is deleted and DownloadError::checksumMismatch raised, without another attempt.
Outcome ensure(const RemoteFile& file, const std::string& from, const std::filesystem::path& at,
               bool recoveringBlockedPaths, const std::optional<URLSessionConfiguration>& configuration,
               const ByteProgress& onBytes,
               const std::optional<std::filesystem::path>& blockedPathsRoot = std::nullopt,
               const Pin& pin = {});

// The lower-case hex SHA-256 of a file's bytes; throws a filesystem error when it cannot be read.
std::string sha256Of(const std::filesystem::path& file);

// The retried download loop; returns the completed, validated partial file.
std::filesystem::path download(const URLRequest& request, const std::string& path, int64_t expectedSize,
                               const std::optional<std::filesystem::path>& partialFileURL,
                               const ByteProgress& onProgress, int maxAttempts = 4, double minBackoff = 1,
                               const std::optional<URLSessionConfiguration>& configuration = std::nullopt);

using ResponseHandler = std::function<void(const HTTPURLResponse&)>;
// One transfer into `to`: a 2xx answer opens the file (206 appends after `resumeOffset`, any other
// 2xx truncates it), other statuses leave it alone. Returns the final response.
HTTPURLResponse streamDownload(const URLRequest& request, const std::filesystem::path& to,
                               int64_t resumeOffset,
                               const std::optional<URLSessionConfiguration>& configuration,
                               const ByteProgress& onProgress, const ResponseHandler& onResponse);

// Throws DownloadError::invalidArtifact unless the file is non-empty, not HTML, and of `expectedSize`
// bytes when that is at least 1.
void validateDownloadedArtifact(const std::filesystem::path& at,
                                const std::optional<HTTPURLResponse>& response, const std::string& path,
                                int64_t expectedSize);

// The address path of a repository file: every byte outside the URL-path set percent-encoded.
std::string percentEncodePath(const std::string& path);

}  // namespace mirelkast::FileDownloader
