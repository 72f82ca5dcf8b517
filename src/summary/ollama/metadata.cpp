/*
 * Finds a model's context size by asking `/api/show` and trying ever less specific sources. A
 * lookup enters through `get_ollama_model_context`, passes the cache, and on a miss or a stale
 * entry reaches `fetch_model_info`, which parses the reply and walks through model information,
 * model file and family table. The value `DEFAULT_CONTEXT_SIZE` doubles as "not found" between
 * these steps, so each helper must return exactly that when it has no answer. Transport and parse
 * failures travel up as error text and become the default size only in the outermost function.
 */
#include "summary/ollama/metadata.hpp"

// Must be defined before pcre2.h is included: it makes the unsuffixed PCRE2 names mean the 8-bit
// functions, which fit UTF-8 bytes.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <fmt/format.h>
#include <pcre2.h>

#include <charconv>
#include <mutex>

#include "summary/ollama/exchange.hpp"
#include "util/log.hpp"
#include "util/unicode.hpp"

namespace qv::summary::ollama {

namespace {

// One row of the family table: a lower-case piece of text to look for and the context size it
// stands for.
struct FamilyDefault {
    const char* name;
    std::uint64_t context;
};
// Order matters because the first name contained in the text wins. "codellama:7b" also contains
// "llama"; with "llama" ahead of it, the answer would be 4096 instead of 16384.
constexpr FamilyDefault FAMILY_DEFAULTS[] = {
    {"codellama", 16384}, {"llama", 4096}, {"mistral", 8192},   {"phi", 2048},
    {"qwen", 8192},       {"gemma", 8192}, {"deepseek", 16384}, {"neural-chat", 4096},
};

// The model-file pattern, compiled once per process (Unicode white space and digits).
const pcre2_code* num_ctx_pattern() {
    // Initialisation of a function-local static is thread-safe, and the compiled pattern is only
    // read afterwards, so concurrent lookups can share it. It is never freed. A failed compilation
    // leaves null, which the caller tests for.
    static const pcre2_code* code = [] {
        int error = 0;
        PCRE2_SIZE offset = 0;
        return pcre2_compile(reinterpret_cast<PCRE2_SPTR>(R"(PARAMETER\s+num_ctx\s+(\d+))"),
                             PCRE2_ZERO_TERMINATED, PCRE2_UTF | PCRE2_UCP, &error, &offset, nullptr);
    }();
    return code;
}

// Accepts only numbers the JSON value holds as integers: 8192 passes, while -1, 8192.5 and the
// string "8192" give none. The sign is checked before the cast, which would turn -1 into a huge
// count.
std::optional<std::uint64_t> non_negative_integer(const Json& v) {
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(v.get<std::int64_t>());
    return std::nullopt;
}

// A member of `object` that must be a `type` when present (null included).
expected<const Json*, std::string> typed_member(const Json& object, const char* key, Json::value_t type,
                                                const char* expected_name) {
    // There are three outcomes: an error for a wrong type, a null pointer for an absent key, and
    // otherwise a pointer into `object`, usable only while that object lives. Callers therefore
    // test the result first and the pointer second.
    auto it = object.find(key);
    if (it == object.end()) return static_cast<const Json*>(nullptr);
    if (it->type() != type) return unexpected(json::invalid_type(*it, expected_name));
    return &*it;
}

// The parts of a `/api/show` reply that the lookup uses. Strings stay empty and `model_info` stays
// an empty object when the server omits them.
struct ShowResponse {
    std::string modelfile;
    std::string family;
    std::string parameter_size;
    Json model_info = Json::object();
};

// Only `modelfile` is required. `{}` fails with a missing field, while `{"modelfile":""}` succeeds
// with everything else left empty. An optional member of the wrong type still fails the whole
// reply.
expected<ShowResponse, std::string> parse_show(std::string_view body) {
    auto parsed = json::parse_strict(body);
    if (!parsed) return unexpected(std::move(parsed).error());
    const Json& v = *parsed;
    if (!v.is_object()) return unexpected(json::invalid_type(v, "struct OllamaShowResponse"));
    ShowResponse out;
    auto modelfile = typed_member(v, "modelfile", Json::value_t::string, "a string");
    if (!modelfile) return unexpected(modelfile.error());
    if (!*modelfile) return unexpected(json::missing_field("modelfile"));
    out.modelfile = (*modelfile)->get<std::string>();
    auto details = typed_member(v, "details", Json::value_t::object, "struct ModelDetails");
    if (!details) return unexpected(details.error());
    if (*details) {
        // Each key is paired with the address of the string it fills, so both members get the same
        // type check.
        for (auto [key, target] :
             {std::pair{"family", &out.family}, std::pair{"parameter_size", &out.parameter_size}}) {
            auto field = typed_member(**details, key, Json::value_t::string, "a string");
            if (!field) return unexpected(field.error());
            if (*field) *target = (*field)->get<std::string>();
        }
    }
    auto info = typed_member(v, "model_info", Json::value_t::object, "a map");
    if (!info) return unexpected(info.error());
    // Copied out because `parsed`, which owns the value, ends with this function.
    if (*info) out.model_info = **info;
    return out;
}

}  // namespace

std::uint64_t family_default_context(std::string_view text) {
    // The table names are lower case, so "Qwen2" matches "qwen" only after this conversion.
    const std::string lower = unicode::to_lower_unicode(text);
    for (const auto& row : FAMILY_DEFAULTS)
        if (lower.find(row.name) != std::string::npos) return row.context;
    return DEFAULT_CONTEXT_SIZE;
}

std::uint64_t extract_context_from_model_info(const Json& model_info, std::string_view family) {
    if (!model_info.is_object() || model_info.empty()) return DEFAULT_CONTEXT_SIZE;
    const std::string f(family);
    // Keys prefixed with the family are tried before the plain ones. For family "llama", a map
    // with "llama.context_length" 8192 and "context_length" 2048 gives 8192. A key whose value is
    // not a usable integer does not end the search; the next key is tried.
    for (const std::string& key : {f + ".context_length", f + ".context_size", std::string("context_length"),
                                   std::string("context_size")}) {
        auto it = model_info.find(key);
        if (it == model_info.end()) continue;
        if (auto value = non_negative_integer(*it)) {
            log::info(METADATA_LOG_TARGET, "Found context size in model_info[{}]: {} tokens", key, *value);
            return *value;
        }
    }
    return DEFAULT_CONTEXT_SIZE;
}

std::uint64_t parse_num_ctx_from_modelfile(std::string_view modelfile) {
    const pcre2_code* code = num_ctx_pattern();
    std::optional<std::uint64_t> found;
    if (code) {
        // Match data is written during matching, so each call creates its own block and frees it
        // below, whereas the compiled pattern is shared.
        pcre2_match_data* md = pcre2_match_data_create_from_pattern(code, nullptr);
        const int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(modelfile.data()), modelfile.size(), 0,
                                   0, md, nullptr);
        // On a match PCRE2 returns the highest set group number plus one, so 2 means that the
        // digits were captured. No match and errors such as invalid UTF-8 are negative. Entries 2
        // and 3 of the offset vector are the byte start and end of group 1.
        if (rc >= 2) {
            const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
            const char* first = modelfile.data() + ov[2];
            const char* last = modelfile.data() + ov[3];
            std::uint64_t n = 0;
            auto [ptr, ec] = std::from_chars(first, last, n);
            // The whole capture must convert. A number above 64 bits sets `ec`, and since `\d`
            // also matches non-ASCII digits here, which `from_chars` does not read, `ptr` can stop
            // before `last`. Either case counts as not found.
            if (ec == std::errc() && ptr == last) found = n;
        }
        pcre2_match_data_free(md);
    }
    if (found) return *found;
    log::debug(METADATA_LOG_TARGET, "num_ctx not found in modelfile, using default {}", DEFAULT_CONTEXT_SIZE);
    return DEFAULT_CONTEXT_SIZE;
}

