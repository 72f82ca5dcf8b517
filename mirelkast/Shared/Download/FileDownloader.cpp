/*
 * Fetches a remote file over HTTP, resuming partial transfers and checking the result before it
 * gets its final name. ensure handles files that exist or are declared empty, and otherwise calls
 * download, which runs its attempts under the retry policy. Each attempt streams through the
 * delegate into a partial file, while a sidecar beside it stores the server's validator (ETag or
 * Last-Modified). The two files belong together: leftover bytes are continued only when the
 * sidecar can prove to the server which version they came from. After the content checks, and the
 * checksum if one is pinned, a rename moves the partial file into place.
 */
#include "Shared/Download/FileDownloader.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <memory>
#include <random>

#include "ModelRegistry.hpp"
#include "Shared/Download/RetryPolicy.hpp"
#include "Shared/Download/TextUtils.hpp"
#include "Shared/ModelCache.hpp"

namespace mirelkast::FileDownloader {

namespace fs = std::filesystem;

namespace {

// The extension is appended, not substituted: "a.bin" becomes "a.bin.partial", so files that
// differ only in their extension keep separate partial files.
fs::path withExtension(const fs::path& file, const std::string& extension) {
    return fs::path(file.string() + "." + extension);
}

// A file that is missing or cannot be examined counts as 0 bytes, so download treats it like an
// empty one, with nothing to resume.
int64_t fileSize(const fs::path& file) {
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0) return 0;
    return static_cast<int64_t>(info.st_size);
}

fs::path resumeValidatorURL(const fs::path& partial) { return withExtension(partial, "etag"); }

// Works without throwing, so it can run inside error handling without replacing the error being
// reported. A file that is already gone is no error.
void clearPartialDownload(const fs::path& partial) {
    std::error_code ec;
    fs::remove(partial, ec);
    fs::remove(resumeValidatorURL(partial), ec);
}

std::optional<std::string> resumeValidator(const HTTPURLResponse& response) {
    // An ETag starting with "W/" is weak and HTTP does not allow it in If-Range, so Last-Modified
    // is used in its place.
    if (auto etag = response.value("ETag"); etag && etag->rfind("W/", 0) != 0) return etag;
    return response.value("Last-Modified");
}

std::optional<std::string> readSidecar(const fs::path& sidecar) {
    std::ifstream in(sidecar, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Unreadable or undecodable content is reported like a missing sidecar, which makes the caller
    // start over.
    if (in.bad() || !TextUtils::decodeUTF8(text, true)) return std::nullopt;
    return text;
}

void writeSidecar(const fs::path& sidecar, const std::string& validator) {
    // The text is written under a temporary name and renamed, so a reader finds either the old
    // validator or the new one and not a half-written file.
    const fs::path temporary = withExtension(sidecar, "tmp");
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << validator;
        if (!out) return;
    }
    std::error_code ec;
    fs::permissions(temporary, fs::perms::owner_read | fs::perms::owner_write, ec);
    fs::rename(temporary, sidecar, ec);
    if (ec) fs::remove(temporary, ec);
}

std::string trimmedText(const std::string& text) {
    return TextUtils::encodeUTF8(TextUtils::trimmed(*TextUtils::decodeUTF8(text, false)));
}

// Returns the error as a pointer because the delegate stores its failures and signals them by
// returning false; streamDownload rethrows them later.
std::exception_ptr fileError(const std::string& what, const fs::path& path, int error) {
    return std::make_exception_ptr(
        fs::filesystem_error(what, path, std::error_code(error, std::generic_category())));
}

std::optional<int64_t> decimal(const std::string& text) {
    // Up to 18 digits fit in an int64_t, so the loop needs no overflow check. The "*" that stands
    // for an unknown total in Content-Range fails the digit test and gives no value.
    if (text.empty() || text.size() > 18) return std::nullopt;
    int64_t n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + (c - '0');
    }
    return n;
}

// Writes the body of a 2xx answer into the partial file.
class StreamingDownloadDelegate : public URLSessionDataDelegate {
public:
    StreamingDownloadDelegate(fs::path destination, int64_t resumeOffset, const ByteProgress& onProgress,
                              const ResponseHandler& onResponse)
        : destination_(std::move(destination)),
          resumeOffset_(resumeOffset),
          onProgress_(onProgress),
          onResponse_(onResponse) {}
    ~StreamingDownloadDelegate() override { close(); }

