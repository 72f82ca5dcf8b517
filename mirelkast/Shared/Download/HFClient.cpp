/*
 * Builds authorised GETs, interprets their answers and, on top of both, lists a repository tree by
 * recursion. For each page listTree calls its Fetch, tests for a rate limit, rejects markup,
 * parses the body strictly and only then reads entries and looks for the next page. An exception
 * at any of these steps abandons the whole listing. The offline flag is read inside the closure
 * that fetch() returns, so fetchWithAuth or a Fetch supplied by a caller does not consult it.
 */
#include "Shared/Download/HFClient.hpp"

#include <curl/curl.h>
#include <locale.h>

#include <atomic>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>

#include "ModelRegistry.hpp"
#include "Shared/Download/DownloadTypes.hpp"
#include "Shared/Download/RetryPolicy.hpp"
#include "Shared/Download/TextUtils.hpp"

namespace mirelkast {

namespace {

std::atomic<bool> OFFLINE_MODE{false};

std::optional<std::string> environment(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

std::string asciiLower(std::string text) {
    for (auto& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// Used to keep the offline error short: only the path part of the address goes into the message.
// An address curl cannot parse comes back whole, so the caller still has something to show.
// CURLU_NON_SUPPORT_SCHEME lets curl split addresses whose scheme it cannot itself transfer.
std::string urlPath(const std::string& url) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), curl_url_cleanup);
    char* path = nullptr;
    if (!handle ||
        curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK ||
        curl_url_get(handle.get(), CURLUPART_PATH, &path, 0) != CURLUE_OK) {
        return url;
    }
    // curl allocated the path, so it is copied before curl_free releases it.
    std::string result = path;
    curl_free(path);
    return result;
}

// How many arrays and objects an answer may hold one inside the other; deeper ones are refused
// before anything walks them.
constexpr int MAX_JSON_DEPTH = 256;

// A JSON value from outside; an object that names one key twice is refused, as is nesting deeper
// than MAX_JSON_DEPTH.
nlohmann::json parseStrictJSON(const std::string& body) {
    // One set of seen keys per object still open, innermost last. {"a":{"a":1}} passes because the
    // inner object has its own set, while {"a":1,"a":2} throws at the second key. Arrays push
    // nothing, so they leave the enclosing object's set on top.
    std::vector<std::set<std::string>> keys;
    return nlohmann::json::parse(
        body, [&keys](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
            using Event = nlohmann::json::parse_event_t;
            // The outermost container is reported at depth 0, so the 256th level arrives as 255
            // and passes, and the 257th arrives as 256 and throws.
            if ((event == Event::object_start || event == Event::array_start) && depth >= MAX_JSON_DEPTH) {
                throw std::runtime_error("JSON nested deeper than " + std::to_string(MAX_JSON_DEPTH) + " levels");
            }
            if (event == Event::object_start) {
                keys.emplace_back();
            } else if (event == Event::object_end) {
                if (!keys.empty()) keys.pop_back();
            } else if (event == Event::key && !keys.empty()) {
                const auto& key = parsed.get_ref<const std::string&>();
                if (!keys.back().insert(key).second) {
                    throw std::runtime_error("JSON object repeats the key \"" + key + "\"");
                }
            }
            // Returning true keeps the parsed value; false would make the parser drop it from the
            // result.
            return true;
        });
}

}  // namespace

namespace HFClient {

bool offlineMode() { return OFFLINE_MODE.load(); }
void setOfflineMode(bool offline) { OFFLINE_MODE.store(offline); }

std::optional<std::string> huggingFaceToken() {
    for (const char* name : {"HF_TOKEN", "HUGGING_FACE_HUB_TOKEN", "HUGGINGFACEHUB_API_TOKEN"}) {
        if (auto value = environment(name)) return value;
    }
    return std::nullopt;
}

URLRequest authorizedRequest(const std::string& url, double timeoutInterval) {
    URLRequest request;
    request.url = url;
    request.timeoutInterval = timeoutInterval;
    if (auto token = huggingFaceToken()) request.setValue("Bearer " + *token, "Authorization");
    return request;
}

const URLSession& session() {
    static const URLSession shared = ModelRegistry::configuredSession();
    return shared;
}

std::pair<std::string, HTTPURLResponse> fetchWithAuth(const std::string& url) {
    return session().data(authorizedRequest(url, 1800));
}

// The context is a function so that its text is built only when the answer really is a 429 or 503.
void checkRateLimit(const HTTPURLResponse& response, const std::function<std::string()>& context) {
    const int status = response.statusCode;
    if (status != 429 && status != 503) return;
    throw DownloadError::rateLimited(
        status, "Rate limited while " + context() + " (HTTP " + std::to_string(status) + ")");
}

// The original DownloadError travels inside the hint, because withRetry judges and finally raises
// that inner error. A 429 with "Retry-After: 7" leaves here as a hint of 7 seconds; without a
// usable header the plain DownloadError is rethrown.
void checkRateLimitForRetry(const HTTPURLResponse& response, const std::function<std::string()>& context) {
    try {
        checkRateLimit(response, context);
    } catch (const DownloadError&) {
        if (const auto hint = retryAfter(response)) {
            throw RetryPolicy::RetryAfterHint(std::current_exception(), *hint);
        }
        throw;
    }
}

// Tries the value as a number first, then as a date. "1.5" gives 1.5 and "-3" gives 0, while
// "12abc" fits neither form and gives none. No upper limit is applied here; withRetry caps the
// wait.
std::optional<double> retryAfterValue(const std::string& value, std::chrono::system_clock::time_point now) {
    // strtod skips leading white space by itself, so such values are kept away from the number
    // branch.
    if (!value.empty() && !std::isspace(static_cast<unsigned char>(value[0]))) {
        // The fixed "C" locale keeps "." as the decimal point whatever locale the process has set.
        static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", nullptr);
        char* end = nullptr;
        const double number = strtod_l(value.c_str(), &end, cLocale);
        if (end == value.c_str() + value.size()) return std::isnan(number) || number < 0 ? 0.0 : number;
    }
    // The format ends before the zone, so strptime returns a pointer to it, and anything but
    // exactly GMT or UTC is refused. That lets timegm read the fields as UTC; mktime would shift
    // them by the local zone. A date 20 s after `now` gives 20, a past one 0.
    std::tm parts{};
    const char* rest = strptime(value.c_str(), "%a, %d %b %Y %H:%M:%S ", &parts);
    if (rest == nullptr) return std::nullopt;
    const std::string zone = rest;
    if (zone != "GMT" && zone != "UTC") return std::nullopt;
    const auto when = std::chrono::system_clock::from_time_t(timegm(&parts));
    const double seconds = std::chrono::duration<double>(when - now).count();
    return seconds < 0 ? 0.0 : seconds;
}

std::optional<double> retryAfter(const HTTPURLResponse& response, std::chrono::system_clock::time_point now) {
    const auto value = response.value("Retry-After");
    if (!value) return std::nullopt;
    return retryAfterValue(*value, now);
}

// Walks the entries from left to right: for <A>; rel="prev", <B>; rel="next" the first pass finds
// no match and moves past the comma, and the second returns B. The comma is searched for only
// after the closing '>', so commas inside a target do not split it.
std::optional<std::string> nextPageURL(const std::string& header) {
    size_t position = 0;
    for (;;) {
        const auto open = header.find('<', position);
        if (open == std::string::npos) return std::nullopt;
        const auto close = header.find('>', open + 1);
        if (close == std::string::npos) return std::nullopt;
        const std::string target = header.substr(open + 1, close - open - 1);
        const auto comma = header.find(',', close + 1);
        // Only the parameters are lower-cased; the target keeps its case because paths and cursors
        // may depend on it.
        const std::string parameters = asciiLower(
            header.substr(close + 1, comma == std::string::npos ? std::string::npos : comma - close - 1));
        const auto rel = parameters.find("rel=");
        if (rel != std::string::npos) {
            // Reduces the parameter to its bare value: from ` rel="next"; title=x` the steps leave
            // `"next"` and then `next`.
            std::string value = parameters.substr(rel + 4);
            value = value.substr(0, value.find(';'));
            const auto first = value.find_first_not_of(" \t\r\n");
            const auto last = value.find_last_not_of(" \t\r\n");
            value = first == std::string::npos ? "" : value.substr(first, last - first + 1);
            while (!value.empty() && value.front() == '"') value.erase(value.begin());
            while (!value.empty() && value.back() == '"') value.pop_back();
            // A rel value may hold several words, so "prev next" matches through its second piece.
            // Whole pieces are compared, which keeps "nextpage" from matching.
            size_t start = 0;
            while (start <= value.size()) {
                const auto space = value.find(' ', start);
                const std::string piece =
                    value.substr(start, space == std::string::npos ? std::string::npos : space - start);
                if (piece == "next") {
                    // The first "next" entry decides: if its target does not parse as an address,
                    // the result is none and later entries are not tried.
                    if (ModelRegistry::parsesAsURL(target)) return target;
                    return std::nullopt;
                }
                if (space == std::string::npos) break;
                start = space + 1;
            }
        }
        if (comma == std::string::npos) return std::nullopt;
        position = comma + 1;
    }
}

std::optional<std::string> nextPageURL(const HTTPURLResponse& response) {
    const auto link = response.value("Link");
    if (!link) return std::nullopt;
    return nextPageURL(*link);
}

bool looksLikeHTML(const std::string& body) {
    // The result is dereferenced unchecked, so decodeUTF8 has to yield a value when its second
    // argument is false. Sixteen characters are enough for the comparison, since the longest
    // prefix, "<!doctype html", has 14.
    const auto text = TextUtils::trimmed(*TextUtils::decodeUTF8(body.substr(0, 512), false));
    std::string head = asciiLower(TextUtils::encodeUTF8(text.substr(0, 16)));
    return head.rfind("<!doctype html", 0) == 0 || head.rfind("<html", 0) == 0 || head.rfind("<?xml", 0) == 0;
}

void validateJSONResponse(const std::string& body, const std::string& path) {
    const auto decoded = TextUtils::decodeUTF8(body.substr(0, 512), true);
    // With no decoded text, only the prefix test is left, and the error carries no excerpt. A body
    // that passes goes on to the JSON parser.
    if (!decoded) {
        if (looksLikeHTML(body)) throw DownloadError::htmlErrorResponse(path, "");
        return;
    }
    const auto text = TextUtils::trimmed(*decoded);
    // No JSON value starts with '<', so that one character is proof enough. An empty body passes
    // here and fails later in the parser.
    if ((!text.empty() && text.front() == U'<') || looksLikeHTML(body)) {
        throw DownloadError::htmlErrorResponse(path, TextUtils::encodeUTF8(text.substr(0, 100)));
    }
}

}  // namespace HFClient

namespace HFTreeLister {

const AppLogger& logger() {
    static const AppLogger instance("HFTreeLister");
    return instance;
}

// The closure holds the session by reference, so the session must outlive it. The offline flag is
// read on each call, so switching it during a listing stops the next request.
Fetch fetch(const URLSession& session) {
    return [&session](const std::string& url) {
        if (HFClient::offlineMode()) throw DownloadError::networkDisabled("listTree(" + urlPath(url) + ")");
        return session.data(HFClient::authorizedRequest(url, 1800));
    };
}

std::vector<RemoteFile> listTree(const std::string& repoRemotePath, const std::string& startingAt,
                                 const Include& include, const Fetch& fetch) {
    std::string url = ModelRegistry::apiModels(repoRemotePath,
                                               startingAt.empty() ? "tree/main" : "tree/main/" + startingAt);
    std::vector<RemoteFile> result;
    // Seeded with the first address so that a link back to page one is noticed too. With A linking
    // to B and B to A, the second insert of A fails and the loop ends after 2 pages.
    std::set<std::string> requested{url};
    for (int pages = 1;; ++pages) {
        const auto [body, response] = fetch(url);
        // Comes before the body checks, so a 429 that carries an HTML page is reported as a rate
        // limit and not as markup.
        HFClient::checkRateLimit(response, [&] {
            return startingAt.empty() ? std::string("listing files") : "listing files in " + startingAt;
        });
        HFClient::validateJSONResponse(body, startingAt);
        const nlohmann::json page = parseStrictJSON(body);
        if (!page.is_array()) throw DownloadError::invalidResponse();
        // A separate pass, so that a malformed page is refused before any of its directories costs
        // a request.
        for (const auto& entry : page) {
            if (!entry.is_object()) throw DownloadError::invalidResponse();
        }
        for (const auto& entry : page) {
            const auto path = entry.find("path");
            const auto type = entry.find("type");
            // Entries without a textual path and type are skipped, not treated as errors; so are
            // types other than "directory" and "file" below.
            if (path == entry.end() || type == entry.end() || !path->is_string() || !type->is_string())
                continue;
            const auto& p = path->get_ref<const std::string&>();
            const auto& t = type->get_ref<const std::string&>();
            if (t == "directory") {
                if (!include(p, true)) continue;
                // The nested call follows its own pages with its own set of requested addresses.
                // `p` points into `page`, which stays alive until this loop is done.
                auto nested = listTree(repoRemotePath, p, include, fetch);
                result.insert(result.end(), nested.begin(), nested.end());
            } else if (t == "file") {
                if (!include(p, false)) continue;
                int64_t size = -1;
                const auto s = entry.find("size");
                if (s != entry.end() && s->is_number_integer()) {
                    // The parser stores non-negative integers as unsigned, so the range is checked
                    // before the cast: 9223372036854775808 would turn negative, and the size stays
                    // -1 instead.
                    if (s->is_number_unsigned()) {
                        const auto u = s->get<uint64_t>();
                        if (u <= static_cast<uint64_t>(INT64_MAX)) size = static_cast<int64_t>(u);
                    } else {
                        size = s->get<int64_t>();
                    }
                }
                result.push_back({p, size});
            }
        }
        const auto next = HFClient::nextPageURL(response);
        if (!next) return result;
        // A repeated cursor is not an error: the files gathered so far are returned with a
        // warning, so the list may be incomplete.
        if (!requested.insert(*next).second) {
            logger().warning("Pagination cursor for " +
                             (startingAt.empty() ? std::string("repo root") : startingAt) + " repeats " +
                             *next + "; stopping after " + std::to_string(pages) + " page(s).");
            return result;
        }
        url = *next;
    }
}

}  // namespace HFTreeLister

}  // namespace mirelkast