ModelMetadata get_fallback_metadata(const std::string& model_name) {
    ModelMetadata m;
    m.name = model_name;
    // Without a colon `find` gives npos and the whole name becomes the family. "llama3:8b" gives
    // family "llama3", and the table lookup below gives 4096.
    m.family = model_name.substr(0, model_name.find(':'));
    m.parameter_size = "unknown";
    m.context_size = family_default_context(model_name);
    log::warn(METADATA_LOG_TARGET, "Using fallback metadata for {}: context_size={}", model_name,
              m.context_size);
    return m;
}

expected<ModelMetadata, std::string> fetch_model_info(const std::string& model_name,
                                                      const std::optional<std::string>& endpoint,
                                                      const OllamaConfig& config) {
    const std::string& base = endpoint ? *endpoint : config.default_endpoint;
    auto sent =
        send("POST", base + "/api/show", Json{{"name", model_name}, {"verbose", true}}, config.show_limit);
    if (!sent) {
        switch (sent.error().kind) {
            case SendFailure::Kind::Timeout:
                return unexpected(
                    fmt::format("Request timed out while fetching metadata for {}", model_name));
            case SendFailure::Kind::Connect:
                return unexpected(fmt::format("Cannot connect to {}. Ollama server may not be running.",
                                              display_endpoint(base)));
            case SendFailure::Kind::Stalled:  // no stall bound on these requests
            case SendFailure::Kind::Other:
                break;
        }
        return unexpected(fmt::format("Network error: {}", sent.error().detail));
    }
    if (!sent->success()) return get_fallback_metadata(model_name);
    auto body = sent->transfer->read_body();
    if (!body) return unexpected(fmt::format("Failed to parse API response: {}", body.error().detail));
    auto show = parse_show(*body);
    if (!show) return unexpected(fmt::format("Failed to parse API response: {}", show.error()));

    std::uint64_t context = extract_context_from_model_info(show->model_info, show->family);
    // A result equal to the default means "keep looking", so a reported size of exactly 4000 also
    // moves on to the next source.
    if (context == DEFAULT_CONTEXT_SIZE) context = parse_num_ctx_from_modelfile(show->modelfile);
    if (context == DEFAULT_CONTEXT_SIZE) {
        // The model name stands in when the server reports no family. A reply with family "qwen2"
        // and no size elsewhere ends at 8192.
        context = family_default_context(show->family.empty() ? model_name : show->family);
        if (context != DEFAULT_CONTEXT_SIZE)
            log::info(METADATA_LOG_TARGET,
                      "No num_ctx in modelfile for {}, using family-based default: {} tokens", model_name,
                      context);
    }
    return ModelMetadata{model_name, show->family, show->parameter_size, context};
}

