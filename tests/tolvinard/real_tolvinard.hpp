#pragma once
// The real local LLM server and the generated tiny model (tools/make_llm_test_model.py), for tests
// that run the built-in AI end to end: install the model as a finished download of a catalogue
// model, and start `tolvinard` directly or let the program find it next to itself.
#include <filesystem>
#include <string>

#include "summary/summary_engine/model_manager.hpp"
#include "summary/summary_engine/models.hpp"
#include "support/build_paths.hpp"
#include "support/test_env.hpp"

namespace qv::test {

inline std::filesystem::path tolvinard_binary() { return qv::test::in_build(TOLVINARD_BINARY); }
inline std::filesystem::path tiny_llm_model() { return qv::test::in_build(TOLVINARD_TEST_MODEL); }

// Copies the tiny model to the file of catalogue model `model` under the application data folder
// `app_dir`, with the completion receipt a finished download leaves; the file's path. The program
// then generates with the tiny model whenever it uses `model` (summaries, live translation).
inline std::filesystem::path install_tiny_builtin_model(const std::filesystem::path& app_dir,
                                                        const std::string& model) {
    namespace se = qv::summary::summary_engine;
    const std::filesystem::path path = *se::get_model_path(app_dir, model);
    std::filesystem::create_directories(path.parent_path());
    std::filesystem::copy_file(tiny_llm_model(), path, std::filesystem::copy_options::overwrite_existing);
    se::CompletionReceipt receipt;
    receipt.url = se::get_model_by_name(model)->download_url;
    receipt.bytes = std::filesystem::file_size(path);
    receipt.modified = *se::modified_nanos(path);
    write_file(se::companion_path(path, "complete.json"), receipt.serialize());
    return path;
}

}  // namespace qv::test
