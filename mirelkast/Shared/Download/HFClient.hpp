#pragma once
// Requests to the model-hosting service: authorised GETs with the access token from the environment,
// the shared session, the checks of its answers (rate limits, HTML where JSON was expected,
// Retry-After, Link paging), and the recursive listing of a model repository.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Shared/AppLogger.hpp"
#include "Shared/Download/URLSession.hpp"

namespace mirelkast {

struct RemoteFile {
    std::string path;   // inside the repository, as listed
    int64_t size = -1;  // -1 when the listing gives none
    bool operator==(const RemoteFile&) const = default;
};

namespace HFClient {

// The process-wide offline switch; nothing in the helper sets it.
bool offlineMode();
void setOfflineMode(bool offline);

// HF_TOKEN, else HUGGING_FACE_HUB_TOKEN, else HUGGINGFACEHUB_API_TOKEN: the first present wins, even empty.
std::optional<std::string> huggingFaceToken();
// A GET with the given time-out and "Authorization: Bearer <token>" when a token is present.
URLRequest authorizedRequest(const std::string& url, double timeoutInterval = 1800);
// Created on first use with the proxies of that moment, kept for the process.
const URLSession& session();
std::pair<std::string, HTTPURLResponse> fetchWithAuth(const std::string& url);

// Throw DownloadError::rateLimited on 429 and 503 ("Rate limited while {context} (HTTP {status})");
// the retry form wraps it in a RetryAfterHint when the answer carries a usable Retry-After.
void checkRateLimit(const HTTPURLResponse& response, const std::function<std::string()>& context);
void checkRateLimitForRetry(const HTTPURLResponse& response, const std::function<std::string()>& context);

// Seconds to wait, never negative: a decimal number, or an HTTP date measured from `now`.
std::optional<double> retryAfter(const HTTPURLResponse& response, std::chrono::system_clock::time_point now =
                                                                      std::chrono::system_clock::now());
std::optional<double> retryAfterValue(const std::string& value, std::chrono::system_clock::time_point now);
// The target of the "Link" entry whose rel holds "next".
std::optional<std::string> nextPageURL(const HTTPURLResponse& response);
std::optional<std::string> nextPageURL(const std::string& linkHeader);
// The first 512 bytes begin, after white space, with "<!doctype html", "<html" or "<?xml" (any case).
bool looksLikeHTML(const std::string& body);
// Throws DownloadError::htmlErrorResponse for a body that is markup, not JSON.
void validateJSONResponse(const std::string& body, const std::string& path);

}  // namespace HFClient

namespace HFTreeLister {

const AppLogger& logger();

using Fetch = std::function<std::pair<std::string, HTTPURLResponse>(const std::string& url)>;
using Include = std::function<bool(const std::string& path, bool isDirectory)>;

// An authorised GET through `session`, refused in offline mode.
Fetch fetch(const URLSession& session);

// Every included file under `startingAt` (empty: the repository root), depth first in the service's
// order, following "Link" pages; a directory the filter refuses costs no request.
std::vector<RemoteFile> listTree(const std::string& repoRemotePath, const std::string& startingAt,
                                 const Include& include, const Fetch& fetch);

}  // namespace HFTreeLister

}  // namespace mirelkast
