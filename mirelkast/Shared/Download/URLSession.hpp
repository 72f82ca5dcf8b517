#pragma once
// The helper's HTTP transfers, on libcurl. A session carries its configuration (proxies, time-out
// override, back-off sleeper); each transfer runs on the calling thread and reports its response head
// and its body to a delegate as they arrive, so a body of any size streams through constant memory.
//
// Contract of a transfer:
// - Only http and https addresses are fetched. The proxies are only the configured ones: the
//   environment variables libcurl reads by itself are never consulted.
// - Redirects (301, 302, 303, 307, 308) are followed, at most 10: to https always, to http only from a
//   loopback http address to a loopback host. "Authorization" is dropped as soon as a redirect leaves
//   the first address's scheme, host and port.
// - The time-out is an idle limit: the transfer fails with URLError::timedOut once no byte has moved
//   for that long (connecting included).
// - A cancellation of the calling task (Cancellation.hpp) ends the transfer with URLError::cancelled.
// - Transport failures are URLError values; HTTP statuses are not errors.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Shared/Download/DownloadTypes.hpp"

namespace mirelkast {

using HeaderFields = std::vector<std::pair<std::string, std::string>>;

// The first value of a header field, compared without regard to case.
std::optional<std::string> headerValue(const HeaderFields& fields, const std::string& name);

struct URLRequest {
    std::string url;
    HeaderFields headers;
    double timeoutInterval = 60;

    void setValue(const std::string& value, const std::string& field);
    void removeValue(const std::string& field);
    std::optional<std::string> value(const std::string& field) const { return headerValue(headers, field); }
};

struct HTTPURLResponse {
    int statusCode = 0;
    std::string url;  // the address that answered (after redirects)
    HeaderFields headers;
    std::optional<std::string> value(const std::string& field) const { return headerValue(headers, field); }
    // From "Content-Length"; -1 when absent or unreadable.
    int64_t expectedContentLength() const;
};

struct ProxyEndpoint {
    std::string host;
    int port = 0;
    bool operator==(const ProxyEndpoint&) const = default;
};

// The proxies of a session, one per scheme of the requested address.
struct ProxySettings {
    std::optional<ProxyEndpoint> https;
    std::optional<ProxyEndpoint> http;
    bool empty() const { return !https && !http; }
    bool operator==(const ProxySettings&) const = default;
};

struct URLSessionConfiguration {
    ProxySettings connectionProxyDictionary;
    // Replaces every request's own time-out when set.
    std::optional<double> timeoutIntervalOverride;
    // The wait between download attempts; empty means the real, cancellable sleep.
    std::function<void(double)> backoffSleeper;
};

class URLSessionDataDelegate {
public:
    virtual ~URLSessionDataDelegate() = default;
    // The head of the final response; false cancels the transfer.
    virtual bool didReceiveResponse(const HTTPURLResponse& response) = 0;
    // A piece of the final response's body; false cancels the transfer.
    virtual bool didReceiveData(const char* bytes, size_t count) = 0;
};

// True for "localhost", 127.0.0.0/8 and ::1.
bool isLoopbackHost(const std::string& host);

struct URLParts {
    std::string scheme;  // lower case
    std::string host;    // lower case, without brackets
    int port = 0;        // the explicit port, else the scheme's default
};
// Parts of an absolute http or https address; none for anything else.
std::optional<URLParts> httpURLParts(const std::string& url);

class URLSession {
public:
    explicit URLSession(URLSessionConfiguration configuration);

    const URLSessionConfiguration& configuration() const { return configuration_; }

    // Runs one transfer; returns the final response head, or throws URLError.
    HTTPURLResponse perform(const URLRequest& request, URLSessionDataDelegate& delegate) const;
    // The whole body in memory (for small answers such as listing pages).
    std::pair<std::string, HTTPURLResponse> data(const URLRequest& request) const;

    // No new transfers start after this; running ones may end.
    void finishTasksAndInvalidate() { invalidated_ = true; }

private:
    URLSessionConfiguration configuration_;
    bool invalidated_ = false;
};

}  // namespace mirelkast
