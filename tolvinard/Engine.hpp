#pragma once
// Generation on llama.cpp: one model loaded at a time (memory mapped, kept until another path is
// asked for), one context of the requested length, reused while the length stays the same.
#include <cstdint>
#include <string>
#include <variant>

#include "Protocol.hpp"

struct llama_model;
struct llama_context;

namespace tolvinard {

struct GenerateError {
    std::string message;
};

class Engine {
public:
    explicit Engine(int threads);
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // The generated text, or why there is none. Never throws; the engine stays usable.
    std::variant<std::string, GenerateError> generate(const GenerateRequest& request);

private:
    std::variant<std::monostate, GenerateError> load(const std::string& path);
    std::variant<std::monostate, GenerateError> make_context(std::uint32_t n_ctx);
    void unload();

    int threads_;
    std::string model_path_;
    llama_model* model_ = nullptr;
    llama_context* ctx_ = nullptr;
    std::uint32_t ctx_size_ = 0;  // as requested (0: the model's own)
};

// The number of physical cores this process may run on, at most 8 and at least 1.
int default_thread_count();

// Installs the log handler of llama.cpp and ggml: warnings and errors to standard error, and the
// last error kept for the next load failure's message.
void install_log_handler();

}  // namespace tolvinard
