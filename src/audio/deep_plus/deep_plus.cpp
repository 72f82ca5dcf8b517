/*
 * Sends audio samples to a user-configured transcription server over pinned HTTPS, and loads,
 * checks and saves the settings this needs. A setting lives in two places: the key in the secret
 * store, the other fields in a database row, with the row's key column as a fallback. Loading
 * joins the two, validation checks the result, and a client built from it turns samples into a WAV
 * upload and the JSON answer into text. The command functions at the end wrap these steps, and the
 * key goes out to the form only as a mask, which a later save turns back into the stored key.
 */
#include "audio/deep_plus/deep_plus.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <mutex>
#include <random>

#include "database/repositories/common.hpp"
#include "util/key_mask.hpp"
#include "database/repositories/deep_plus_setting.hpp"
#include "util/log.hpp"
#include "util/unicode.hpp"

namespace qv::audio::deep_plus {
namespace {

std::string trimmed(std::string_view s) { return std::string(unicode::trim_unicode(s)); }

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Appends the lowest byte first, the order WAV headers use whatever the host's own byte order is:
// 16 becomes 10 00 00 00 in hex.
void put_u32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void put_u16(std::string& out, std::uint16_t v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>(v >> 8));
}

// Scales by 32767 and cuts toward zero, so 0.5 gives 16383.5 and then 16383, while 1.5 is clamped
// and gives 32767. NaN is turned into silence first, because clamping would let it through and
// converting it to an integer is undefined.
std::int16_t to_i16(float x) {
    if (std::isnan(x)) return 0;
    const float scaled = std::clamp(x, -1.0f, 1.0f) * 32767.0f;
    const float t = std::trunc(scaled);
    if (t >= 32767.0f) return 32767;
    if (t <= -32768.0f) return -32768;
    return static_cast<std::int16_t>(t);
}

// The boundary must not occur inside any part. Nothing searches the body for it, so the 24 random
// hex digits (96 bits) are what keep it apart from the sample bytes.
std::string random_boundary() {
    static constexpr char HEX[] = "0123456789abcdef";
    std::random_device rd;
    std::string b = "----quorvantelix-";
    for (int i = 0; i < 24; ++i) b.push_back(HEX[rd() % 16]);
    return b;
}

// The stored row without the key's lookup.
struct StoredRow {
    DeepPlusSettings settings;  // api_key: the column's text
};

// Fails both when the query fails and when it succeeds but finds no row, so a caller that gets a
// value has a real row. The key in it is the column's text, which may be empty or superseded by
// the secret store's item; load makes that choice.
expected<StoredRow, std::string> read_row(database::Pool& pool) {
    auto conn = pool.acquire();
    if (!conn) return unexpected(conn.error().to_string());
    auto row = database::repositories::deep_plus_setting::read_deep_plus_row(conn->get());
    if (!row) return unexpected(row.error().to_string());
    if (!*row) return unexpected(database::DbError::row_not_found().to_string());
    StoredRow out;
    out.settings.enabled = (*row)->enabled;
    out.settings.endpoint = std::move((*row)->endpoint);
    out.settings.api_key = std::move((*row)->api_key);
    out.settings.tls_fingerprint = std::move((*row)->tls_fingerprint);
    out.settings.model = std::move((*row)->model);
    return out;
}

expected<void, std::string> write_row(database::Pool& pool, const DeepPlusSettings& s) {
    auto conn = pool.acquire();
    if (!conn) return unexpected(conn.error().to_string());
    // The fields are filled by position, so their order has to follow the row type's. The key's
    // place gets an empty string, since a key is saved through the secret store and not through
    // this write.
    const database::repositories::deep_plus_setting::DeepPlusRow row{s.enabled, s.endpoint, std::string(),
                                                                     s.tls_fingerprint, s.model};
    auto done = database::repositories::deep_plus_setting::write_deep_plus_row_without_key(conn->get(), row);
    if (!done) return unexpected(done.error().to_string());
    return {};
}

std::string endpoint_for_storage(std::string_view endpoint) {
    std::string e = trimmed(endpoint);
    while (!e.empty() && e.back() == '/') e.pop_back();
    return e;
}

}  // namespace