    bool didReceiveResponse(const HTTPURLResponse& response) override {
        // Runs before any body byte is stored, so the validator can already be on disk if the
        // transfer breaks off midway.
        if (onResponse_) onResponse_(response);
        const int status = response.statusCode;
        // Leaving before the open keeps the partial file untouched by an error answer, so its
        // bytes can still be resumed later.
        if (status < 200 || status > 299) return true;  // the body is read and dropped
        fd_ = ::open(destination_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (fd_ < 0) {
            writeError_ = fileError("cannot open the partial file", destination_, errno);
            return false;
        }
        int64_t base = 0;
        // A 206 brings only the requested rest, which goes after the existing bytes. Any other 2xx
        // brings the file from its start, so the old content is cut off first.
        if (status == 206) {
            if (::lseek(fd_, 0, SEEK_END) < 0) {
                writeError_ = fileError("cannot seek in the partial file", destination_, errno);
                return false;
            }
            base = resumeOffset_;
        } else if (::ftruncate(fd_, 0) != 0) {
            writeError_ = fileError("cannot truncate the partial file", destination_, errno);
            return false;
        }
        // The total after the slash in Content-Range is preferred: "bytes 100-999/1000" gives
        // 1000. Otherwise the body length is added to the resumed bytes, 900 + 100 = 1000, and -1
        // remains when neither is known.
        expectedTotal_ = -1;
        const auto range = response.value("Content-Range");
        const auto slash = range ? range->rfind('/') : std::string::npos;
        if (const auto total =
                slash == std::string::npos ? std::nullopt : decimal(range->substr(slash + 1))) {
            expectedTotal_ = *total;
        } else if (const int64_t length = response.expectedContentLength(); length >= 0) {
            expectedTotal_ = length + base;
        }
        // Counting starts at the resumed bytes, so progress is measured against the whole file and
        // not just this answer.
        bytesWritten_ = base;
        return true;
    }

    bool didReceiveData(const char* bytes, size_t count) override {
        // With no open file the body belongs to an answer outside 2xx and is discarded, while
        // returning true lets the transfer finish so its status can be judged.
        if (fd_ < 0 || writeError_) return true;
        size_t left = count;
        // write may take fewer bytes than offered or be interrupted by a signal, so the loop runs
        // until the whole block is stored.
        while (left > 0) {
            const ssize_t n = ::write(fd_, bytes, left);
            if (n < 0) {
                if (errno == EINTR) continue;
                writeError_ = fileError("cannot write the partial file", destination_, errno);
                return false;
            }
            bytes += n;
            left -= static_cast<size_t>(n);
        }
        bytesWritten_ += static_cast<int64_t>(count);
        if (onProgress_) onProgress_(bytesWritten_, expectedTotal_);
        return true;
    }

    // Resetting the descriptor makes a second call harmless: streamDownload closes explicitly and
    // the destructor closes again.
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    const std::exception_ptr& writeError() const { return writeError_; }

private:
    fs::path destination_;
    int64_t resumeOffset_;
    // Both callbacks are held by reference and must outlive the delegate; streamDownload keeps it
    // as a local for the duration of the call.
    const ByteProgress& onProgress_;
    const ResponseHandler& onResponse_;
    int fd_ = -1;
    int64_t bytesWritten_ = 0;
    int64_t expectedTotal_ = -1;
    std::exception_ptr writeError_;
};

std::string randomUUID() {
    std::random_device device;
    std::uniform_int_distribution<int> nibble(0, 15);
    static const char* digits = "0123456789ABCDEF";
    std::string text;
    for (int i = 0; i < 32; ++i) {
        if (i == 8 || i == 12 || i == 16 || i == 20) text.push_back('-');
        int v = nibble(device);
        // Digit 12 is the version, fixed at 4, and digit 16 carries the variant bits, which limits
        // it to 8, 9, A or B: a random 6 becomes 8 | 2 = 10, written as A.
        if (i == 12) v = 4;
        if (i == 16) v = 8 | (v & 3);
        text.push_back(digits[v]);
    }
    return text;
}

}  // namespace

const AppLogger& logger() { return ModelCache::logger(); }

