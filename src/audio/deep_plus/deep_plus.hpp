#pragma once
// Duvo+: the user's own transcription server as the remote tier of the deep transcript.
//
//   auto settings = DeepPlusSettings::load(pool, secrets);       // the key from the secret store
//   if (settings && settings->is_ready()) {
//       auto client = DeepPlusClient::create(*settings);          // validates first
//       auto text = (*client)->transcribe(samples_16k_mono, "auto");
//   }
//
// The server speaks the OpenAI-style audio-transcription protocol behind TLS. Its certificate is
// trusted by one pinned SHA-256 fingerprint of its end-entity certificate, checked inside the
// handshake (no chain, host name or date check, so a self-signed certificate works); redirects are
// never followed; no proxy is used; 10 s to connect and 120 s for the whole request.
//
// The API key lives in the secret store under KEY_SLOT; the row's `api_key` column holds the empty
// text (a key an earlier database kept there is read and moved into the store on load). The key
// never reaches a log line, an error text or an event.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/pool.hpp"
#include "platform/secret_store.hpp"
#include "util/expected.hpp"
#include "util/fields.hpp"
#include "util/http.hpp"
#include "util/http_client.hpp"
#include "util/json.hpp"

namespace qv::audio::deep_plus {

inline constexpr const char* LOG_TARGET = "app_lib::audio::deep_plus";
inline constexpr const char* KEY_SLOT = "deep_plus_settings.api_key";
// What get_deep_plus_settings answers for a stored key: eight U+2022 bullets. Saving it keeps the key.
inline constexpr const char* KEY_MASK =
    "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022";

inline constexpr const char* INVALID_ORIGIN = "Invalid Duvo+ HTTPS origin.";
inline constexpr const char* NOT_AN_ORIGIN =
    "Duvo+ server must be an HTTPS origin without credentials, path, query or fragment.";
inline constexpr const char* NEEDS_KEY_AND_MODEL = "Duvo+ needs a valid API key and model.";
inline constexpr const char* NEEDS_FINGERPRINT =
    "Duvo+ needs a SHA-256 certificate fingerprint (64 hex digits).";
inline constexpr const char* PIN_MISMATCH = "Duvo+ certificate does not match the pinned fingerprint";
inline constexpr const char* REQUEST_FAILED = "Duvo+ request";
inline constexpr const char* BODY_FAILED = "Duvo+ response body";
inline constexpr const char* INVALID_RESPONSE = "Invalid Duvo+ transcript response";
inline constexpr const char* KEY_FOR_OTHER_SERVER =
    "The saved Duvo+ key belongs to another server. Enter the API key for this server.";
inline constexpr const char* FILL_IN_FIRST = "Fill in the server, key and certificate fingerprint first.";
inline constexpr const char* TRANSCRIPTIONS_PATH = "/v1/audio/transcriptions";

inline constexpr std::chrono::seconds CONNECT_TIMEOUT{10};
inline constexpr std::chrono::seconds REQUEST_TIMEOUT{120};

// A failure with its outermost text (what commands answer) and the texts of its causes, outermost
// first (for the log).
struct Failure {
    std::string message;
    std::vector<std::string> causes;

    // "message: cause: cause".
    std::string chain() const;
};

struct DeepPlusSettings {
    bool enabled = false;
    std::string endpoint;
    std::string api_key;
    std::string tls_fingerprint;
    std::string model;

    QV_FIELDS(DeepPlusSettings, QV_FIELD(enabled), QV_FIELD(endpoint), QV_FIELD(api_key),
              QV_FIELD(tls_fingerprint), QV_FIELD(model))

    // Row '1' of deep_plus_settings with the key of the secret store (else of the column).
    static expected<DeepPlusSettings, std::string> load(database::Pool& pool, platform::SecretStore& secrets);
    // The first rule broken: the origin, the key and model, the fingerprint.
    static expected<void, std::string> validate(const DeepPlusSettings& settings);
    bool is_ready() const { return enabled && validate(*this).has_value(); }
};

// The record as the settings form reads it; `api_key` as given.
Json to_json(const DeepPlusSettings& settings);

// The origin rule on a trimmed endpoint, read as the WHATWG URL standard reads it.
expected<http::Url, std::string> endpoint_url(std::string_view endpoint);
// The origin used for requests: the URL's serialisation without its trailing "/".
std::string origin_of(const http::Url& url);
// 64 lower-case hex digits for a valid fingerprint; shorter or empty otherwise. Never fails.
std::string normalize_fingerprint(std::string_view fingerprint);
// A canonical 16 kHz mono 16-bit PCM WAV file of the samples.
std::string wav_bytes(const std::vector<float>& samples);

// One request's parts, in their order: file (the WAV), model, temperature, response_format and,
// unless the language is "auto", language.
struct MultipartBody {
    std::string content_type;  // "multipart/form-data; boundary=..."
    std::string body;
};
MultipartBody transcription_request_body(const std::string& wav, const std::string& model,
                                         const std::string& language);

class DeepPlusClient {
public:
    static expected<std::shared_ptr<DeepPlusClient>, std::string> create(const DeepPlusSettings& settings);

    // The server's text for one window, trimmed. Safe to call from several threads at once.
    expected<std::string, Failure> transcribe(const std::vector<float>& samples, const std::string& language) const;

    const std::string& endpoint() const { return endpoint_; }
    const std::string& model() const { return model_; }

private:
    DeepPlusClient() = default;
    std::string endpoint_;
    std::string api_key_;
    std::string model_;
    std::shared_ptr<http::Client> http_;
};

// The stored record as `get_deep_plus_settings` answers it: the key masked when one is stored.
expected<Json, std::string> get_settings_command(database::Pool& pool, platform::SecretStore& secrets);
// Validates an enabled record; stores the key in the secret store and the rest in the row. A failed
// save changes neither the row nor the store's item.
expected<void, std::string> save_settings_command(database::Pool& pool, platform::SecretStore& secrets,
                                                  DeepPlusSettings settings);
// One second of silence through the stored settings; the success text with the elapsed seconds.
expected<std::string, std::string> test_command(database::Pool& pool, platform::SecretStore& secrets);
expected<bool, std::string> ready_command(database::Pool& pool, platform::SecretStore& secrets);

}  // namespace qv::audio::deep_plus

namespace qv::json {
template <>
struct Reader<audio::deep_plus::DeepPlusSettings> {
    static expected<audio::deep_plus::DeepPlusSettings, std::string> read(const Json& v);
};
}  // namespace qv::json