// Joins the message and its causes, outermost first: message "A" with causes "B" and "C" gives "A:
// B: C".
std::string Failure::chain() const {
    std::string out = message;
    for (const auto& c : causes) out += ": " + c;
    return out;
}

// Accepts only a bare https origin: no user, password, query or fragment, and no path beyond "/".
// The two errors differ: text that isn't a URL gives INVALID_ORIGIN, while a readable URL that
// breaks the rule, such as one with http, gives NOT_AN_ORIGIN.
expected<http::Url, std::string> endpoint_url(std::string_view endpoint) {
    auto url = http::parse_web_url(unicode::trim_unicode(endpoint));
    if (!url) {
        // The web reader takes only http and https; any other absolute URL breaks the origin rule
        // rather than being no URL at all ("host:8443" is a URL of scheme "host").
        const std::string_view t = unicode::trim_unicode(endpoint);
        const auto colon = t.find(':');
        const bool has_scheme = colon != std::string_view::npos && colon > 0 &&
                                std::isalpha(static_cast<unsigned char>(t[0])) &&
                                std::all_of(t.begin(), t.begin() + static_cast<std::ptrdiff_t>(colon), [](char c) {
                                    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' ||
                                           c == '.';
                                });
        const std::string scheme = has_scheme ? unicode::to_lower_unicode(t.substr(0, colon)) : std::string();
        if (has_scheme && scheme != "http" && scheme != "https") return unexpected(std::string(NOT_AN_ORIGIN));
        return unexpected(std::string(INVALID_ORIGIN));
    }
    const http::Url& u = *url;
    if (u.scheme != "https" || u.host.empty() || !u.user.empty() || !u.password.empty() || u.query ||
        u.fragment || u.path != "/")
        return unexpected(std::string(NOT_AN_ORIGIN));
    return url;
}

// Drops the final slash of the serialized URL because the client appends the request path directly
// to this text.
std::string origin_of(const http::Url& url) {
    std::string s = http::serialize(url);
    if (!s.empty() && s.back() == '/') s.pop_back();
    return s;
}

// Brings a fingerprint to plain lower-case hex: "AB:CD 12" becomes "abcd12". Any other character
// makes the whole result empty, which validate then refuses by its length. The prefix has to go
// first, as its own letters would otherwise trigger that.
std::string normalize_fingerprint(std::string_view fingerprint) {
    std::string_view t = unicode::trim_unicode(fingerprint);
    for (std::string_view prefix : {"SHA256 Fingerprint=", "sha256 Fingerprint="})
        if (t.starts_with(prefix)) {
            t.remove_prefix(prefix.size());
            break;
        }
    std::string out;
    for (char c : t) {
        if (is_hex(c)) {
            out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
        } else if (c == ':' || c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r') {
            continue;
        } else {
            return {};
        }
    }
    return out;
}

expected<void, std::string> DeepPlusSettings::validate(const DeepPlusSettings& s) {
    if (auto url = endpoint_url(s.endpoint); !url) return unexpected(std::move(url).error());
    // The line-break test looks at the untrimmed key, so even a trailing newline is refused. The
    // key ends up in a request header, where a line break would start a new header line.
    if (trimmed(s.api_key).empty() || s.api_key.find_first_of("\r\n") != std::string::npos)
        return unexpected(std::string(NEEDS_KEY_AND_MODEL));
    if (trimmed(s.model).empty()) return unexpected(std::string(NEEDS_KEY_AND_MODEL));
    // A SHA-256 digest is 32 bytes, hence 64 hex digits once separators are gone.
    if (normalize_fingerprint(s.tls_fingerprint).size() != 64) return unexpected(std::string(NEEDS_FINGERPRINT));
    return {};
}

