/*
 * Reads, checks, stores and interprets the translation settings record. Loading goes from the
 * store through decoding to a language fallback and returns usable defaults when the record is
 * absent or unreadable, whereas saving validates first and refuses a bad record with a message.
 * The voice tables serve both validation and the choice of voices to warm before a recording. The
 * output-language helpers resolve the optional target languages, so other code should ask them
 * instead of reading those fields directly. No settings are cached here: each load opens the store
 * through the given StoreFiles.
 */
#include "translation/settings.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "shell/commands.hpp"
#include "util/log.hpp"

namespace qv::translation {

namespace {

constexpr const char* LOG_TARGET = "app_lib::translation::settings";

// These twenty keys are the same ones that encode_translation_settings writes and
// decode_translation_settings reads, so a new field has to be added in all three places. The list
// is built once, on first use.
const std::vector<std::string>& field_names() {
    static const std::vector<std::string> names = {"enabled",
                                                   "original_audio_when_disabled",
                                                   "my_lang",
                                                   "target_lang",
                                                   "outbound_target_lang",
                                                   "inbound_target_lang",
                                                   "spoken_enabled",
                                                   "tts_voice",
                                                   "output_device",
                                                   "inbound_spoken_enabled",
                                                   "inbound_tts_voice",
                                                   "inbound_output_device",
                                                   "speaker_id_v2_enabled",
                                                   "translation_model",
                                                   "live_asr_engine",
                                                   "voxtral_delay_ms",
                                                   "vocabulary",
                                                   "auto_match_voice",
                                                   "speaker_voice_overrides",
                                                   "speech_catch_up"};
    return names;
}

struct Voice {
    std::string_view name;
    std::string_view language;
};

// The known voices and the language of each. validate accepts a speaker override only if its voice
// is listed here, and language_has_voice answers from the same table. The array size is written
// out: raise it with the list, since spare entries would be voices with an empty name.
constexpr std::array<Voice, 13> VOICES = {{{"af_heart", "en"},
                                           {"af_bella", "en"},
                                           {"am_adam", "en"},
                                           {"bf_emma", "en"},
                                           {"ef_dora", "es"},
                                           {"em_alex", "es"},
                                           {"ff_siwis", "fr"},
                                           {"native_fr_thomas", "fr"},
                                           {"native_de_anna", "de"},
                                           {"if_sara", "it"},
                                           {"im_nicola", "it"},
                                           {"pf_dora", "pt"},
                                           {"pm_alex", "pt"}}};

// The two voices that voice matching picks between, per output language.
struct MatchingPair {
    std::string_view language, first, second;
};
// German is absent because the table above has only one German voice, so voice matching has
// nothing to choose between there. Both names of a pair must also be in VOICES under the same
// language.
constexpr std::array<MatchingPair, 5> MATCHING_VOICES = {{{"fr", "ff_siwis", "native_fr_thomas"},
                                                          {"en", "af_heart", "am_adam"},
                                                          {"es", "ef_dora", "em_alex"},
                                                          {"it", "if_sara", "im_nicola"},
                                                          {"pt", "pf_dora", "pm_alex"}}};

// Used only when the recognition engine is "voxtral", and only for the two spoken languages, not
// for the output languages.
constexpr std::array<std::string_view, 13> VOXTRAL_LANGUAGES = {"ar", "de", "en", "es", "fr", "hi", "it",
                                                                "nl", "pt", "zh", "ja", "ko", "ru"};

constexpr std::size_t MAX_VOICE_OVERRIDES = 128;
// Counted in bytes, not characters: in UTF-8 an accented letter such as "é" takes two of the 256.
constexpr std::size_t MAX_OVERRIDE_KEY_BYTES = 256;

std::string supported_list() {
    std::string out;
    for (auto code : SUPPORTED_LANGUAGES) {
        if (!out.empty()) out += ", ";
        out += code;
    }
    return out;
}

// Passes the current value of out as the fallback, so a field that is absent keeps what the
// default-constructed record held. On failure out is untouched and error holds the reader's
// message.
template <class T>
bool read_into(const json::RecordReader& reader, std::string_view field, T& out, std::string& error) {
    auto value = reader.get_or<T>(field, out);
    if (!value) {
        error = std::move(value).error();
        return false;
    }
    out = std::move(*value);
    return true;
}

// Offers the reader no fallback value, unlike read_into; the reader's own rules for T decide what
// counts as a failure.
template <class T>
bool read_required(const json::RecordReader& reader, std::string_view field, T& out, std::string& error) {
    auto value = reader.get<T>(field);
    if (!value) {
        error = std::move(value).error();
        return false;
    }
    out = std::move(*value);
    return true;
}

// Checks shape only: an object whose values are all strings. Empty keys, long keys and unknown
// voice names pass here and are refused by validate when the settings are saved. The first value
// that is not a string rejects the whole map.
expected<std::map<std::string, std::string>, std::string> read_overrides(const Json& value) {
    if (!value.is_object()) return unexpected(json::invalid_type(value, "a map"));
    std::map<std::string, std::string> out;
    for (const auto& [key, voice] : value.items()) {
        if (!voice.is_string()) return unexpected(json::invalid_type(voice, "a string"));
        out[key] = voice.get<std::string>();
    }
    return out;
}

}  // namespace

bool is_supported_language(std::string_view code) {
    for (auto c : SUPPORTED_LANGUAGES)
        if (c == code) return true;
    return false;
}

std::string default_tts_voice() { return "af_heart"; }
std::string default_inbound_tts_voice() { return "ff_siwis"; }
std::string default_output_device() { return "BlackHole 2ch"; }
std::string default_translation_model() { return "auto"; }
std::string default_live_asr_engine() { return "standard"; }

// An unknown voice gives an empty view, which validate relies on to detect it. The returned view
// points at a string literal, so it stays valid for the life of the program.
std::string_view voice_language(std::string_view voice) {
    for (const auto& v : VOICES)
        if (v.name == voice) return v.language;
    return {};
}

bool language_has_voice(std::string_view language) {
    for (const auto& v : VOICES)
        if (v.language == language) return true;
    return false;
}

// Without an override of its own, the outbound side speaks target_lang: with outbound_target_lang
// unset and target_lang "en" the result is "en".
std::string outbound_output_language(const TranslationSettings& s) {
    return s.outbound_target_lang.value_or(s.target_lang);
}

// The mirror of the outbound rule: what the others say is turned into my_lang unless
// inbound_target_lang names another language.
std::string inbound_output_language(const TranslationSettings& s) {
    return s.inbound_target_lang.value_or(s.my_lang);
}

// In listen mode the microphone is expected to pick up the other side's language, so the two
// spoken languages swap roles: with my_lang "fr" and target_lang "en" it returns "en" in listen
// mode and "fr" otherwise.
std::string microphone_language(const TranslationSettings& s, bool listen_mode) {
    return listen_mode ? s.target_lang : s.my_lang;
}

Json encode_translation_settings(const TranslationSettings& s) {
    // An unset language is written as null rather than left out, so the stored record carries
    // every key and "follow the other side" is explicit.
    auto language = [](const std::optional<std::string>& code) { return code ? Json(*code) : Json(nullptr); };
    Json overrides = Json::object();
    for (const auto& [key, voice] : s.speaker_voice_overrides) overrides[key] = voice;
    return Json{{"enabled", s.enabled},
                {"original_audio_when_disabled", s.original_audio_when_disabled},
                {"my_lang", s.my_lang},
                {"target_lang", s.target_lang},
                {"outbound_target_lang", language(s.outbound_target_lang)},
                {"inbound_target_lang", language(s.inbound_target_lang)},
                {"spoken_enabled", s.spoken_enabled},
                {"tts_voice", s.tts_voice},
                {"output_device", s.output_device},
                {"inbound_spoken_enabled", s.inbound_spoken_enabled},
                {"inbound_tts_voice", s.inbound_tts_voice},
                {"inbound_output_device", s.inbound_output_device},
                {"speaker_id_v2_enabled", s.speaker_id_v2_enabled},
                {"translation_model", s.translation_model},
                {"live_asr_engine", s.live_asr_engine},
                {"voxtral_delay_ms", s.voxtral_delay_ms},
                {"vocabulary", s.vocabulary},
                {"auto_match_voice", s.auto_match_voice},
                {"speaker_voice_overrides", std::move(overrides)},
                {"speech_catch_up", s.speech_catch_up}};
}

expected<TranslationSettings, std::string> decode_translation_settings(const Json& value) {
    // The reader is opened with the full key list and the record's type name; if it refuses the
    // value, no field is read.
    auto opened = json::RecordReader::open(value, field_names(), "struct TranslationSettings");
    if (!opened) return unexpected(std::move(opened).error());
    const json::RecordReader& r = *opened;
    TranslationSettings s;
    // The && chain stops at the first field that fails, so error holds that field's message and
    // later fields are not read. The partly filled record is then discarded.
    std::string error;
    // Every field keeps its default when its key is absent, except the three required ones.
    const bool ok = read_required(r, "enabled", s.enabled, error) &&
                    read_into(r, "original_audio_when_disabled", s.original_audio_when_disabled, error) &&
                    read_required(r, "my_lang", s.my_lang, error) &&
                    read_required(r, "target_lang", s.target_lang, error) &&
                    read_required(r, "outbound_target_lang", s.outbound_target_lang, error) &&
                    read_required(r, "inbound_target_lang", s.inbound_target_lang, error) &&
                    read_into(r, "spoken_enabled", s.spoken_enabled, error) &&
                    read_into(r, "tts_voice", s.tts_voice, error) &&
                    read_into(r, "output_device", s.output_device, error) &&
                    read_into(r, "inbound_spoken_enabled", s.inbound_spoken_enabled, error) &&
                    read_into(r, "inbound_tts_voice", s.inbound_tts_voice, error) &&
                    read_into(r, "inbound_output_device", s.inbound_output_device, error) &&
                    read_into(r, "speaker_id_v2_enabled", s.speaker_id_v2_enabled, error) &&
                    read_into(r, "translation_model", s.translation_model, error) &&
                    read_into(r, "live_asr_engine", s.live_asr_engine, error) &&
                    read_into(r, "voxtral_delay_ms", s.voxtral_delay_ms, error) &&
                    read_into(r, "vocabulary", s.vocabulary, error) &&
                    read_into(r, "auto_match_voice", s.auto_match_voice, error) &&
                    read_into(r, "speech_catch_up", s.speech_catch_up, error);
    if (!ok) return unexpected(std::move(error));
    // Read apart from the chain because the map needs its own shape check. Without the key the
    // default map stays.
    if (const Json* overrides = r.find("speaker_voice_overrides")) {
        auto read = read_overrides(*overrides);
        if (!read) return unexpected(std::move(read).error());
        s.speaker_voice_overrides = std::move(*read);
    }
    return s;
}

// Syntax errors and field errors come back through the same error string, so a caller cannot tell
// them apart by type.
expected<TranslationSettings, std::string> decode_translation_settings_text(std::string_view text) {
    auto parsed = json::parse_strict(text);
    if (!parsed) return unexpected(std::move(parsed).error());
    return decode_translation_settings(*parsed);
}

// Rules are checked in order and the first one broken supplies the message. Nothing is changed: a
// bad value is refused here, whereas loading replaces an unsupported language.
expected<void, std::string> validate(const TranslationSettings& s) {
    if (s.live_asr_engine != "standard" && s.live_asr_engine != "voxtral")
        return unexpected(std::string(
            "Choose Standard or Voxtral for meeting recognition. / Choisissez Standard ou Voxtral pour la "
            "reconnaissance."));
    // Checked whichever engine is chosen, so a record using "standard" must still hold one of the
    // two delays.
    if (s.voxtral_delay_ms != 480 && s.voxtral_delay_ms != 960)
        return unexpected(std::string("Voxtral recognition delay must be 480 or 960 ms."));
    if (s.live_asr_engine == "voxtral") {
        auto spoken = [](const std::string& code) {
            for (auto c : VOXTRAL_LANGUAGES)
                if (c == code) return true;
            return false;
        };
        // Both sides are tested because the microphone may carry either one, depending on listen
        // mode. With "voxtral" and my_lang "pl" the record is refused here; with "standard" this
        // test is skipped.
        if (!spoken(s.my_lang) || !spoken(s.target_lang))
            return unexpected(std::string(
                "Voxtral does not support one of the selected spoken languages. / Voxtral ne prend pas en "
                "charge l\u2019une des langues parl\u00e9es s\u00e9lectionn\u00e9es."));
    }
    // The output languages are tested after their fallback is resolved. If outbound_target_lang is
    // unset and target_lang is bad, the message names target_lang, because that entry comes first.
    const std::pair<const char*, std::string> languages[] = {
        {"my_lang", s.my_lang},
        {"target_lang", s.target_lang},
        {"outbound_target_lang", outbound_output_language(s)},
        {"inbound_target_lang", inbound_output_language(s)}};
    for (const auto& [key, code] : languages)
        if (!is_supported_language(code))
            return unexpected(
                fmt::format("Unsupported {} '{}' (supported: {})", key, code, supported_list()));
    // The voices are held by reference into s, but the languages by value, since the helpers
    // return temporaries.
    const std::pair<const std::string&, std::string> spoken[] = {
        {s.tts_voice, outbound_output_language(s)}, {s.inbound_tts_voice, inbound_output_language(s)}};
    // Only voices with the "native_" prefix are tied to their language: "native_de_anna" with
    // output "en" is refused, while "ff_siwis" with "en" passes. An unlisted native voice has an
    // empty language and so fails for any supported one. The test applies even when speech is
    // switched off for that direction.
    for (const auto& [voice, language] : spoken)
        if (voice.rfind("native_", 0) == 0 && voice_language(voice) != language)
            return unexpected(
                fmt::format("Native voice '{}' does not support output language '{}'.", voice, language));
    // One flag gathers every override rule, so the message does not say which entry failed.
    // Exactly 128 entries and a key of exactly 256 bytes are still accepted.
    bool overrides_ok = s.speaker_voice_overrides.size() <= MAX_VOICE_OVERRIDES;
    for (const auto& [key, voice] : s.speaker_voice_overrides)
        overrides_ok = overrides_ok && !key.empty() && key.size() <= MAX_OVERRIDE_KEY_BYTES &&
                       !voice_language(voice).empty();
    if (!overrides_ok) return unexpected(std::string("Invalid speaker voice override."));
    return {};
}

// A language the program cannot translate (a file written by hand or by another version) would be
// shown and used as it stands and would make every later save fail: it falls back to its default.
TranslationSettings with_supported_languages(TranslationSettings s) {
    // The fallback codes come from a default-constructed record, so changing a default there
    // changes the fallback too.
    const TranslationSettings defaults;
    auto fall_back = [](const char* key, std::string& code, const std::string& to) {
        if (is_supported_language(code)) return;
        qv::log::warn(LOG_TARGET, "Unsupported {} '{}' in the translation settings, using '{}'", key, code,
                      to);
        code = to;
    };
    // Clearing the override, instead of substituting a code, makes the output-language helpers
    // follow target_lang or my_lang again. An unset override is valid and is left alone without a
    // warning.
    auto fall_back_optional = [](const char* key, std::optional<std::string>& code) {
        if (!code || is_supported_language(*code)) return;
        qv::log::warn(LOG_TARGET, "Unsupported {} '{}' in the translation settings, following the other side",
                      key, *code);
        code.reset();
    };
    // Each field is repaired on its own, so one bad code does not cost the user the other
    // settings.
    fall_back("my_lang", s.my_lang, defaults.my_lang);
    fall_back("target_lang", s.target_lang, defaults.target_lang);
    fall_back_optional("outbound_target_lang", s.outbound_target_lang);
    fall_back_optional("inbound_target_lang", s.inbound_target_lang);
    return s;
}

// Returns a usable record in every case and reports problems only in the log. It does not run
// validate: beyond decoding, only the language codes are checked, so other out-of-range values
// come back as stored.
TranslationSettings load_translation_settings(audio::recording::StoreFiles& stores) {
    auto store = stores.open(SETTINGS_STORE_FILE);
    // With no store there is no record to set aside, so this path only warns.
    if (!store) {
        qv::log::warn(LOG_TARGET, "Translation settings store unavailable: {}, using defaults",
                      store.error());
        return {};
    }
    // A value the file holds with a repeated key fails to decode like any other undecodable value.
    auto value = (*store)->read(SETTINGS_STORE_KEY);
    // A read that succeeds but finds nothing is the normal state before the first save, so it
    // gives defaults without a warning and sets nothing aside.
    if (value && !*value) return {};
    // A failed read is folded into the decode error, so both kinds of failure share the warning
    // and the set_aside call below.
    expected<TranslationSettings, std::string> decoded =
        value ? decode_translation_settings(**value) : unexpected(value.error());
    if (!decoded) {
        qv::log::warn(LOG_TARGET, "Failed to deserialize translation settings: {}, using defaults",
                      decoded.error());
        (*store)->set_aside("the translation settings: " + decoded.error());
        return {};
    }
    return with_supported_languages(std::move(*decoded));
}

expected<void, std::string> save_translation_settings(audio::recording::StoreFiles& stores,
                                                      const TranslationSettings& s) {
    // Validation comes before the store is opened, so a refused record leaves what is stored as it
    // was.
    if (auto valid = validate(s); !valid) return unexpected("Invalid translation settings: " + valid.error());
    auto store = stores.open(SETTINGS_STORE_FILE);
    if (!store) return unexpected("Failed to access store: " + store.error());
    Json encoded;
    // An exception while encoding becomes an ordinary error, and set has not been called yet, so
    // no half-built value reaches the store.
    try {
        encoded = encode_translation_settings(s);
    } catch (const std::exception& e) {
        return unexpected(fmt::format("Failed to serialize settings: {}", e.what()));
    }
    (*store)->set(SETTINGS_STORE_KEY, std::move(encoded));
    // set alone is not enough: the call succeeds, and logs that it did, only once save has
    // succeeded.
    if (auto saved = (*store)->save(); !saved) return unexpected("Failed to persist store: " + saved.error());
    qv::log::info(LOG_TARGET,
                  "Translation settings saved: enabled={}, my_lang={}, target_lang={}, spoken={}, voice={}, "
                  "device={}, inbound_spoken={}, inbound_voice={}, inbound_device={}, speaker_id_v2={}",
                  s.enabled, s.my_lang, s.target_lang, s.spoken_enabled, s.tts_voice, s.output_device,
                  s.inbound_spoken_enabled, s.inbound_tts_voice, s.inbound_output_device,
                  s.speaker_id_v2_enabled);
    return {};
}

// Lists language and voice pairs to load early: first the configured voice of each speaking
// direction, then the matching pairs if voice matching is on. It is empty when translation is
// disabled, whatever the spoken flags say.
std::vector<LanguageVoice> voices_to_prewarm(const TranslationSettings& s) {
    std::vector<LanguageVoice> out;
    if (!s.enabled) return out;
    const std::string outbound = outbound_output_language(s);
    const std::string inbound = inbound_output_language(s);
    if (s.spoken_enabled) out.emplace_back(outbound, s.tts_voice);
    if (s.inbound_spoken_enabled) out.emplace_back(inbound, s.inbound_tts_voice);
    if (!s.auto_match_voice) return out;
    // The pairs refer to the two local strings above, which must outlive this array.
    const std::pair<bool, const std::string&> directions[] = {{s.spoken_enabled, outbound},
                                                              {s.inbound_spoken_enabled, inbound}};
    for (const auto& [spoken, language] : directions) {
        // The matching table is keyed by two-letter codes, so a longer code could not match and is
        // skipped early.
        if (!spoken || language.size() != 2) continue;
        for (const auto& pair : MATCHING_VOICES) {
            if (pair.language != language) continue;
            for (auto voice : {pair.first, pair.second}) {
                LanguageVoice entry(language, std::string(voice));
                // Prevents warming a voice twice. With outbound "en", voice "am_adam" and matching
                // on, the list starts with am_adam, gains af_heart from the pair and skips the
                // second am_adam, ending with two entries.
                if (std::find(out.begin(), out.end(), entry) == out.end()) out.push_back(std::move(entry));
            }
        }
    }
    return out;
}

std::vector<LanguageVoice> voices_to_prewarm_for_capture(const TranslationSettings& s, bool listen_mode) {
    if (!listen_mode) return voices_to_prewarm(s);
    // Outbound speech is not played in listen mode, so it is switched off in a copy and the
    // caller's settings stay as they are. Clearing the flag drops both the configured outbound
    // voice and its matching pair; inbound voices remain.
    TranslationSettings heard = s;
    heard.spoken_enabled = false;
    return voices_to_prewarm(heard);
}

TranslationSettings StoredSettingsTranslationPort::load_settings() {
    // Reads the store afresh on each call, so a save made in between is picked up. stores_ must
    // not be null.
    return load_translation_settings(*stores_);
}

// The list is fixed at compile time, so it is registered as a constant built once here. It comes
// from the same SUPPORTED_LANGUAGES that validate uses, so the codes offered are the codes
// accepted.
void register_settings_commands(shell::CommandTable& table) {
    Json codes = Json::array();
    for (auto code : SUPPORTED_LANGUAGES) codes.push_back(std::string(code));
    table.add_constant("get_supported_translation_languages", std::move(codes));
}

}  // namespace qv::translation
