#include "ml/session_cache.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <system_error>
#include <vector>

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

// The processor the repacked forms of a copy were made for: its model name and a hash of its
// instruction set flags (the runtime picks its packed layouts by those).
std::string processor_identity() {
    std::ifstream in("/proc/cpuinfo");
    std::string line, model, flags;
    while (std::getline(in, line) && (model.empty() || flags.empty())) {
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        const auto name = line.substr(0, line.find_last_not_of(" \t", colon - 1) + 1);
        if (name == "model name" && model.empty()) model = line.substr(colon + 1);
        if (name == "flags" && flags.empty()) flags = line.substr(colon + 1);
    }
    std::uint64_t hash = 1469598103934665603ULL;  // FNV-1a
    for (const unsigned char c : flags) hash = (hash ^ c) * 1099511628211ULL;
    const auto first = model.find_first_not_of(' ');
    return fmt::format("{} {:016x}", first == std::string::npos ? "" : model.substr(first), hash);
}

struct CopySizes {
    std::uintmax_t graph = 0;
    std::uintmax_t weights = 0;  // WeightPacking::InCopy only
};

nlohmann::ordered_json key_for(const SourceStamp& source, WeightPacking packing, const CopySizes& copy) {
    nlohmann::ordered_json key = {{"source_size", source.size},
                                  {"source_mtime_ns", source.mtime_ns},
                                  {"runtime_version", Ort::GetVersionString()},
                                  {"optimization", SAVED_LEVEL_NAME},
                                  {"copy_size", copy.graph}};
    if (packing == WeightPacking::InCopy) {
        key["weights"] = "repacked in the copy";
        key["weights_size"] = copy.weights;
        key["processor"] = processor_identity();
    }
    return key;
}

std::optional<CopySizes> sizes_of_copy(const fs::path& model, WeightPacking packing) {
    std::error_code ec;
    CopySizes sizes;
    sizes.graph = fs::file_size(optimized_copy_path(model, packing), ec);
    if (!ec && packing == WeightPacking::InCopy)
        sizes.weights = fs::file_size(optimized_weights_path(model), ec);
    if (ec) return std::nullopt;
    return sizes;
}

// True when the key file describes this source and the copy beside it is whole.
bool copy_is_current(const fs::path& model, WeightPacking packing, const SourceStamp& source) {
    std::ifstream in(optimized_key_path(model), std::ios::binary);
    if (!in) return false;
    std::ostringstream text;
    text << in.rdbuf();
    const auto key = nlohmann::ordered_json::parse(text.str(), nullptr, false);
    if (!key.is_object() || !key.contains("copy_size") || !key["copy_size"].is_number_unsigned())
        return false;
    const auto sizes = sizes_of_copy(model, packing);
    return sizes && key == key_for(source, packing, *sizes);
}

Ort::SessionOptions options_for(const CachedSessionRequest& request) {
    Ort::SessionOptions options;
    if (request.configure) request.configure(options);
    if (request.packing == WeightPacking::None) options.AddConfigEntry("session.disable_prepacking", "1");
    return options;
}

std::unique_ptr<Ort::Session> open_copy(const CachedSessionRequest& request) {
    Ort::SessionOptions options = options_for(request);
    // The runtime maps the file (for a copy with repacked weights, the weights file) and its tensors
    // point into the mapping; the copy is only ever replaced by a rename, so a mapping in use keeps
    // its own file.
    if (request.packing != WeightPacking::InCopy) {
        options.AddConfigEntry("session.use_memory_mapped_ort_model", "1");
        options.AddConfigEntry("session.use_ort_model_bytes_for_initializers", "1");
    }
    return std::make_unique<Ort::Session>(
        ort_env(), optimized_copy_path(request.model, request.packing).c_str(), options);
}

fs::path temporary_beside(const fs::path& p) {
    static std::atomic<unsigned> counter{0};
    return fs::path(p.string() + fmt::format(".tmp-{}-{}", ::getpid(), counter.fetch_add(1)));
}

void remove_quietly(const fs::path& p) {
    std::error_code ignored;
    fs::remove_all(p, ignored);
}

// Writes the copy into `folder` under its final file names (a graph names its weights file by its
// name) with a throw-away session; false (after a warning) when the runtime could not.
bool write_copy(const CachedSessionRequest& request, const fs::path& folder) {
    const fs::path graph = folder / optimized_copy_path(request.model, request.packing).filename();
    try {
        Ort::SessionOptions options = options_for(request);
        options.SetGraphOptimizationLevel(SAVED_LEVEL);
        if (request.packing == WeightPacking::InCopy) {
            options.AddConfigEntry("session.optimized_model_external_initializers_file_name",
                                   optimized_weights_path(request.model).filename().c_str());
            options.AddConfigEntry("session.optimized_model_external_initializers_min_size_in_bytes", "1024");
            options.AddConfigEntry("session.save_external_prepacked_constant_initializers", "1");
        } else {
            // Repacked weights are then never part of the saved graph; the throw-away session needs
            // none (a request without repacking has it off already, and the runtime warns of a
            // repeated entry).
            if (request.packing == WeightPacking::OnLoad)
                options.AddConfigEntry("session.disable_prepacking", "1");
            options.AddConfigEntry("session.save_model_format", "ORT");
        }
        options.SetOptimizedModelFilePath(graph.c_str());
        Ort::Session(ort_env(), request.model.c_str(), options);
        return true;
    } catch (const Ort::Exception& e) {
        qv::log::warn(T, "Could not save an optimised copy of {}: {}", request.model.string(), e.what());
        return false;
    }
}

