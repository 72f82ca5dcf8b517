#pragma once
// Where the helper's model requests go: the base address of the model-hosting service and the
// addresses of its listing and file endpoints, and the network sessions built with the proxies the
// environment names.
//
// Base address, first match wins: a value set through setBaseURL; REGISTRY_URL; MODEL_REGISTRY_URL
// (both used exactly as found when present, even empty); HF_ENDPOINT when set; https://huggingface.co.
#include <optional>
#include <stdexcept>
#include <string>

#include "Shared/AppLogger.hpp"
#include "Shared/Download/URLSession.hpp"

namespace mirelkast::ModelRegistry {

// A concatenated address that does not parse.
class Error : public std::runtime_error {
public:
    explicit Error(const std::string& urlText)
        : std::runtime_error("Invalid URL construction: " + urlText), url(urlText) {}
    std::string url;
};

const AppLogger& logger();

std::string baseURL();
void setBaseURL(const std::string& url);

// base + "/api/models/" + repo + "/" + path, and the like; the path is used as given. Throw Error.
std::string apiModels(const std::string& repo, const std::string& path);
std::string apiDatasets(const std::string& repo, const std::string& path);
// base + "/" + repo + "/resolve/" + revision + "/" + path.
std::string resolveModel(const std::string& repo, const std::string& path,
                         const std::string& revision = "main");
std::string resolveDataset(const std::string& repo, const std::string& path);
std::string resolveDatasetBase(const std::string& repo);

// Whether a text reads as an address: an absolute one libcurl accepts, or a relative reference made
// only of characters an address may hold.
bool parsesAsURL(const std::string& text);

// The proxies named by `https_proxy` and `http_proxy` (lower case only), logged as they are taken.
ProxySettings configureProxySettings();
// One proxy variable's value: it needs a host and an explicit port; `type` is "HTTPS" or "HTTP".
std::optional<ProxyEndpoint> parseProxyURL(const std::string& value, const std::string& type);
// The value with any user name and password replaced by "***".
std::string maskCredentials(const std::string& value);

// The configuration every session of this process starts from (proxies read from the environment now).
URLSessionConfiguration configuredSessionConfiguration();
// A new session built like the shared one.
URLSession configuredSession();

}  // namespace mirelkast::ModelRegistry
