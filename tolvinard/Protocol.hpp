#pragma once
// The lines of the local LLM server: one compact JSON object per line on standard input, one answer
// line per request on standard output.
//
//   {"type":"generate","prompt":..,"model_path":..,"context_size":..,"max_tokens":..,
//    "temperature":..,"top_k":..,"top_p":..,"presence_penalty":..,"frequency_penalty":..,
//    "repeat_penalty":..,"penalty_last_n":..,"stop_tokens":[..]}
//        -> {"type":"response","text":..} or {"type":"error","message":..}
//   {"type":"ping"}      -> {"type":"pong"}
//   {"type":"shutdown"}  -> no answer; the server exits
//
// Every member of a generate request but "prompt" and "model_path" may be null or absent, which
// leaves that setting at its neutral value (greedy, no penalties, no stop texts).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tolvinard {

struct GenerateRequest {
    std::string prompt;
    std::string model_path;
    std::uint32_t context_size = 0;  // 0: the model's own training context
    std::optional<std::int32_t> max_tokens;  // absent: until the context is full
    float temperature = 0.0f;               // 0 or less: greedy
    std::int32_t top_k = 0;                 // 0: off
    float top_p = 1.0f;                     // 1: off
    float presence_penalty = 0.0f;
    float frequency_penalty = 0.0f;
    float repeat_penalty = 1.0f;
    std::int32_t penalty_last_n = 0;
    std::vector<std::string> stop_tokens;
};

struct Ping {};
struct Shutdown {};
// A line that is not a request; `message` says why.
struct Invalid {
    std::string message;
};

using Request = std::variant<GenerateRequest, Ping, Shutdown, Invalid>;

Request parse_request(std::string_view line);

// Answer lines, without the line feed. Text that is not valid UTF-8 (a generation cut inside a
// character) is written with U+FFFD in place of the broken bytes.
std::string response_line(const std::string& text);
std::string error_line(const std::string& message);
std::string pong_line();

// LLAMA_IDLE_TIMEOUT: decimal seconds, an optional leading '+'; anything else gives the default.
std::uint64_t parse_idle_timeout(const char* text, std::uint64_t fallback);

}  // namespace tolvinard
