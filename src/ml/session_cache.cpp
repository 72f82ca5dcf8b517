#include "ml/session_cache.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <system_error>

#include "ml/onnx_env.hpp"
#include "util/fs.hpp"
#include "util/log.hpp"
#include "util/private_folder.hpp"

namespace qv::ml {

namespace fs = std::filesystem;

namespace {

constexpr const char* T = "app_lib::ml::session_cache";
// The saved copy is optimised up to the level that stays independent of the processor it was made
// on; the session built from it applies the caller's own level on top.
constexpr GraphOptimizationLevel SAVED_LEVEL = ORT_ENABLE_EXTENDED;
constexpr const char* SAVED_LEVEL_NAME = "extended";

struct SourceStamp {
    std::uintmax_t size = 0;
    std::int64_t mtime_ns = 0;
};

std::optional<SourceStamp> stamp_of(const fs::path& p) {
    std::error_code ec;
    SourceStamp s;
    s.size = fs::file_size(p, ec);
    if (ec) return std::nullopt;
    const auto t = fs::last_write_time(p, ec);
    if (ec) return std::nullopt;
    s.mtime_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    return s;
}

nlohmann::ordered_json key_for(const SourceStamp& source, std::uintmax_t copy_size) {
    return {{"source_size", source.size},
            {"source_mtime_ns", source.mtime_ns},
            {"runtime_version", Ort::GetVersionString()},
            {"optimization", SAVED_LEVEL_NAME},
            {"copy_size", copy_size}};
}

// True when the key file describes this source and the copy beside it is whole.
bool copy_is_current(const fs::path& model, const SourceStamp& source) {
    std::ifstream in(optimized_key_path(model), std::ios::binary);
    if (!in) return false;
    std::ostringstream text;
    text << in.rdbuf();
    const auto key = nlohmann::ordered_json::parse(text.str(), nullptr, false);
    if (!key.is_object() || !key.contains("copy_size") || !key["copy_size"].is_number_unsigned())
        return false;
    std::error_code ec;
    const auto copy_size = fs::file_size(optimized_copy_path(model), ec);
    if (ec) return false;
    return key == key_for(source, copy_size);
}

Ort::SessionOptions options_for(const CachedSessionRequest& request) {
    Ort::SessionOptions options;
    if (request.configure) request.configure(options);
    if (!request.prepack_weights) options.AddConfigEntry("session.disable_prepacking", "1");
    return options;
}

std::unique_ptr<Ort::Session> open_copy(const CachedSessionRequest& request) {
    Ort::SessionOptions options = options_for(request);
    // The runtime maps the file and its tensors point into the mapping; the copy is only ever
    // replaced by a rename, so a mapping in use keeps its own file.
    options.AddConfigEntry("session.use_memory_mapped_ort_model", "1");
    options.AddConfigEntry("session.use_ort_model_bytes_for_initializers", "1");
    return std::make_unique<Ort::Session>(ort_env(), optimized_copy_path(request.model).c_str(), options);
}

fs::path temporary_beside(const fs::path& p) {
    static std::atomic<unsigned> counter{0};
    return fs::path(p.string() + fmt::format(".tmp-{}-{}", ::getpid(), counter.fetch_add(1)));
}

// Builds the optimised copy and its key; false (after a warning) when that was not possible.
bool save_copy(const CachedSessionRequest& request, const SourceStamp& source) {
    const fs::path copy = optimized_copy_path(request.model);
    const fs::path tmp = temporary_beside(copy);
    std::error_code ec;
    try {
        Ort::SessionOptions options = options_for(request);
        options.SetGraphOptimizationLevel(SAVED_LEVEL);
        // Repacked weights are never part of the saved graph; the throw-away session needs none (a
        // request without repacking has it off already, and the runtime warns of a repeated entry).
        if (request.prepack_weights) options.AddConfigEntry("session.disable_prepacking", "1");
        options.AddConfigEntry("session.save_model_format", "ORT");
        options.SetOptimizedModelFilePath(tmp.c_str());
        Ort::Session(ort_env(), request.model.c_str(), options);
    } catch (const Ort::Exception& e) {
        fs::remove(tmp, ec);
        qv::log::warn(T, "Could not save an optimised copy of {}: {}", request.model.string(), e.what());
        return false;
    }
    const auto copy_size = fs::file_size(tmp, ec);
    if (!ec) (void)qv::fsx::make_private_file(tmp);
    if (!ec) fs::rename(tmp, copy, ec);
    if (ec) {
        std::error_code ignored;
        fs::remove(tmp, ignored);
        qv::log::warn(T, "Could not store the optimised copy of {}: {}", request.model.string(),
                      ec.message());
        return false;
    }
    if (auto written = qv::fsx::atomic_write(optimized_key_path(request.model),
                                             key_for(source, copy_size).dump(2), qv::fsx::PRIVATE_FILE_MODE);
        !written) {
        qv::log::warn(T, "Could not store the key of the optimised copy of {}: {}", request.model.string(),
                      written.error());
        return false;
    }
    return true;
}

double ms_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

fs::path optimized_copy_path(const fs::path& model) { return fs::path(model.string() + ".optimized.ort"); }
fs::path optimized_key_path(const fs::path& model) { return fs::path(model.string() + ".optimized.json"); }

std::unique_ptr<Ort::Session> create_cached_session(const CachedSessionRequest& request) {
    // Some option calls log through the runtime's default logger, which the environment installs.
    (void)ort_env();
    const auto began = std::chrono::steady_clock::now();
    const auto source = stamp_of(request.model);
    if (source) {
        if (copy_is_current(request.model, *source)) {
            try {
                auto session = open_copy(request);
                qv::log::info(T, "Opened the optimised copy of {} in {:.0f} ms",
                              request.model.filename().string(), ms_since(began));
                return session;
            } catch (const Ort::Exception& e) {
                qv::log::warn(T, "The optimised copy of {} could not be opened ({}); rebuilding it",
                              request.model.string(), e.what());
            }
        }
        if (save_copy(request, *source)) {
            try {
                auto session = open_copy(request);
                qv::log::info(T, "Saved and opened an optimised copy of {} in {:.0f} ms",
                              request.model.filename().string(), ms_since(began));
                return session;
            } catch (const Ort::Exception& e) {
                qv::log::warn(T, "The new optimised copy of {} could not be opened: {}",
                              request.model.string(), e.what());
            }
        }
    }
    Ort::SessionOptions options = options_for(request);
    auto session = std::make_unique<Ort::Session>(ort_env(), request.model.c_str(), options);
    qv::log::info(T, "Opened {} without an optimised copy in {:.0f} ms", request.model.filename().string(),
                  ms_since(began));
    return session;
}

}  // namespace qv::ml
