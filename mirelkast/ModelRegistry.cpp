/*
 * Builds the addresses for model and dataset requests and the proxy configuration for the sessions
 * that carry them. Each address starts from baseURL, which looks the base up anew on every call,
 * so a changed override or variable shows in the next address. Proxies take a separate path:
 * parseProxyURL turns an environment value into a host and port or drops it with a warning, and
 * the result goes into a session configuration. The override is shared by the whole process,
 * behind a mutex.
 */
#include "ModelRegistry.hpp"

#include <curl/curl.h>

#include <cctype>
#include <cstdlib>
#include <memory>
#include <mutex>

namespace mirelkast::ModelRegistry {

namespace {

std::mutex BASE_MUTEX;                       // guards CUSTOM_BASE_URL
std::optional<std::string> CUSTOM_BASE_URL;  // guarded by BASE_MUTEX

// A variable that is present but empty gives an empty string rather than nullopt, and baseURL
// depends on that difference.
std::optional<std::string> environment(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

std::string checkedURL(const std::string& text) {
    if (!parsesAsURL(text)) throw Error(text);
    return text;
}

bool isURLCharacter(unsigned char c) {
    if (std::isalnum(c)) return true;
    static const std::string allowed = "-._~:/?#[]@!$&'()*+,;=%";
    return allowed.find(static_cast<char>(c)) != std::string::npos;
}

}  // namespace

const AppLogger& logger() {
    static const AppLogger instance("ModelRegistry");
    return instance;
}

std::string baseURL() {
    {
        std::lock_guard lock(BASE_MUTEX);
        if (CUSTOM_BASE_URL) return *CUSTOM_BASE_URL;
    }
    if (auto value = environment("REGISTRY_URL")) return *value;
    if (auto value = environment("MODEL_REGISTRY_URL")) return *value;
    // An empty value counts as unset here. Trailing slashes go because the builders add their own,
    // so a value ending in "//" loses both; the size check leaves a lone "/" standing.
    if (auto value = environment("HF_ENDPOINT"); value && !value->empty()) {
        while (value->size() > 1 && value->back() == '/') value->pop_back();
        return *value;
    }
    return "https://huggingface.co";
}

void setBaseURL(const std::string& url) {
    std::lock_guard lock(BASE_MUTEX);
    CUSTOM_BASE_URL = url;
}

std::string apiModels(const std::string& repo, const std::string& path) {
    return checkedURL(baseURL() + "/api/models/" + repo + "/" + path);
}

std::string apiDatasets(const std::string& repo, const std::string& path) {
    return checkedURL(baseURL() + "/api/datasets/" + repo + "/" + path);
}

std::string resolveModel(const std::string& repo, const std::string& path, const std::string& revision) {
    return checkedURL(baseURL() + "/" + repo + "/resolve/" + revision + "/" + path);
}

std::string resolveDataset(const std::string& repo, const std::string& path) {
    return checkedURL(baseURL() + "/datasets/" + repo + "/resolve/main/" + path);
}

std::string resolveDatasetBase(const std::string& repo) {
    return baseURL() + "/datasets/" + repo + "/resolve/main";
}

bool parsesAsURL(const std::string& text) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), curl_url_cleanup);
    if (handle &&
        curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
        return true;
    }
    // Reached by relative references, which libcurl refuses for want of a scheme, and when no
    // handle could be made. "/api/models/a/b" passes, a relative text with a space fails, and an
    // empty text passes because the loop finds nothing to reject.
    for (unsigned char c : text) {
        if (!isURLCharacter(c)) return false;
    }
    return true;
}

std::string maskCredentials(const std::string& value) {
    const auto schemeEnd = value.find("://");
    const size_t start = schemeEnd == std::string::npos ? 0 : schemeEnd + 3;
    size_t end = value.find_first_of("/?#", start);
    if (end == std::string::npos) end = value.size();
    const auto at = value.rfind('@', end == 0 ? 0 : end - 1);
    if (at == std::string::npos || at < start || at >= end) return value;
    const std::string userinfo = value.substr(start, at - start);
    const std::string masked = userinfo.find(':') == std::string::npos ? "***" : "***:***";
    return value.substr(0, start) + masked + value.substr(at);
}

std::optional<ProxyEndpoint> parseProxyURL(const std::string& value, const std::string& type) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), curl_url_cleanup);
    std::optional<ProxyEndpoint> endpoint;
    if (handle &&
        curl_url_set(handle.get(), CURLUPART_URL, value.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
        char* host = nullptr;
        char* port = nullptr;
        // Without flags libcurl reports an error for a port the text does not spell out, so a
        // value relying on its scheme's default port is turned down.
        if (curl_url_get(handle.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK &&
            curl_url_get(handle.get(), CURLUPART_PORT, &port, 0) == CURLUE_OK && host[0] != '\0') {
            std::string h = host;
            // libcurl returns an IPv6 host in brackets; "[::1]" is stored as "::1".
            if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
            endpoint = ProxyEndpoint{h, std::atoi(port)};
        }
        // Both pointers start null because the second lookup is skipped when the first fails, and
        // curl_free accepts null.
        curl_free(host);
        curl_free(port);
    }
    if (!endpoint) {
        logger().warning("Invalid " + type + " proxy URL: " + maskCredentials(value));
        return std::nullopt;
    }
    logger().info("Configured " + type + " proxy: " + endpoint->host + ":" + std::to_string(endpoint->port));
    return endpoint;
}

ProxySettings configureProxySettings() {
    ProxySettings settings;
    if (auto value = environment("https_proxy")) settings.https = parseProxyURL(*value, "HTTPS");
    if (auto value = environment("http_proxy")) settings.http = parseProxyURL(*value, "HTTP");
    return settings;
}

URLSessionConfiguration configuredSessionConfiguration() {
    URLSessionConfiguration configuration;
    configuration.connectionProxyDictionary = configureProxySettings();
    return configuration;
}

URLSession configuredSession() { return URLSession(configuredSessionConfiguration()); }

}  // namespace mirelkast::ModelRegistry