// Encodes byte by byte, so a space becomes %20 and a two-byte UTF-8 character becomes two escapes.
// Slashes stay as path separators. The percent sign is itself escaped, so the input must not be
// encoded already.
std::string percentEncodePath(const std::string& path) {
    static const std::string allowed = "-._~!$&'()*+,;=:@/";
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : path) {
        // The range test keeps bytes of multi-byte characters out even where the locale's isalnum
        // would accept them.
        if (std::isalnum(c) != 0 && c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (allowed.find(static_cast<char>(c)) != std::string::npos) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

// Throws invalidArtifact at the first failed check and leaves the file alone; deleting it is up to
// the caller. The response is absent when a leftover file is checked without a request, and an
// expected size below 1 turns the size check off.
void validateDownloadedArtifact(const fs::path& at, const std::optional<HTTPURLResponse>& response,
                                const std::string& path, int64_t expectedSize) {
    if (response) {
        if (auto type = response->value("Content-Type")) {
            std::string lowered = *type;
            for (auto& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (lowered.find("text/html") != std::string::npos) {
                throw DownloadError::invalidArtifact(path, "server returned Content-Type: " + lowered);
            }
        }
    }
    struct stat info {};
    if (::stat(at.c_str(), &info) != 0 || info.st_size == 0) {
        throw DownloadError::invalidArtifact(path, "empty file");
    }
    const int fd = ::open(at.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        // The beginning is enough to recognise an HTML page sent with a success status, so a large
        // file is not read in full.
        std::string head(512, '\0');
        const ssize_t n = ::read(fd, head.data(), head.size());
        ::close(fd);
        head.resize(n > 0 ? static_cast<size_t>(n) : 0);
        if (HFClient::looksLikeHTML(head)) {
            throw DownloadError::invalidArtifact(path, "response body begins with HTML markup");
        }
    }
    const int64_t size = static_cast<int64_t>(info.st_size);
    if (expectedSize >= 1 && size != expectedSize) {
        throw DownloadError::invalidArtifact(path, "size mismatch (expected " + std::to_string(expectedSize) +
                                                       " bytes, got " + std::to_string(size) + ")");
    }
}

HTTPURLResponse streamDownload(const URLRequest& request, const fs::path& to, int64_t resumeOffset,
                               const std::optional<URLSessionConfiguration>& configuration,
                               const ByteProgress& onProgress, const ResponseHandler& onResponse) {
    StreamingDownloadDelegate delegate(to, resumeOffset, onProgress, onResponse);
    URLSession session(configuration.value_or(HFClient::session().configuration()));
    HTTPURLResponse response;
    try {
        response = session.perform(request, delegate);
    } catch (...) {
        delegate.close();
        session.finishTasksAndInvalidate();
        // A write failure recorded by the delegate takes precedence over whatever perform threw,
        // because it names the file and the system error behind the stop.
        if (delegate.writeError()) std::rethrow_exception(delegate.writeError());
        throw;
    }
    delegate.close();
    session.finishTasksAndInvalidate();
    if (delegate.writeError()) std::rethrow_exception(delegate.writeError());
    return response;
}

fs::path download(const URLRequest& request, const std::string& path, int64_t expectedSize,
                  const std::optional<fs::path>& partialFileURL, const ByteProgress& onProgress,
                  int maxAttempts, double minBackoff,
                  const std::optional<URLSessionConfiguration>& configuration) {
    // The name is chosen once, outside the attempts, so they share one partial file. A random name
    // cannot be found again by a later call, so resuming across calls needs partialFileURL.
    const fs::path partial = partialFileURL.value_or(fs::temp_directory_path() / (randomUUID() + ".partial"));
    const fs::path sidecar = resumeValidatorURL(partial);

    const ResponseHandler keepValidator = [&sidecar](const HTTPURLResponse& response) {
        const int status = response.statusCode;
        // A 206 continues the version the sidecar already describes, and an answer outside 2xx
        // says nothing about the stored bytes, so both leave it alone.
        if (status == 206 || status < 200 || status > 299) return;
        if (const auto validator = resumeValidator(response)) {
            writeSidecar(sidecar, *validator);
        } else {
            std::error_code ec;
            // A full answer without a validator replaces the old content, so the old sidecar would
            // vouch for bytes it does not describe.
            fs::remove(sidecar, ec);
        }
    };

    auto attempt = [&](int n) -> fs::path {
        if (HFClient::offlineMode()) throw DownloadError::networkDisabled("download(" + path + ")");
        // Each attempt works on a copy, so the range headers of one do not carry over into the
        // next.
        URLRequest req = request;
        const int64_t existing = fileSize(partial);
        int64_t offset = 0;
        const auto stored = readSidecar(sidecar);
        if (!stored) {
            // Without a validator nothing ties these bytes to the version the server has now, and
            // appending could mix two versions.
            if (existing > 0) clearPartialDownload(partial);
        } else {
            const std::string validator = trimmedText(*stored);
            if (existing <= 0) {
                // nothing to resume; the sidecar stays
            } else if (validator.empty()) {
                clearPartialDownload(partial);
            } else if (expectedSize < 1 || existing < expectedSize) {
                // With 700 of 1000 bytes present this asks for "bytes=700-". If-Range makes the
                // server send the whole file with status 200 when the validator no longer matches,
                // and the delegate then truncates.
                req.setValue("bytes=" + std::to_string(existing) + "-", "Range");
                req.setValue(validator, "If-Range");
                logger().info("Resuming " + path + " from byte " + std::to_string(existing) + " (attempt " +
                              std::to_string(n) + ")");
                offset = existing;
            } else {
                try {
                    // The leftover is at least as long as expected, so it may be complete and is
                    // checked without a request. 1000 of 1000 bytes can be returned as is; 1200
                    // fails the size check, is cleared, and the attempt goes on from byte 0.
                    validateDownloadedArtifact(partial, std::nullopt, path, expectedSize);
                    std::error_code ec;
                    fs::remove(sidecar, ec);
                    return partial;
                } catch (const DownloadError&) {
                    clearPartialDownload(partial);
                }
            }
        }

        const HTTPURLResponse response =
            streamDownload(req, partial, offset, configuration, onProgress, keepValidator);
        const int status = response.statusCode;
        HFClient::checkRateLimitForRetry(response, [&] { return "downloading " + path; });
        if (status == 416) {
            // The stored length does not suit the server's file, so it is dropped; keeping it
            // would repeat the same refused range.
            clearPartialDownload(partial);
            throw DownloadError::invalidArtifact(path, "server rejected resume range (416)");
        }
        if (status < 200 || status > 299) {
            // Partial file and sidecar are kept here, so another attempt can continue from them.
            throw DownloadError::downloadFailed(path, std::make_exception_ptr(httpStatusError(status)));
        }
        try {
            validateDownloadedArtifact(partial, response, path, expectedSize);
        } catch (const DownloadError&) {
            clearPartialDownload(partial);
            throw;
        }
        std::error_code ec;
        // The finished file needs no validator any more. It still has its partial name, and moving
        // it is left to the caller.
        fs::remove(sidecar, ec);
        return partial;
    };

    const RetryPolicy::Sleeper sleeper = configuration && configuration->backoffSleeper
                                             ? RetryPolicy::Sleeper(configuration->backoffSleeper)
                                             : RetryPolicy::Sleeper(RetryPolicy::defaultSleeper);
    return RetryPolicy::withRetry(path, maxAttempts, minBackoff, logger(), attempt, sleeper);
}

// Reads in blocks of 64 KiB so that memory use does not grow with the file, and returns 64
// lower-case hex digits.
std::string sha256Of(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw fs::filesystem_error("cannot read the file", file,
                                   std::error_code(errno, std::generic_category()));
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr);
    std::vector<char> buffer(1 << 16);
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // errno is saved first because close may overwrite it.
            const int error = errno;
            ::close(fd);
            throw fs::filesystem_error("cannot read the file", file,
                                       std::error_code(error, std::generic_category()));
        }
        if (n == 0) break;
        EVP_DigestUpdate(context.get(), buffer.data(), static_cast<size_t>(n));
    }
    ::close(fd);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context.get(), digest, &length);
    static const char* hex = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        text.push_back(hex[digest[i] >> 4]);
        text.push_back(hex[digest[i] & 15]);
    }
    return text;
}

