#pragma once
// What the data commands need of the program beyond the database: the secret store that holds the
// provider keys, the recordings folders a meeting folder must lie in, the graceful shutdown of the
// local LLM server, and the opener. The program registers one as managed
// state at start-up; tests build their own.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "api/opener.hpp"
#include "platform/secret_store.hpp"
#include "summary/summary_engine/client.hpp"

namespace qv::api {

struct ApiServices {
    std::shared_ptr<platform::SecretStore> secrets;
    // The configured recordings folder and the default one.
    std::function<std::vector<std::filesystem::path>()> recordings_roots;
    // Detaches the local LLM server and shuts it down in the background; returns at once.
    std::function<void()> shutdown_sidecar_gracefully = summary::summary_engine::shutdown_sidecar_gracefully;
    std::shared_ptr<Opener> opener = std::make_shared<Opener>();
};

}  // namespace qv::api
