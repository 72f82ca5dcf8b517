#pragma once
// Exponential back-off around a failing operation, honouring a server's Retry-After hint up to 30 s,
// and the rules that tell a failure worth another attempt and a cancellation from the rest.
//
//   auto file = RetryPolicy::withRetry("a/b.bin", 4, 1.0, logger, [&](int attempt) { return fetch(); });
//
// Waits with the defaults are 1 s, 2 s and 4 s; the last error (never a RetryAfterHint) is raised.
#include <cstdio>
#include <exception>
#include <functional>
#include <stdexcept>
#include <string>

#include "Shared/AppLogger.hpp"
#include "Shared/Download/DownloadTypes.hpp"

namespace mirelkast {

namespace RetryPolicy {

inline constexpr double maxHonoredRetryAfter = 30;

const AppLogger& defaultLogger();

// Carries a server's wait hint from an attempt to withRetry, which never lets it escape.
class RetryAfterHint : public std::runtime_error {
public:
    RetryAfterHint(std::exception_ptr underlying, double retryAfter)
        : std::runtime_error(DownloadError::describe(underlying)),
          underlying(std::move(underlying)),
          retryAfter(retryAfter) {}
    std::exception_ptr underlying;
    double retryAfter;
};

// Sleeps between attempts; the default gives way to the task's cancellation.
using Sleeper = std::function<void(double seconds)>;
void defaultSleeper(double seconds);

bool isRetryable(const std::exception_ptr& error);
bool isCancellation(const std::exception_ptr& error);

// The warning that announces a retry, e.g. "Download attempt 1 for x failed: … Retrying in 1.0s."
std::string retryMessage(int attempt, const std::string& label, const std::string& error, double delay,
                         bool serverHint);

template <class Operation>
auto withRetry(const std::string& label, int maxAttempts, double minBackoff, const AppLogger& logger,
               Operation&& operation, const Sleeper& sleeper = defaultSleeper) -> decltype(operation(1)) {
    if (maxAttempts < 1) maxAttempts = 1;
    for (int attempt = 1;; ++attempt) {
        std::exception_ptr error;
        double hint = 0;
        try {
            return operation(attempt);
        } catch (const RetryAfterHint& h) {
            error = h.underlying;
            hint = h.retryAfter;
        } catch (...) {
            error = std::current_exception();
        }
        if (attempt == maxAttempts || !isRetryable(error)) std::rethrow_exception(error);
        double backoff = minBackoff;
        for (int i = 1; i < attempt; ++i) backoff *= 2;
        const double honored = hint < maxHonoredRetryAfter ? hint : maxHonoredRetryAfter;
        const double delay = backoff > honored ? backoff : honored;
        logger.warning(
            retryMessage(attempt, label, DownloadError::describe(error), delay, backoff < honored));
        sleeper(delay);
    }
}

}  // namespace RetryPolicy

}  // namespace mirelkast
