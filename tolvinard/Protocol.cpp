#include "Protocol.hpp"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

namespace tolvinard {
namespace {

using Json = nlohmann::json;

// Answers keep their keys in writing order: "type" first.
using Answer = nlohmann::ordered_json;

template <typename J>
std::string dump(const J& j) {
    return j.dump(-1, ' ', false, J::error_handler_t::replace);
}

// Reads an optional member into `out`; null or absent leaves `out` as it is. A member of the wrong
// type fills `error`.
template <typename T>
bool read_number(const Json& j, const char* key, T& out, std::string& error) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return true;
    if constexpr (std::is_floating_point_v<T>) {
        if (!it->is_number()) {
            error = std::string("\"") + key + "\" must be a number";
            return false;
        }
        out = it->get<T>();
        if (!std::isfinite(out)) {
            error = std::string("\"") + key + "\" must be finite";
            return false;
        }
        return true;
    } else {
        if (!it->is_number_integer()) {
            error = std::string("\"") + key + "\" must be an integer";
            return false;
        }
        if (it->is_number_unsigned()) {
            auto v = it->get<std::uint64_t>();
            if (v > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
                error = std::string("\"") + key + "\" is out of range";
                return false;
            }
            out = static_cast<T>(v);
            return true;
        }
        auto v = it->get<std::int64_t>();
        if (v < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
            v > static_cast<std::int64_t>(std::numeric_limits<T>::max())) {
            error = std::string("\"") + key + "\" is out of range";
            return false;
        }
        out = static_cast<T>(v);
        return true;
    }
}

Request parse_generate(const Json& j) {
    GenerateRequest r;
    auto text = [&](const char* key, std::string& out) -> std::optional<Invalid> {
        auto it = j.find(key);
        if (it == j.end() || it->is_null()) return Invalid{std::string("generate needs \"") + key + "\""};
        if (!it->is_string()) return Invalid{std::string("\"") + key + "\" must be a string"};
        out = it->get<std::string>();
        return std::nullopt;
    };
    if (auto bad = text("prompt", r.prompt)) return *bad;
    if (auto bad = text("model_path", r.model_path)) return *bad;
    if (r.model_path.empty()) return Invalid{"\"model_path\" must not be empty"};

    std::string error;
    std::int32_t max_tokens = -1;
    bool ok = read_number(j, "context_size", r.context_size, error) &&
              read_number(j, "max_tokens", max_tokens, error) &&
              read_number(j, "temperature", r.temperature, error) && read_number(j, "top_k", r.top_k, error) &&
              read_number(j, "top_p", r.top_p, error) &&
              read_number(j, "presence_penalty", r.presence_penalty, error) &&
              read_number(j, "frequency_penalty", r.frequency_penalty, error) &&
              read_number(j, "repeat_penalty", r.repeat_penalty, error) &&
              read_number(j, "penalty_last_n", r.penalty_last_n, error);
    if (!ok) return Invalid{error};
    if (auto it = j.find("max_tokens"); it != j.end() && !it->is_null()) {
        if (max_tokens < 0) return Invalid{"\"max_tokens\" must not be negative"};
        r.max_tokens = max_tokens;
    }
    if (r.top_k < 0) return Invalid{"\"top_k\" must not be negative"};
    if (r.penalty_last_n < 0) return Invalid{"\"penalty_last_n\" must not be negative"};
    if (r.top_p <= 0.0f || r.top_p > 1.0f) return Invalid{"\"top_p\" must be greater than 0 and at most 1"};
    if (r.repeat_penalty <= 0.0f) return Invalid{"\"repeat_penalty\" must be greater than 0"};
    if (auto it = j.find("stop_tokens"); it != j.end() && !it->is_null()) {
        if (!it->is_array()) return Invalid{"\"stop_tokens\" must be an array of strings"};
        for (const auto& s : *it) {
            if (!s.is_string()) return Invalid{"\"stop_tokens\" must be an array of strings"};
            if (!s.get_ref<const std::string&>().empty()) r.stop_tokens.push_back(s.get<std::string>());
        }
    }
    return r;
}

}  // namespace

Request parse_request(std::string_view line) {
    Json j;
    try {
        j = Json::parse(line);
    } catch (const Json::parse_error& e) {
        return Invalid{std::string("Request is not JSON: ") + e.what()};
    }
    if (!j.is_object()) return Invalid{"Request is not a JSON object"};
    auto type = j.find("type");
    if (type == j.end() || !type->is_string()) return Invalid{"Request has no \"type\""};
    const auto& name = type->get_ref<const std::string&>();
    if (name == "generate") return parse_generate(j);
    if (name == "ping") return Ping{};
    if (name == "shutdown") return Shutdown{};
    return Invalid{"Unknown request type: " + dump(*type)};
}

std::string response_line(const std::string& text) {
    return dump(Answer{{"type", "response"}, {"text", text}});
}

std::string error_line(const std::string& message) {
    return dump(Answer{{"type", "error"}, {"message", message}});
}

std::string pong_line() { return dump(Answer{{"type", "pong"}}); }

std::uint64_t parse_idle_timeout(const char* text, std::uint64_t fallback) {
    if (text == nullptr) return fallback;
    std::string_view s(text);
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return fallback;
    std::uint64_t value = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return fallback;
        auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return fallback;
        value = value * 10 + digit;
    }
    return value;
}

}  // namespace tolvinard
