/*
 * Runs HTTP transfers on libcurl, one blocking transfer per hop. URLSession::perform follows
 * redirects in its own loop: each turn builds a fresh Hop and hands it to curl, whose callbacks
 * onHeader, onBody and onProgress fill it and pass the final head and body to the delegate. A
 * callback stops curl by its return value and leaves the cause in a flag of the Hop, from which
 * perform and transportError choose the URLError. The easy handle, the request headers and the
 * current address carry over from hop to hop. URLSession::data is perform with a delegate that
 * keeps the body.
 */
#include "Shared/Download/URLSession.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <memory>
#include <mutex>

#include "Shared/Download/Cancellation.hpp"

namespace mirelkast {

namespace {

// The unsigned char parameter matters: std::tolower is undefined for the negative values a plain
// char can hold.
std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::string trimSpaces(const std::string& text) {
    const auto begin = text.find_first_not_of(" \t");
    if (begin == std::string::npos) return {};
    const auto end = text.find_last_not_of(" \t");
    return text.substr(begin, end - begin + 1);
}

// call_once makes threads that arrive together wait until the single set-up is done.
void globalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool isRedirectStatus(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The state of one request-response exchange (one hop of a transfer).
struct Hop {
    // The delegate is held by reference and curl holds the address of the Hop, so both must stay
    // alive until curl_easy_perform returns.
    Hop(URLSessionDataDelegate& delegate, std::string url, double idleLimit)
        : delegate(delegate), url(std::move(url)), idleLimit(idleLimit) {}
    URLSessionDataDelegate& delegate;
    std::string url;
    double idleLimit;
    int status = 0;
    HeaderFields headers;
    bool headComplete = false;
    bool redirect = false;
    bool delegateCancelled = false;
    bool idleExpired = false;
    bool taskCancelled = false;
    HTTPURLResponse response;
    // No real count is -1, so the first onProgress call counts as activity and starts the idle
    // clock.
    curl_off_t lastDown = -1;
    curl_off_t lastUp = -1;
    std::chrono::steady_clock::time_point lastActivity = std::chrono::steady_clock::now();

    void touch() { lastActivity = std::chrono::steady_clock::now(); }
};

// curl hands over one complete header line per call. A result other than length makes the transfer
// fail with CURLE_WRITE_ERROR.
size_t onHeader(char* buffer, size_t size, size_t count, void* userdata) {
    auto& hop = *static_cast<Hop*>(userdata);
    const size_t length = size * count;
    hop.touch();
    std::string line(buffer, length);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    // A status line starts a new head, such as the final one after an interim 100, so the fields
    // gathered so far are dropped. From "HTTP/1.1 404 Not Found" atoi reads 404 and stops at the
    // space.
    if (line.rfind("HTTP/", 0) == 0) {
        const auto space = line.find(' ');
        hop.status = space == std::string::npos ? 0 : std::atoi(line.c_str() + space + 1);
        hop.headers.clear();
        hop.headComplete = false;
        hop.redirect = false;
        return length;
    }
    if (line.empty()) {
        if (hop.status >= 100 && hop.status < 200) return length;  // an interim answer
        hop.headComplete = true;
        // A redirect status without Location cannot be followed, so it goes to the delegate as the
        // final response.
        if (isRedirectStatus(hop.status) && headerValue(hop.headers, "Location")) {
            hop.redirect = true;
            return length;
        }
        hop.response = HTTPURLResponse{hop.status, hop.url, hop.headers};
        if (!hop.delegate.didReceiveResponse(hop.response)) {
            hop.delegateCancelled = true;
            return 0;
        }
        return length;
    }
    const auto colon = line.find(':');
    // Skips lines without a field name and folded continuation lines, which begin with a space or
    // tab. Repeated fields are kept in order of arrival.
    if (colon != std::string::npos && colon > 0 && line[0] != ' ' && line[0] != '\t') {
        hop.headers.emplace_back(line.substr(0, colon), trimSpaces(line.substr(colon + 1)));
    }
    return length;
}

size_t onBody(char* buffer, size_t size, size_t count, void* userdata) {
    auto& hop = *static_cast<Hop*>(userdata);
    const size_t length = size * count;
    hop.touch();
    // The body of a redirect is swallowed; returning length lets curl finish the hop normally.
    if (hop.redirect || !hop.headComplete) return length;
    if (!hop.delegate.didReceiveData(buffer, length)) {
        hop.delegateCancelled = true;
        return 0;
    }
    return length;
}

// curl also calls this while no data moves, which is what lets a stalled or cancelled transfer
// end. A nonzero result makes curl fail with CURLE_ABORTED_BY_CALLBACK.
int onProgress(void* userdata, curl_off_t, curl_off_t downloaded, curl_off_t, curl_off_t uploaded) {
    auto& hop = *static_cast<Hop*>(userdata);
    if (Task::isCancelled()) {
        hop.taskCancelled = true;
        return 1;
    }
    const auto now = std::chrono::steady_clock::now();
    // Unchanged counters leave lastActivity alone, so with a limit of 60 a hop that stands still
    // for more than 60 seconds is ended.
    if (downloaded != hop.lastDown || uploaded != hop.lastUp) {
        hop.lastDown = downloaded;
        hop.lastUp = uploaded;
        hop.lastActivity = std::max(hop.lastActivity, now);
    } else if (std::chrono::duration<double>(now - hop.lastActivity).count() > hop.idleLimit) {
        hop.idleExpired = true;
        return 1;
    }
    return 0;
}

URLError transportError(CURLcode code, const Hop& hop, const char* detailBuffer) {
    // curl may leave the buffer empty; the general text for the code is used then.
    const std::string detail = detailBuffer[0] != '\0' ? detailBuffer : curl_easy_strerror(code);
    switch (code) {
        // The code alone does not tell which test in onProgress stopped the transfer, so
        // idleExpired separates a time-out from a cancelled task.
        case CURLE_ABORTED_BY_CALLBACK:
            if (hop.idleExpired) return URLError(URLError::timedOut);
            return URLError(URLError::cancelled);
        case CURLE_WRITE_ERROR:
            if (hop.delegateCancelled) return URLError(URLError::cancelled);
            return URLError(URLError::unknown, detail);
        case CURLE_OPERATION_TIMEDOUT:
            return URLError(URLError::timedOut);
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            return URLError(URLError::cannotFindHost, detail);
        case CURLE_COULDNT_CONNECT:
            return URLError(URLError::cannotConnectToHost, detail);
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        // The body ended short of its announced length, which counts as a lost connection.
        case CURLE_PARTIAL_FILE:
            return URLError(URLError::networkConnectionLost, detail);
        case CURLE_SSL_CONNECT_ERROR:
            return URLError(URLError::secureConnectionFailed, detail);
        case CURLE_PEER_FAILED_VERIFICATION:
            return URLError(URLError::serverCertificateUntrusted, detail);
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_URL_MALFORMAT:
            return URLError(URLError::unsupportedURL, detail);
        default:
            return URLError(URLError::unknown, detail);
    }
}

// Resolves a Location value against the address that sent it.
std::optional<std::string> resolveLocation(const std::string& base, const std::string& location) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), curl_url_cleanup);
    if (!handle || curl_url_set(handle.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK)
        return std::nullopt;
    // Setting a relative reference on a handle that already holds an address resolves it: with the
    // base path /a/b, the value c gives /a/c.
    if (curl_url_set(handle.get(), CURLUPART_URL, location.c_str(), 0) != CURLUE_OK) return std::nullopt;
    char* text = nullptr;
    if (curl_url_get(handle.get(), CURLUPART_URL, &text, 0) != CURLUE_OK) return std::nullopt;
    std::string result = text;
    // The text was allocated by libcurl, so it is copied and then released with curl_free.
    curl_free(text);
    return result;
}

std::string proxyAddress(const std::optional<ProxyEndpoint>& proxy) {
    if (!proxy) return "";
    // An IPv6 host needs brackets to keep its colons apart from the port: ::1 with port 8080 ends
    // up as [::1]:8080. The host must be stored without brackets, or it gets a second pair.
    const bool v6 = proxy->host.find(':') != std::string::npos;
    return "http://" + (v6 ? "[" + proxy->host + "]" : proxy->host) + ":" + std::to_string(proxy->port);
}

// Collects a whole body.
class BodyCollector : public URLSessionDataDelegate {
public:
    // Accepts any status, so data also returns the body of an error answer.
    bool didReceiveResponse(const HTTPURLResponse&) override { return true; }
    bool didReceiveData(const char* bytes, size_t count) override {
        body.append(bytes, count);
        return true;
    }
    std::string body;
};

}  // namespace

