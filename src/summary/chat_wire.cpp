/*
 * Turns prompts into request bodies and provider replies into a trimmed Completion. On the way
 * out, the two build functions fill a ChatRequest or ClaudeRequest and to_json writes it. On the
 * way in, parse checks the shape of the reply and copies the fields out, and completion then
 * applies the acceptance rules to that copy, so a well-formed reply can still be refused as empty
 * or cut short. The strict readers return the first problem they meet as an error string, which
 * parse passes on unchanged.
 */
#include "summary/chat_wire.hpp"

#include <cmath>

#include "util/json.hpp"
#include "util/unicode.hpp"

namespace qv::summary {

namespace {

SortedJson widened(float value) {
    if (!std::isfinite(value)) return nullptr;
    return static_cast<double>(value);
}

// A braced list of pairs that each begin with a string becomes a JSON object, not an array.
SortedJson to_json(const ChatMessage& m) { return SortedJson{{"content", m.content}, {"role", m.role}}; }

SortedJson to_json(const std::vector<ChatMessage>& messages) {
    // Starting from array() makes an empty list come out as [] and not as null.
    SortedJson out = SortedJson::array();
    for (const auto& m : messages) out.push_back(to_json(m));
    return out;
}

std::vector<ChatMessage> system_and_user(const std::string& system_prompt, const std::string& user_prompt) {
    return {{"system", system_prompt}, {"user", user_prompt}};
}

// ---- strict reading ------------------------------------------------------------------------

using TypeCheck = bool (Json::*)() const noexcept;

// A required member of the JSON type `is_type` checks (named `type_name` in the error).
expected<const Json*, std::string> required(const Json& object, const char* key, TypeCheck is_type,
                                            const char* type_name) {
    auto it = object.find(key);
    if (it == object.end()) return unexpected(json::missing_field(key));
    // Null in a required key fails this check, so it is reported as a wrong type and not as a
    // missing field.
    if (!((*it).*is_type)()) return unexpected(json::invalid_type(*it, type_name));
    // The pointer leads into `object`, so the parsed document has to outlive it; both parse
    // functions keep `root` alive until they return.
    return &*it;
}

// A JSON string, or absent for a missing key and for null.
expected<std::optional<std::string>, std::string> optional_text(const Json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::optional<std::string>{};
    if (!it->is_string()) return unexpected(json::invalid_type(*it, "a string"));
    return std::optional<std::string>(it->get<std::string>());
}

expected<Json, std::string> read_object(std::string_view body) {
    auto v = json::parse_strict(body);
    // The parser's own error is replaced by a fixed text, which keeps reply content out of the
    // message.
    if (!v) return unexpected(std::string("reply is not JSON"));
    if (!v->is_object()) return unexpected(json::invalid_type(*v, "a map"));
    return std::move(*v);
}

// Reasoning made up of white space alone counts as none.
bool visible(const std::optional<std::string>& text) { return text && !unicode::trim_unicode(*text).empty(); }

}  // namespace

// An absent option leaves its key out altogether, while a sampling value that is present but not
// finite is still sent, as null.
SortedJson to_json(const ChatRequest& r) {
    SortedJson out = SortedJson::object();
    out["model"] = r.model;
    out["messages"] = to_json(r.messages);
    if (r.max_tokens) out["max_tokens"] = *r.max_tokens;
    if (r.temperature) out["temperature"] = widened(*r.temperature);
    if (r.top_p) out["top_p"] = widened(*r.top_p);
    if (r.reasoning_effort) out["reasoning_effort"] = *r.reasoning_effort;
    return out;
}

SortedJson to_json(const ClaudeRequest& r) {
    return SortedJson{{"max_tokens", r.max_tokens},
                      {"messages", to_json(r.messages)},
                      {"model", r.model},
                      {"system", r.system}};
}

SortedJson build_openai_compat_chat_body(LLMProvider provider, const std::string& model,
                                         const std::string& system_prompt, const std::string& user_prompt,
                                         std::optional<std::uint32_t> max_tokens,
                                         std::optional<float> temperature, std::optional<float> top_p) {
    // The four empty braces are the two sampling values, max_tokens and reasoning_effort. For a
    // provider not named below they stay empty, so the body holds only the model and the messages.
    ChatRequest r{model, system_and_user(system_prompt, user_prompt), {}, {}, {}, {}};
    if (provider == LLMProvider::Ollama) {
        r.max_tokens = OLLAMA_MAX_TOKENS;
        r.reasoning_effort = "none";
    } else if (provider == LLMProvider::CustomOpenAI) {
        r.max_tokens = max_tokens;
        r.temperature = temperature;
        r.top_p = top_p;
    }
    return to_json(r);
}

SortedJson build_claude_body(const std::string& model, const std::string& system_prompt,
                             const std::string& user_prompt) {
    return to_json(ClaudeRequest{model, CLAUDE_MAX_TOKENS, system_prompt, {{"user", user_prompt}}});
}

// A malformed choice anywhere fails the whole reply, although completion later looks only at the
// first one.
expected<ChatResponse, std::string> ChatResponse::parse(std::string_view body) {
    auto root = read_object(body);
    if (!root) return unexpected(root.error());
    auto choices = required(*root, "choices", &Json::is_array, "a sequence");
    if (!choices) return unexpected(choices.error());
    ChatResponse out;
    for (const Json& c : **choices) {
        if (!c.is_object()) return unexpected(json::invalid_type(c, "struct Choice"));
        auto message = required(c, "message", &Json::is_object, "struct MessageContent");
        if (!message) return unexpected(message.error());
        const Json& m = **message;
        Choice choice;
        // The three text keys share one check. Each slot points into `choice`, which is moved into
        // the result only after this loop has finished with the pointers.
        for (auto [key, slot] : {std::pair{"content", &choice.message.content},
                                 std::pair{"reasoning", &choice.message.reasoning},
                                 std::pair{"reasoning_content", &choice.message.reasoning_content}}) {
            auto v = optional_text(m, key);
            if (!v) return unexpected(v.error());
            *slot = std::move(*v);
        }
        // The finish reason sits beside the message in the choice, not inside it.
        auto finish = optional_text(c, "finish_reason");
        if (!finish) return unexpected(finish.error());
        choice.finish_reason = std::move(*finish);
        out.choices.push_back(std::move(choice));
    }
    return out;
}

// An absent finish_reason is accepted, but any value other than "stop" is refused before the
// content is looked at: "length" with content "Par" gives INCOMPLETE_REPLY. NO_CONTENT means that
// there are no choices at all. Null content with reasoning "hm" succeeds, with an empty text and
// reasoning_seen true, so callers have to deal with an empty text themselves.
expected<Completion, std::string> ChatResponse::completion() const {
    if (choices.empty()) return unexpected(std::string(NO_CONTENT));
    const Choice& first = choices.front();
    if (first.finish_reason && *first.finish_reason != "stop")
        return unexpected(std::string(INCOMPLETE_REPLY));
    const MessageContent& m = first.message;
    return Completion{std::string(unicode::trim_unicode(m.content.value_or(""))),
                      visible(m.reasoning) || visible(m.reasoning_content)};
}

expected<ClaudeChatResponse, std::string> ClaudeChatResponse::parse(std::string_view body) {
    auto root = read_object(body);
    if (!root) return unexpected(root.error());
    auto content = required(*root, "content", &Json::is_array, "a sequence");
    if (!content) return unexpected(content.error());
    ClaudeChatResponse out;
    for (const Json& block : **content) {
        if (!block.is_object()) return unexpected(json::invalid_type(block, "struct ClaudeChatContent"));
        auto type = required(block, "type", &Json::is_string, "a string");
        if (!type) return unexpected(type.error());
        // Text is optional because blocks of other types, such as thinking, need not carry it.
        auto text = optional_text(block, "text");
        if (!text) return unexpected(text.error());
        out.content.push_back({(*type)->get<std::string>(), std::move(*text)});
    }
    auto stop = optional_text(*root, "stop_reason");
    if (!stop) return unexpected(stop.error());
    out.stop_reason = std::move(*stop);
    return out;
}

expected<Completion, std::string> ClaudeChatResponse::completion() const {
    // Only a natural end, a stop sequence or no reason at all passes; "max_tokens", for one, is
    // refused even when a text block is there.
    if (stop_reason && *stop_reason != "end_turn" && *stop_reason != "stop_sequence")
        return unexpected(std::string(INCOMPLETE_REPLY));
    const ClaudeChatContent* first_text = nullptr;
    bool reasoning = false;
    // The loop does not stop at the first text block, since a thinking block after it must still
    // set the flag.
    for (const auto& block : content) {
        if (!first_text && block.type == "text") first_text = &block;
        reasoning = reasoning || block.type == "thinking" || block.type == "redacted_thinking";
    }
    // The first text block alone decides: if it has no text member the result is NO_TEXT_CONTENT,
    // and later text blocks are not tried.
    if (!first_text || !first_text->text) return unexpected(std::string(NO_TEXT_CONTENT));
    return Completion{std::string(unicode::trim_unicode(*first_text->text)), reasoning};
}

}  // namespace qv::summary