// The secret store's item wins, and the column's text is used when there is none or the lookup
// fails. Only a failed row read makes the load fail; trouble with the secret store or the move is
// logged and the settings still come back. Note that loading can write: it may move a key out of
// the column.
expected<DeepPlusSettings, std::string> DeepPlusSettings::load(database::Pool& pool,
                                                               platform::SecretStore& secrets) {
    auto row = read_row(pool);
    if (!row) return unexpected(std::move(row).error());
    DeepPlusSettings s = std::move(row->settings);
    const std::string column = std::exchange(s.api_key, std::string());
    auto item = secrets.get(KEY_SLOT);
    if (item && *item) {
        s.api_key = std::move(**item);
        return s;
    }
    if (!item) log::warn(LOG_TARGET, "Secret store lookup failed for {}: {}", KEY_SLOT, item.error());
    s.api_key = column;
    // A key an earlier database kept in the column moves into the secret store.
    if (item && !column.empty()) {
        // The key is stored in its new place before the column is cleared, so a failure in between
        // leaves it in both places rather than in neither. After a failed lookup no move is tried,
        // since the store might already hold a newer item.
        if (auto moved = secrets.set(KEY_SLOT, column); moved) {
            std::optional<std::string> failed;
            if (auto conn = pool.acquire(); !conn) {
                failed = conn.error().to_string();
            } else if (auto done = database::repositories::deep_plus_setting::clear_moved_deep_plus_key(
                           conn->get(), column);
                       !done) {
                failed = done.error().to_string();
            }
            if (!failed)
                log::info(LOG_TARGET, "Moved the stored key of {} into the secret store", KEY_SLOT);
            else
                log::warn(LOG_TARGET, "Could not clear the stored key of {}: {}", KEY_SLOT, *failed);
        } else {
            log::warn(LOG_TARGET, "Could not move the stored key of {} into the secret store: {}", KEY_SLOT,
                      moved.error());
        }
    }
    return s;
}

Json to_json(const DeepPlusSettings& s) { return fields::to_json(s); }

// Builds a 44-byte header plus 16-bit mono PCM at 16 kHz. The rate is written as a constant and
// nothing is resampled, so callers must pass mono samples already at 16 kHz. One second, 16000
// samples, gives 32000 data bytes and 32044 in all.
std::string wav_bytes(const std::vector<float>& samples) {
    const auto data_size = static_cast<std::uint32_t>(samples.size() * 2);
    std::string out;
    out.reserve(44 + data_size);
    out += "RIFF";
    // The size counts what follows this field: 4 bytes for "WAVE", 24 for the format chunk and 8
    // for the data chunk's header make 36, plus the data.
    put_u32(out, 36 + data_size);
    out += "WAVE";
    out += "fmt ";
    put_u32(out, 16);
    put_u16(out, 1);
    put_u16(out, 1);
    put_u32(out, 16000);
    // Bytes per second: 16000 frames of 2 bytes each.
    put_u32(out, 32000);
    put_u16(out, 2);
    put_u16(out, 16);
    out += "data";
    put_u32(out, data_size);
    for (float x : samples) put_u16(out, static_cast<std::uint16_t>(to_i16(x)));
    return out;
}

MultipartBody transcription_request_body(const std::string& wav, const std::string& model,
                                         const std::string& language) {
    const std::string boundary = random_boundary();
    std::string body;
    body.reserve(wav.size() + 1024);
    // The extra text follows the name on the same line and may carry further header lines, as the
    // file part does. The blank line after it ends the part's headers.
    auto part = [&](const char* name, const std::string& value, const char* extra_headers) {
        body += "--" + boundary + "\r\n";
        body += fmt::format("Content-Disposition: form-data; name=\"{}\"{}\r\n", name, extra_headers);
        body += "\r\n";
        body += value;
        body += "\r\n";
    };
    part("file", wav, "; filename=\"window.wav\"\r\nContent-Type: audio/wav");
    part("model", model, "");
    part("temperature", "0", "");
    part("response_format", "json", "");
    // "auto" is not sent as a value; leaving the field out leaves the language to the server.
    if (language != "auto") part("language", language, "");
    body += "--" + boundary + "--\r\n";
    return {"multipart/form-data; boundary=" + boundary, std::move(body)};
}