std::optional<std::string> headerValue(const HeaderFields& fields, const std::string& name) {
    const std::string wanted = lower(name);
    for (const auto& [field, value] : fields) {
        if (lower(field) == wanted) return value;
    }
    return std::nullopt;
}

void URLRequest::setValue(const std::string& value, const std::string& field) {
    // Removes every entry of that name, in any case, so that exactly one remains, at the end of
    // the list.
    removeValue(field);
    headers.emplace_back(field, value);
}

void URLRequest::removeValue(const std::string& field) {
    const std::string wanted = lower(field);
    std::erase_if(headers, [&](const auto& entry) { return lower(entry.first) == wanted; });
}

int64_t HTTPURLResponse::expectedContentLength() const {
    const auto value = this->value("Content-Length");
    if (!value || value->empty()) return -1;
    int64_t n = 0;
    for (char c : *value) {
        // The bound leaves room for one more digit: n may be up to 922337203685477579, and ten
        // times that plus 9 still fits in int64_t. A sign or a list such as "5, 5" also gives -1.
        if (c < '0' || c > '9' || n > (INT64_MAX - 9) / 10) return -1;
        n = n * 10 + (c - '0');
    }
    return n;
}

bool isLoopbackHost(const std::string& host) {
    const std::string h = lower(host);
    if (h == "localhost" || h == "::1" || h == "[::1]") return true;
    if (h.rfind("127.", 0) != 0) return false;
    int dots = 0;
    for (char c : h) {
        if (c == '.') {
            ++dots;
        } else if (c < '0' || c > '9') {
            return false;
        }
    }
    return dots == 3;
}

