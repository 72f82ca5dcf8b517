/*
 * Fetches OpenRouter's model list with one request and maps its entries to records.
 * `get_openrouter_models` waits for the head, checks the status, reads the body and gives it to
 * `parse_models`; the first step that fails ends the call with a text naming the cause. The
 * mapping separates values that may be missing from values of the wrong type: the former become
 * empty optionals or a default, the latter an error. `to_json` writes the records out with null
 * for what is missing.
 */
#include "summary/openrouter/openrouter.hpp"

#include <fmt/format.h>

#include "summary/provider_reply.hpp"
#include "util/http.hpp"
#include "util/http_client.hpp"

namespace qv::summary::openrouter {

namespace {

// Writes a missing value as null, so the key stays in the object and readers find the same five
// keys for a model with and without prices.
template <class T>
Json or_null(const std::optional<T>& v) {
    return v ? Json(*v) : Json(nullptr);
}

// An optional nested record: absent and null read as none.
expected<std::optional<json::RecordReader>, std::string> nested(const json::RecordReader& r,
                                                                std::string_view field,
                                                                std::vector<std::string> fields) {
    // There are three results: an empty optional for no record, a reader for a record that opens,
    // and the reader's error for a value that does not open as one.
    const Json* v = r.find(field);
    if (!v || v->is_null()) return std::optional<json::RecordReader>();
    auto inner = json::RecordReader::open(*v, std::move(fields));
    if (!inner) return unexpected(std::move(inner).error());
    return std::optional<json::RecordReader>(std::move(*inner));
}

}  // namespace

void to_json(Json& j, const OpenRouterModel& m) {
    j = Json{{"id", m.id},
             {"name", m.name},
             {"context_length", or_null(m.context_length)},
             {"prompt_price", or_null(m.prompt_price)},
             {"completion_price", or_null(m.completion_price)}};
}

expected<std::vector<OpenRouterModel>, std::string> parse_models(std::string_view body) {
    return read_model_list<OpenRouterModel>(
        body, "data", {"id", "name", "context_length", "pricing", "top_provider"},
        [](const json::RecordReader& r) -> expected<std::optional<OpenRouterModel>, std::string> {
            OpenRouterModel m;
            auto id = r.get<std::string>("id");
            if (!id) return unexpected(id.error());
            m.id = std::move(*id);
            auto name = r.get<std::optional<std::string>>("name");
            if (!name) return unexpected(name.error());
            // The default replaces a missing name; an empty text from the provider stays empty.
            m.name = name->value_or("Unknown");
            // Read and checked even when `top_provider` later supplies the length, so a bad value
            // here gives an error in either case.
            auto own = r.get<std::optional<std::uint32_t>>("context_length");
            if (!own) return unexpected(own.error());
            auto pricing = nested(r, "pricing", {"prompt", "completion"});
            if (!pricing) return unexpected(pricing.error());
            // The check above asks whether reading failed, this one whether there is a pricing
            // record at all. Without one both prices stay empty.
            if (*pricing) {
                auto prompt = (*pricing)->get<std::optional<std::string>>("prompt");
                if (!prompt) return unexpected(prompt.error());
                auto completion = (*pricing)->get<std::optional<std::string>>("completion");
                if (!completion) return unexpected(completion.error());
                // Prices remain the provider's texts; nothing is converted to a number, so no
                // digits are lost.
                m.prompt_price = std::move(*prompt);
                m.completion_price = std::move(*completion);
            }
            auto top = nested(r, "top_provider", {"context_length"});
            if (!top) return unexpected(top.error());
            std::optional<std::uint32_t> top_length;
            if (*top) {
                auto length = (*top)->get<std::optional<std::uint32_t>>("context_length");
                if (!length) return unexpected(length.error());
                top_length = *length;
            }
            // With 8192 from the top provider and 32768 from the entry the result is 8192; without
            // the former it is 32768, and without both it stays empty.
            m.context_length = top_length ? top_length : *own;
            return std::optional<OpenRouterModel>(std::move(m));
        });
}

expected<std::vector<OpenRouterModel>, std::string> get_openrouter_models(const std::string& base,
                                                                          std::chrono::milliseconds limit) {
    http::ClientOptions options;
    // One limit covers the whole exchange, so a slow head leaves less time for the body.
    options.overall_timeout = limit;
    auto client = http::Client::create(options);
    if (!client) return unexpected(fmt::format("Failed to make HTTP request: {}", client.error()));
    http::Request request;
    request.url = base + "/api/v1/models";
    // `client` is declared before the transfer that uses it and is therefore destroyed after it;
    // keep that order.
    http::Transfer transfer(**client, std::move(request));
    auto head = transfer.wait_head();
    if (!head) return unexpected(fmt::format("Failed to make HTTP request: {}", head.error().detail));
    // The status is checked before the body is read, so an error page is never taken for a model
    // list.
    if (head->status < 200 || head->status > 299)
        return unexpected(fmt::format("HTTP request failed with status: {}",
                                      http::status_line(static_cast<int>(head->status))));
    // A body that breaks off gets the same opening words as one that cannot be parsed; the detail
    // behind them tells the two apart.
    auto body = transfer.read_body();
    if (!body) return unexpected(fmt::format("Failed to parse JSON response: {}", body.error().detail));
    auto models = parse_models(*body);
    if (!models) return unexpected(fmt::format("Failed to parse JSON response: {}", models.error()));
    return models;
}

}  // namespace qv::summary::openrouter