// Validation runs first, and the unchecked use of the parsed URL below relies on it. Key and model
// are trimmed here, as validate only tests their trimmed form.
expected<std::shared_ptr<DeepPlusClient>, std::string> DeepPlusClient::create(const DeepPlusSettings& settings) {
    if (auto valid = DeepPlusSettings::validate(settings); !valid) return unexpected(std::move(valid).error());
    auto url = endpoint_url(settings.endpoint);
    http::ClientOptions options;
    options.redirects = http::Redirects::None;
    options.https_only = true;
    options.no_proxy = true;
    options.strict_tls = true;
    options.pinned_leaf_sha256 = normalize_fingerprint(settings.tls_fingerprint);
    options.connect_timeout = CONNECT_TIMEOUT;
    options.overall_timeout = REQUEST_TIMEOUT;
    auto http = http::Client::create(std::move(options));
    if (!http) return unexpected(std::move(http).error());
    std::shared_ptr<DeepPlusClient> client(new DeepPlusClient());
    client->endpoint_ = origin_of(*url);
    client->api_key_ = trimmed(settings.api_key);
    client->model_ = trimmed(settings.model);
    client->http_ = std::move(*http);
    return client;
}

// Goes on only while each stage succeeds: response head, 2xx status, body, JSON object, string
// "text". The Failure's message names the stage and its causes hold the detail. An empty
// transcript is a success.
expected<std::string, Failure> DeepPlusClient::transcribe(const std::vector<float>& samples,
                                                          const std::string& language) const {
    auto body = transcription_request_body(wav_bytes(samples), model_, language);
    http::Request request;
    request.method = "POST";
    request.url = endpoint_ + TRANSCRIPTIONS_PATH;
    request.headers = {{"Authorization", "Bearer " + api_key_}, {"Content-Type", body.content_type}};
    request.body = std::move(body.body);
    http::Transfer transfer(*http_, std::move(request));
    auto head = transfer.wait_head();
    if (!head) {
        Failure f{REQUEST_FAILED, {}};
        // The pin mismatch goes before the transport's own detail, so the chained text names it
        // first.
        if (head.error().pin_mismatch) f.causes.emplace_back(PIN_MISMATCH);
        if (!head.error().detail.empty()) f.causes.push_back(head.error().detail);
        return unexpected(std::move(f));
    }
    if (head->status < 200 || head->status > 299)
        return unexpected(Failure{fmt::format("Duvo+ server returned {}", http::status_line(static_cast<int>(head->status))), {}});
    auto text = transfer.read_body();
    if (!text) return unexpected(Failure{BODY_FAILED, {text.error().detail}});
    auto parsed = json::parse_strict(*text);
    if (!parsed) return unexpected(Failure{INVALID_RESPONSE, {parsed.error()}});
    if (!parsed->is_object()) return unexpected(Failure{INVALID_RESPONSE, {json::invalid_type(*parsed, "struct TranscriptResponse")}});
    auto it = parsed->find("text");
    if (it == parsed->end()) return unexpected(Failure{INVALID_RESPONSE, {json::missing_field("text")}});
    if (!it->is_string()) return unexpected(Failure{INVALID_RESPONSE, {json::invalid_type(*it, "a string")}});
    return trimmed(it->get<std::string>());
}

expected<Json, std::string> get_settings_command(database::Pool& pool, platform::SecretStore& secrets) {
    auto s = DeepPlusSettings::load(pool, secrets);
    if (!s) return unexpected(std::move(s).error());
    // Masked only when a key exists, so an empty field tells the form that none is stored.
    if (!s->api_key.empty()) s->api_key = KEY_MASK;
    return to_json(*s);
}

