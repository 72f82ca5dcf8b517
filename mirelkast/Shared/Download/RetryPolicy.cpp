/*
 * Supplies the decisions and texts that the withRetry template in the header relies on: whether a
 * failure deserves another attempt, how the wait is announced and how it is slept. Errors arrive
 * as exception_ptr, so both classifiers rethrow them to recover the type. isRetryable looks at
 * most one level below a DownloadError, while isCancellation follows the whole chain of underlying
 * errors.
 */
#include "Shared/Download/RetryPolicy.hpp"

#include <set>

#include "Shared/Download/Cancellation.hpp"

namespace mirelkast::RetryPolicy {

const AppLogger& defaultLogger() {
    static const AppLogger instance("RetryPolicy");
    return instance;
}

// withRetry calls the sleeper outside its try block, so an exception raised here ends the retries
// at once.
void defaultSleeper(double seconds) { Task::sleep(seconds); }

// With a back-off of 1 s and a hint of 7 s the text says "7.0s (server Retry-After)"; with 4 s and
// 2 s it says "4.0s" and names no server.
std::string retryMessage(int attempt, const std::string& label, const std::string& error, double delay,
                         bool serverHint) {
    char delayText[32];
    std::snprintf(delayText, sizeof delayText, "%.1f", delay);
    return "Download attempt " + std::to_string(attempt) + " for " + label + " failed: " + error +
           ". Retrying in " + delayText + "s" + (serverHint ? " (server Retry-After)" : "") + ".";
}

bool isRetryable(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const DownloadError& e) {
        switch (e.kind) {
            case DownloadError::Kind::rateLimited:
            case DownloadError::Kind::invalidArtifact:
                return true;
            case DownloadError::Kind::downloadFailed:
                try {
                    // `underlying` must not be null here. An HTTP 503 inside is retried and a 404
                    // is not; nor is a wrapped URL error, because its domain is not "HTTP".
                    std::rethrow_exception(e.underlying);
                } catch (const DomainError& http) {
                    return http.domain == "HTTP" && http.code >= 500 && http.code <= 599;
                } catch (...) {
                    return false;
                }
            default:
                return false;
        }
    } catch (const DomainError& e) {
        if (e.domain != NSURLErrorDomain) return false;
        switch (e.code) {
            case URLError::timedOut:
            case URLError::cannotConnectToHost:
            case URLError::cannotFindHost:
            case URLError::networkConnectionLost:
            case URLError::notConnectedToInternet:
            case URLError::dnsLookupFailed:
            case URLError::secureConnectionFailed:
            case URLError::resourceUnavailable:
                return true;
            default:
                return false;
        }
    } catch (...) {
        return false;
    }
}

bool isCancellation(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const CancellationError&) {
        return true;
    } catch (...) {
    }
    // Remembers the address of each error seen, so a chain that loops back on itself ends with
    // false instead of running for ever.
    std::set<const void*> visited;
    std::exception_ptr current = error;
    while (current) {
        try {
            std::rethrow_exception(current);
        } catch (const DomainError& e) {
            if (!visited.insert(&e).second) return false;
            if ((e.domain == NSURLErrorDomain && e.code == URLError::cancelled) ||
                (e.domain == NSCocoaErrorDomain && e.code == 3072)) {
                return true;
            }
            // Steps one level down; an error with nothing underneath makes `current` null and ends
            // the loop.
            current = e.underlying;
        } catch (...) {
            return false;
        }
    }
    return false;
}

}  // namespace mirelkast::RetryPolicy