ModelMetadataCache::ModelMetadataCache(std::chrono::nanoseconds lifetime, OllamaConfig config,
                                       SteadyClock now)
    : lifetime_(lifetime), config_(std::move(config)), now_(std::move(now)) {}

expected<ModelMetadata, std::string> ModelMetadataCache::get_or_fetch(
    const std::string& model_name, const std::optional<std::string>& endpoint) {
    const std::string key = model_name + "::" + (endpoint ? *endpoint : std::string("default"));
    {
        // The inner block releases the shared lock before the request. It must also be gone before
        // the exclusive lock below, since a `shared_mutex` cannot be upgraded and taking both in
        // one thread would deadlock.
        std::shared_lock lock(mutex_);
        auto it = entries_.find(key);
        if (it != entries_.end() && now_() - it->second.stored < lifetime_) {
            log::debug(METADATA_LOG_TARGET, "Cache hit for model {}: context_size={}", model_name,
                       it->second.metadata.context_size);
            return it->second.metadata;
        }
    }
    log::info(METADATA_LOG_TARGET, "Fetching metadata for model: {}", model_name);
    auto fetched = fetch_model_info(model_name, endpoint, config_);
    // Returning here leaves any stale entry in place, and the next call asks the server again.
    if (!fetched) return fetched;
    std::unique_lock lock(mutex_);
    // `insert_or_assign` is needed because a stale entry may still sit under this key, and a plain
    // insert would keep it. The age counts from after the reply. Fallback metadata from a non-2xx
    // reply is a success value, so it is stored as well.
    entries_.insert_or_assign(key, CacheEntry{*fetched, now_()});
    return fetched;
}

std::uint64_t get_ollama_model_context(ModelMetadataCache& cache, const std::string& model_name,
                                       const std::optional<std::string>& endpoint) {
    log::info(OLLAMA_LOG_TARGET, "Fetching context size for model: {}", model_name);
    auto metadata = cache.get_or_fetch(model_name, endpoint);
    // The default is returned without being cached, so a later call can still find the real size.
    if (!metadata) {
        log::warn(OLLAMA_LOG_TARGET, "Failed to fetch context for {}: {}. Returning default 4000", model_name,
                  metadata.error());
        return DEFAULT_CONTEXT_SIZE;
    }
    log::info(OLLAMA_LOG_TARGET, "Model {} context size: {} tokens", model_name, metadata->context_size);
    return metadata->context_size;
}

}  // namespace qv::summary::ollama
