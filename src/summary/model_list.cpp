/*
 * Fetches a provider's model listing over HTTP, with helpers for the key and the clock.
 * fetch_listing follows redirects itself, one transfer per hop, so that each target is compared
 * with the URL just asked before anything is sent there. One deadline covers all hops and the
 * body. A failure is logged as a warning and gives an empty result.
 */
#include "summary/model_list.hpp"

#include <curl/curl.h>

#include <memory>

#include "util/http.hpp"

namespace qv::summary {

namespace {

using Clock = std::chrono::steady_clock;

constexpr long MAX_REDIRECTS = 10;

// Other 3xx statuses, such as 304, are not followed and end as a failed status.
bool is_redirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// `reference` resolved against `base`, as a browser resolves a Location header.
std::optional<std::string> resolve(const std::string& base, const std::string& reference) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), &curl_url_cleanup);
    if (!url || curl_url_set(url.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK) return std::nullopt;
    // Setting a URL on a handle that already holds one makes libcurl resolve a relative reference:
    // /b/models against a base with path /a/list replaces the whole path.
    if (curl_url_set(url.get(), CURLUPART_URL, reference.c_str(), 0) != CURLUE_OK) return std::nullopt;
    char* out = nullptr;
    if (curl_url_get(url.get(), CURLUPART_URL, &out, 0) != CURLUE_OK) return std::nullopt;
    std::string text(out);
    curl_free(out);
    return text;
}

std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// Scheme and host match without regard to ASCII case. A URL that does not parse matches nothing,
// not even itself.
bool same_origin(const std::string& a, const std::string& b) {
    auto ua = http::parse_url(a);
    auto ub = http::parse_url(b);
    return ua && ub && lower(ua->scheme) == lower(ub->scheme) && lower(ua->host) == lower(ub->host) &&
           ua->port_or_default() == ub->port_or_default();
}

}  // namespace

SteadyClock steady_clock_now() {
    return [] { return Clock::now(); };
}

// An absent key and one of only blanks both count as none. The trimmed text is a view, so it is
// copied before returning.
std::optional<std::string> usable_key(const std::optional<std::string>& api_key) {
    if (!api_key) return std::nullopt;
    const std::string_view trimmed = unicode::trim_unicode(*api_key);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

std::optional<std::string> fetch_listing(const ListRequest& request, std::chrono::milliseconds limit) {
    auto send_failed = [&](std::string_view why) {
        log::warn(MODEL_LIST_LOG_TARGET, "Failed to fetch {} models: {}. Using fallback.", request.provider,
                  why);
        return std::nullopt;
    };
    http::ClientOptions options;
    options.redirects = http::Redirects::None;  // followed below, within the origin only
    auto client = http::Client::create(options);
    if (!client) return send_failed(client.error());

    const auto deadline = Clock::now() + limit;
    auto remaining = [&] {
        // Each hop gets what is left of the limit, not a fresh one. The 1 ms floor keeps the
        // timeout positive once the deadline has passed.
        return std::max(std::chrono::milliseconds(1),
                        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
    };
    std::string url = request.url;
    for (long redirects = 0;; ++redirects) {
        http::Request r;
        r.url = url;
        r.headers = request.headers;
        r.timeout = remaining();
        http::Transfer transfer(**client, std::move(r));
        auto head = transfer.wait_head();
        if (!head) return send_failed(head.error().detail);
        if (is_redirect(head->status)) {
            // A redirect without a Location falls through to the status check and fails there.
            if (auto location = head->header("Location")) {
                auto next = resolve(url, *location);
                // The request's headers go out again on the next hop, so they must stay within the
                // origin they were meant for.
                if (!next || !same_origin(url, *next))
                    return send_failed("redirect to another origin refused");
                // Ten redirects are followed; the eleventh arrives with `redirects` at 10 and
                // fails.
                if (redirects == MAX_REDIRECTS) return send_failed("too many redirects");
                url = std::move(*next);
                continue;
            }
        }
        if (head->status < 200 || head->status > 299) {
            log::warn(MODEL_LIST_LOG_TARGET, "{} API returned status {}. Using fallback models.",
                      request.provider, http::status_line(static_cast<int>(head->status)));
            return std::nullopt;
        }
        auto body = transfer.read_body();
        if (!body) {
            log::warn(MODEL_LIST_LOG_TARGET, "Failed to parse {} response: {}. Using fallback.",
                      request.provider, body.error().detail);
            return std::nullopt;
        }
        return std::move(*body);
    }
}

}  // namespace qv::summary