Outcome ensure(const RemoteFile& file, const std::string& from, const fs::path& at,
               bool recoveringBlockedPaths, const std::optional<URLSessionConfiguration>& configuration,
               const ByteProgress& onBytes, const std::optional<fs::path>& blockedPathsRoot, const Pin& pin) {
    std::error_code ec;
    // symlink_status does not follow links, so even a link with a missing target counts as
    // present. Presence is all that is tested; size and pin are not compared.
    if (fs::exists(fs::symlink_status(at, ec))) return Outcome::alreadyPresent;
    if (recoveringBlockedPaths) {
        ModelCache::createDirectoryRobustly(at.parent_path(), blockedPathsRoot);
    } else {
        fs::create_directories(at.parent_path());
    }
    // A file declared empty is created directly, since validateDownloadedArtifact rejects empty
    // files.
    if (file.size == 0) {
        std::ofstream created(at, std::ios::binary | std::ios::trunc);
        if (!created)
            throw fs::filesystem_error("cannot create the file", at,
                                       std::make_error_code(std::errc::io_error));
        return Outcome::createdEmpty;
    }
    const std::string url = ModelRegistry::resolveModel(from, percentEncodePath(file.path), pin.revision);
    const URLRequest request = HFClient::authorizedRequest(url, 1800);
    // The partial file lies beside the target under a predictable name, so a later call can resume
    // it and the final rename stays within one directory.
    const fs::path partial = withExtension(at, "partial");
    const fs::path done = download(request, file.path, file.size, partial, onBytes, 4, 1, configuration);
    if (pin.sha256) {
        // The same bytes would come again: a wrong file is refused at once, not fetched anew.
        const std::string found = sha256Of(done);
        // The comparison is exact, so the pin has to be written in lower-case hex as sha256Of
        // returns it.
        if (found != *pin.sha256) {
            clearPartialDownload(done);
            throw DownloadError::checksumMismatch(from + "/" + file.path, *pin.sha256, found);
        }
    }
    fs::remove(at, ec);
    // The removal above ignores its error, but this rename throws, so a failed move is not
    // reported as downloaded.
    fs::rename(done, at);
    return Outcome::downloaded;
}

}  // namespace mirelkast::FileDownloader