// Saves the key first and the row second, and puts the earlier key back if the row can't be
// written. A save that fails before the key step changes nothing.
expected<void, std::string> save_settings_command(database::Pool& pool, platform::SecretStore& secrets,
                                                  DeepPlusSettings settings) {
    // The mask the form was given stands for the stored key. One save at a time, so the key kept is
    // the one stored with the endpoint it is compared with.
    static std::mutex saving;
    std::lock_guard lock(saving);
    const bool keep_key = settings.api_key == KEY_MASK;
    std::optional<std::string> previous;
    {
        // Read even when a new key was entered, because the rollback below needs the earlier item.
        // If it can't be read, the save stops here, before anything has been changed.
        auto item = secrets.get(KEY_SLOT);
        if (!item) return unexpected(std::move(item).error());
        previous = std::move(*item);
    }
    if (keep_key) {
        auto row = read_row(pool);
        if (!row) return unexpected(std::move(row).error());
        settings.api_key = previous ? *previous : row->settings.api_key;
        // The stored key goes to the server it was stored with only: a save that names another
        // server needs that server's key.
        if (!trimmed(settings.api_key).empty() && endpoint_url(settings.endpoint) &&
            !keys::same_origin(trimmed(row->settings.endpoint), trimmed(settings.endpoint)))
            return unexpected(std::string(KEY_FOR_OTHER_SERVER));
    }
    // A disabled setting may be saved incomplete; the full check applies only once it is switched
    // on.
    if (settings.enabled)
        if (auto valid = DeepPlusSettings::validate(settings); !valid) return unexpected(std::move(valid).error());

    const std::string key = trimmed(settings.api_key);
    // An empty key removes the item instead of storing an empty one, which load would take as a
    // present key.
    auto stored = key.empty() ? secrets.remove(KEY_SLOT) : secrets.set(KEY_SLOT, key);
    if (!stored) return unexpected(std::move(stored).error());
    DeepPlusSettings row;
    row.enabled = settings.enabled;
    row.endpoint = endpoint_for_storage(settings.endpoint);
    // With the setting disabled, a fingerprint holding a foreign character gets this far and is
    // stored as empty.
    row.tls_fingerprint = normalize_fingerprint(settings.tls_fingerprint);
    row.model = trimmed(settings.model);
    if (auto written = write_row(pool, row); !written) {
        // The row stayed as it was: so does the item.
        auto restored = previous ? secrets.set(KEY_SLOT, *previous) : secrets.remove(KEY_SLOT);
        if (!restored)
            log::warn(LOG_TARGET, "Could not put back the earlier item of {}: {}", KEY_SLOT, restored.error());
        return written;
    }
    return {};
}

// Sends one second of silence through the same path as real audio, whether or not the setting is
// enabled. Any well-formed answer passes, even an empty text. The log gets the whole chain of
// causes, the caller only the message.
expected<std::string, std::string> test_command(database::Pool& pool, platform::SecretStore& secrets) {
    auto s = DeepPlusSettings::load(pool, secrets);
    if (!s) return unexpected(std::move(s).error());
    // Catches a form not yet filled in with its own message; a missing model is left to the
    // validation in create.
    if (s->endpoint.empty() || s->api_key.empty() || s->tls_fingerprint.empty())
        return unexpected(std::string(FILL_IN_FIRST));
    auto client = DeepPlusClient::create(*s);
    if (!client) return unexpected(std::move(client).error());
    const auto started = std::chrono::steady_clock::now();
    auto text = (*client)->transcribe(std::vector<float>(16000, 0.0f), "auto");
    if (!text) {
        log::warn(LOG_TARGET, "Duvo+ test failed: {}", text.error().chain());
        return unexpected(text.error().message);
    }
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    return fmt::format("Duvo+ server reached, certificate matches, model answered in {:.1f} s.", elapsed);
}

// A failed load is reported as an error, not as "not ready".
expected<bool, std::string> ready_command(database::Pool& pool, platform::SecretStore& secrets) {
    auto s = DeepPlusSettings::load(pool, secrets);
    if (!s) return unexpected(std::move(s).error());
    return s->is_ready();
}

}  // namespace qv::audio::deep_plus

namespace qv::json {

expected<audio::deep_plus::DeepPlusSettings, std::string> Reader<audio::deep_plus::DeepPlusSettings>::read(
    const Json& v) {
    return fields::read<audio::deep_plus::DeepPlusSettings>(v, {"struct DeepPlusSettings"});
}

}  // namespace qv::json