std::optional<URLParts> httpURLParts(const std::string& url) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), curl_url_cleanup);
    if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
        return std::nullopt;
    auto part = [&](CURLUPart which, unsigned flags) -> std::optional<std::string> {
        char* text = nullptr;
        if (curl_url_get(handle.get(), which, &text, flags) != CURLUE_OK) return std::nullopt;
        std::string result = text;
        curl_free(text);
        return result;
    };
    URLParts parts;
    const auto scheme = part(CURLUPART_SCHEME, 0);
    const auto host = part(CURLUPART_HOST, 0);
    // Fills in the scheme's default port when none is written, 443 for https, so that perform sees
    // the same origin with or without an explicit :443.
    const auto port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
    if (!scheme || !host || !port) return std::nullopt;
    parts.scheme = lower(*scheme);
    if (parts.scheme != "http" && parts.scheme != "https") return std::nullopt;
    parts.host = lower(*host);
    if (parts.host.size() > 2 && parts.host.front() == '[' && parts.host.back() == ']') {
        parts.host = parts.host.substr(1, parts.host.size() - 2);
    }
    parts.port = std::atoi(port->c_str());
    return parts;
}

URLSession::URLSession(URLSessionConfiguration configuration) : configuration_(std::move(configuration)) {}

HTTPURLResponse URLSession::perform(const URLRequest& request, URLSessionDataDelegate& delegate) const {
    if (invalidated_) throw URLError(URLError::cancelled, "the session was invalidated");
    if (Task::isCancelled()) throw URLError(URLError::cancelled);
    // Must come before curl_easy_init, which would otherwise run the global set-up itself, outside
    // call_once.
    globalInit();
    const auto first = httpURLParts(request.url);
    if (!first) throw URLError(URLError::unsupportedURL, request.url);
    const double idleLimit = configuration_.timeoutIntervalOverride.value_or(request.timeoutInterval);

    // One handle serves all hops, so a connection to the same server can be reused.
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), curl_easy_cleanup);
    if (!easy) throw URLError(URLError::unknown, "cannot start a transfer");
    std::string url = request.url;
    // This copy lives outside the loop: once Authorization is erased it stays gone, even if a
    // later redirect leads back to the first origin.
    HeaderFields headers = request.headers;
    for (int redirects = 0;; ++redirects) {
        const auto parts = httpURLParts(url);
        if (!parts) throw URLError(URLError::unsupportedURL, url);
        // The token travels only over https or to this machine, and only to the first address's origin.
        const bool sameOrigin =
            parts->scheme == first->scheme && parts->host == first->host && parts->port == first->port;
        // The first hop is tested too: a request to plain http on a remote host loses the field
        // before anything is sent.
        if (!sameOrigin || (parts->scheme != "https" && !isLoopbackHost(parts->host))) {
            std::erase_if(headers, [](const auto& h) { return lower(h.first) == "authorization"; });
        }

        // curl does not copy this list, so it must live until curl_easy_perform is done.
        std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> list(nullptr, curl_slist_free_all);
        for (const auto& [field, value] : headers) {
            // "Name;" sends a header with an empty value; "Name:" would remove it.
            const std::string line = value.empty() ? field + ";" : field + ": " + value;
            curl_slist* appended = curl_slist_append(list.get(), line.c_str());
            if (appended == nullptr) throw URLError(URLError::unknown, "out of memory");
            // The append usually returns the same head again. Without release, reset would free
            // the list that was just extended.
            list.release();
            list.reset(appended);
        }

        Hop hop(delegate, url, idleLimit);
        char detail[CURL_ERROR_SIZE] = {0};
        CURL* h = easy.get();
        // Clears the previous hop's options, including the pointers to its Hop, but keeps open
        // connections. The options therefore have to be set again after it.
        curl_easy_reset(h);
        curl_easy_setopt(h, CURLOPT_URL, url.c_str());
        curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
        // Sends dot segments such as /../ as written instead of collapsing them.
        curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
        // The loop follows redirects itself, because the Authorization field, the proxy and the
        // plain http rule are decided anew for each hop.
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
        // Keeps curl from using signals for time-outs, which is unsuitable in a program with
        // several threads.
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get());
        const std::string proxy =
            proxyAddress(parts->scheme == "https" ? configuration_.connectionProxyDictionary.https
                                                  : configuration_.connectionProxyDictionary.http);
        curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
        curl_easy_setopt(h, CURLOPT_NOPROXY, "");
        // Without this the proxy's own answer to CONNECT would reach onHeader, and its 200 and
        // empty line would pass for the final head.
        curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
        // curl reads 0 as its built-in default, so the value is kept at 1 ms or more; 60 seconds
        // become 60000.
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::max(idleLimit, 0.001) * 1000));
        curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 256L * 1024);  // fewer, larger writes for big files
        curl_easy_setopt(h, CURLOPT_ERRORBUFFER, detail);
        curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
        curl_easy_setopt(h, CURLOPT_HEADERDATA, &hop);
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &hop);
        // Progress calls are off by default, and onProgress is where the idle limit and a task's
        // cancellation are noticed during a transfer.
        curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
        curl_easy_setopt(h, CURLOPT_XFERINFODATA, &hop);
        const CURLcode rc = curl_easy_perform(h);
        if (hop.delegateCancelled) throw URLError(URLError::cancelled);
        if (rc != CURLE_OK) throw transportError(rc, hop, detail);
        // Without a complete final head, hop.response still holds status 0 and must not be
        // returned.
        if (!hop.headComplete) throw URLError(URLError::badServerResponse);
        if (!hop.redirect) return hop.response;

        // The counter holds the redirects already followed: the tenth is met at 9 and followed,
        // the eleventh is met at 10 and throws.
        if (redirects >= 10) throw URLError(URLError::httpTooManyRedirects);
        // The value can be dereferenced because onHeader sets redirect only after it has found
        // Location.
        const auto target = resolveLocation(url, *headerValue(hop.headers, "Location"));
        const auto next = target ? httpURLParts(*target) : std::nullopt;
        if (!next)
            throw URLError(URLError::unsupportedURL, "redirect to an address that is not http or https");
        // The first address decides, not the previous hop: a transfer begun on https never moves
        // to plain http, even on loopback.
        const bool loopbackHttp =
            first->scheme == "http" && isLoopbackHost(first->host) && isLoopbackHost(next->host);
        if (next->scheme != "https" && !loopbackHttp) {
            throw URLError(URLError::unsupportedURL, "redirect to plain http refused");
        }
        url = *target;
    }
}

// When perform throws, the part of the body gathered so far is lost with the collector.
std::pair<std::string, HTTPURLResponse> URLSession::data(const URLRequest& request) const {
    BodyCollector collector;
    HTTPURLResponse response = perform(request, collector);
    return {std::move(collector.body), std::move(response)};
}

}  // namespace mirelkast