// Builds the optimised copy and its key; false (after a warning) when that was not possible. The
// copy of the other kind, from an earlier version, goes.
bool save_copy(const CachedSessionRequest& request, const SourceStamp& source) {
    const bool in_copy = request.packing == WeightPacking::InCopy;
    const fs::path graph = optimized_copy_path(request.model, request.packing);
    const fs::path folder = temporary_beside(graph);
    std::error_code ec;
    fs::create_directory(folder, ec);
    if (ec || !write_copy(request, folder)) {
        if (ec)
            qv::log::warn(T, "Could not store the optimised copy of {}: {}", request.model.string(),
                          ec.message());
        remove_quietly(folder);
        return false;
    }
    // The old key goes first: while the new files replace the old ones, no session takes them for a
    // current copy.
    remove_quietly(optimized_key_path(request.model));
    std::vector<fs::path> files;
    if (in_copy) files.push_back(optimized_weights_path(request.model));
    files.push_back(graph);  // last: a graph never names weights that are not in place yet
    CopySizes sizes;
    for (const auto& f : files) {
        const fs::path made = folder / f.filename();
        // A network without a weight large enough to go to the weights file gets an empty one.
        if (f != graph && !fs::exists(made, ec)) std::ofstream(made, std::ios::binary);
        const auto size = fs::file_size(made, ec);
        if (ec) break;
        (f == graph ? sizes.graph : sizes.weights) = size;
        (void)qv::fsx::make_private_file(made);
        fs::rename(made, f, ec);
        if (ec) break;
    }
    remove_quietly(folder);
    if (ec) {
        qv::log::warn(T, "Could not store the optimised copy of {}: {}", request.model.string(),
                      ec.message());
        return false;
    }
    if (in_copy) {
        remove_quietly(optimized_copy_path(request.model, WeightPacking::OnLoad));
    } else {
        remove_quietly(optimized_copy_path(request.model, WeightPacking::InCopy));
        remove_quietly(optimized_weights_path(request.model));
    }
    if (auto written = qv::fsx::atomic_write(optimized_key_path(request.model),
                                             key_for(source, request.packing, sizes).dump(2),
                                             qv::fsx::PRIVATE_FILE_MODE);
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

fs::path optimized_copy_path(const fs::path& model, WeightPacking packing) {
    return fs::path(model.string() +
                    (packing == WeightPacking::InCopy ? ".optimized.onnx" : ".optimized.ort"));
}
fs::path optimized_weights_path(const fs::path& model) {
    return fs::path(model.string() + ".optimized.onnx.data");
}
fs::path optimized_key_path(const fs::path& model) { return fs::path(model.string() + ".optimized.json"); }

std::unique_ptr<Ort::Session> create_cached_session(const CachedSessionRequest& request) {
    // Some option calls log through the runtime's default logger, which the environment installs.
    (void)ort_env();
    const auto began = std::chrono::steady_clock::now();
    const auto source = stamp_of(request.model);
    if (source) {
        if (copy_is_current(request.model, request.packing, *source)) {
            try {
                auto session = open_copy(request);
                qv::log::info(T, "Opened the optimised copy of {} in {:.0f} ms",
                              request.model.filename().string(), ms_since(began));
                return session;
            } catch (const Ort::Exception& e) {
                qv::log::warn(T, "The optimised copy of {} could not be opened ({}); {}",
                              request.model.string(), e.what(),
                              request.make_copy ? "rebuilding it" : "it will be made again");
                // Missing from now on, so that the next preparation makes it again.
                if (!request.make_copy) remove_quietly(optimized_key_path(request.model));
            }
        }
        if (request.make_copy && save_copy(request, *source)) {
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

bool cached_copy_is_current(const CachedSessionRequest& request) {
    const auto source = stamp_of(request.model);
    return source && copy_is_current(request.model, request.packing, *source);
}

bool prepare_cached_copy(const CachedSessionRequest& request) {
    (void)ort_env();
    const auto source = stamp_of(request.model);
    if (!source) return false;
    if (copy_is_current(request.model, request.packing, *source)) return true;
    const auto began = std::chrono::steady_clock::now();
    if (!save_copy(request, *source)) return false;
    qv::log::info(T, "Saved an optimised copy of {} in {:.0f} ms", request.model.filename().string(),
                  ms_since(began));
    return true;
}

}  // namespace qv::ml
