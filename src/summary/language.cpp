/*
 * Detects the language of transcript texts and keeps a meeting's language codes in the
 * metadata.json of its folder. Detection asks CLD2 about each text that is long enough and lets
 * the texts vote by letter count. Storage goes from the meeting id through its database row to the
 * folder, then to one key of the JSON file, and codes are normalised both when written and when
 * read. Writers hold one shared lock and replace the file through a temporary one. The commands at
 * the end sit on these functions; the detection command stores nothing.
 */
#include "summary/language.hpp"

#include <cld2/public/compact_lang_det.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <system_error>

#include "audio/recording/file_write.hpp"
#include "audio/recording/meeting_folder.hpp"
#include "database/repositories/common.hpp"
#include "database/repositories/meeting.hpp"
#include "shell/commands.hpp"
#include "summary/processor/markdown.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/unicode.hpp"

namespace qv::summary::language {
namespace {

namespace fs = std::filesystem;
constexpr const char* TARGET = "app_lib::summary::language";
constexpr const char* METADATA_FILE = "metadata.json";

// Maps CLD2's language to the code used here. Both Chinese scripts give "zh", so detection never
// yields "zh-tw". Null means CLD2 named a language outside this list, which
// detect_summary_language keeps apart from no language at all.
const char* code_of(CLD2::Language language) {
    switch (language) {
        case CLD2::ENGLISH:
            return "en";
        case CLD2::RUSSIAN:
            return "ru";
        case CLD2::CHINESE:
        case CLD2::CHINESE_T:
            return "zh";
        case CLD2::SPANISH:
            return "es";
        case CLD2::PORTUGUESE:
            return "pt";
        case CLD2::ITALIAN:
            return "it";
        case CLD2::FRENCH:
            return "fr";
        case CLD2::GERMAN:
            return "de";
        case CLD2::ARABIC:
            return "ar";
        case CLD2::HEBREW:
            return "he";
        case CLD2::POLISH:
            return "pl";
        case CLD2::KOREAN:
            return "ko";
        case CLD2::NORWEGIAN:
            return "no";
        case CLD2::DANISH:
            return "da";
        case CLD2::SWEDISH:
            return "sv";
        case CLD2::FINNISH:
            return "fi";
        case CLD2::UKRAINIAN:
            return "uk";
        case CLD2::HINDI:
            return "hi";
        case CLD2::INDONESIAN:
            return "id";
        case CLD2::TURKISH:
            return "tr";
        case CLD2::DUTCH:
            return "nl";
        case CLD2::HUNGARIAN:
            return "hu";
        case CLD2::CZECH:
            return "cs";
        case CLD2::GREEK:
            return "el";
        case CLD2::ROMANIAN:
            return "ro";
        case CLD2::TAMIL:
            return "ta";
        case CLD2::VIETNAMESE:
            return "vi";
        case CLD2::THAI:
            return "th";
        case CLD2::JAPANESE:
            return "ja";
        default:
            return nullptr;
    }
}

// Changes ASCII letters only, whatever the locale, and leaves the bytes of multi-byte characters
// alone.
std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::optional<std::string> read_file(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream bytes;
    if (in) bytes << in.rdbuf();
    // An empty file gives an empty string, not null: inserting nothing sets the fail bit on
    // `bytes`, while this test looks at `in`.
    if (!in || in.bad()) return std::nullopt;
    return bytes.str();
}

// The reply shape shared by the get and save commands. A missing language is an explicit null, and
// `storage` tells the caller whether the metadata file was used or the meeting has no folder.
Json response(const std::optional<std::string>& language, const char* storage) {
    Json out = Json::object();
    out["language"] = language ? Json(*language) : Json(nullptr);
    out["storage"] = storage;
    return out;
}

// The whole object with keys in ascending byte order at every level, two-space indented.
expected<std::string, std::string> render_sorted(const Json& object) {
    try {
        // The default nlohmann::json keeps object members in a std::map, so parsing the dumped
        // text again sorts the keys at every level. Dumping throws on strings that are not UTF-8,
        // which the catch turns into an error.
        return nlohmann::json::parse(object.dump()).dump(2);
    } catch (const std::exception&) {
        return unexpected(std::string("Failed to serialize metadata.json"));
    }
}

}  // namespace

const char* reason_text(SummaryLanguageDetectionReason reason) {
    switch (reason) {
        case SummaryLanguageDetectionReason::Detected:
            return "detected";
        case SummaryLanguageDetectionReason::Tie:
            return "tie";
        case SummaryLanguageDetectionReason::LowConfidence:
            return "low_confidence";
        case SummaryLanguageDetectionReason::Unsupported:
            return "unsupported";
        case SummaryLanguageDetectionReason::Empty:
            return "empty";
    }
    // Reached only by a value outside the enumerators, so that every path returns a text.
    return "empty";
}

Json to_json(const SummaryLanguageDetection& detection) { return fields::to_json(detection); }

// Asks CLD2 about one text. Null means it recognised no language; a result without a code means it
// recognised one that code_of does not list. The caller treats the first as low confidence and the
// second as unsupported.
std::optional<FacilityResult> detect_with_facility(std::string_view text) {
    CLD2::Language top3[3];
    int percent3[3] = {0, 0, 0};
    int text_bytes = 0;
    bool reliable = false;
    // The `true` says the text is plain, so CLD2 does not look for HTML markup in it.
    CLD2::ExtDetectLanguageSummary(text.data(), static_cast<int>(text.size()), true, top3, percent3,
                                   &text_bytes, &reliable);
    // The summary language CLD2 returns may differ from its top scorer; the top one is the answer.
    const CLD2::Language top = top3[0];
    if (top == CLD2::UNKNOWN_LANGUAGE) return std::nullopt;
    FacilityResult out;
    if (const char* code = code_of(top)) out.code = code;
    // CLD2 reports the share of the text in its top language as a whole percentage. 87 becomes
    // 0.87, the scale on which MIN_CONFIDENCE is compared.
    out.confidence = percent3[0] / 100.0;
    return out;
}

// Counts code points with the Unicode Alphabetic property, not bytes, so scripts with multi-byte
// letters are not overweighted. "Año 24" counts 3: the two-byte ñ is one letter, and the space and
// digits are none. Malformed sequences come back negative and are skipped.
std::size_t count_letters(std::string_view text) {
    std::size_t letters = 0;
    std::int32_t i = 0;
    const auto length = static_cast<std::int32_t>(text.size());
    while (i < length) {
        UChar32 c;
        U8_NEXT(text.data(), i, length, c);
        if (c >= 0 && u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) ++letters;
    }
    return letters;
}

// Each text votes for its language with its letter count, so one long text can outweigh several
// short ones. The three flags remember why texts failed to vote and matter only when no text
// voted.
SummaryLanguageDetection detect_summary_language(const std::vector<std::string>& texts) {
    std::map<std::string, std::uint64_t> weights;
    bool counted = false, unsupported = false, low_confidence = false;
    for (const std::string& raw : texts) {
        const std::string_view text = unicode::trim_unicode(raw);
        const std::size_t letters = count_letters(text);
        // Texts with too few letters are left out before `counted` is set, so a list of nothing
        // but short texts ends as Empty rather than LowConfidence.
        if (letters < MIN_LETTERS) continue;
        counted = true;
        auto found = detect_with_facility(text);
        // Confidence is tested before the code, so a weak guess at an unlisted language counts as
        // low confidence, not as unsupported.
        if (!found || found->confidence < MIN_CONFIDENCE) {
            low_confidence = true;
        } else if (!found->code) {
            unsupported = true;
        } else {
            weights[*found->code] += letters;
        }
    }
    if (!weights.empty()) {
        std::uint64_t best = 0;
        // The highest weight is found first and the languages holding it are counted after. With
        // en 300, de 300 and fr 120, `at_best` ends at 2 and the result is a tie; with en 301 it
        // would be "en". The weights are integers, so the equality test is exact.
        for (const auto& [code, weight] : weights) best = std::max(best, weight);
        const std::string* winner = nullptr;
        int at_best = 0;
        for (const auto& [code, weight] : weights)
            if (weight == best) {
                ++at_best;
                winner = &code;
            }
        if (at_best > 1) return {std::nullopt, SummaryLanguageDetectionReason::Tie};
        return {*winner, SummaryLanguageDetectionReason::Detected};
    }
    if (!counted) return {std::nullopt, SummaryLanguageDetectionReason::Empty};
    // Unsupported is reported only if every counted text failed for that reason. One
    // low-confidence text among them makes the whole result LowConfidence.
    if (unsupported && !low_confidence) return {std::nullopt, SummaryLanguageDetectionReason::Unsupported};
    return {std::nullopt, SummaryLanguageDetectionReason::LowConfidence};
}

// Runs the same vote on a single text. At most one language can then hold a weight, so a tie
// cannot occur here.
std::optional<std::string> detect_summary_language_from_text(const std::string& text) {
    auto detection = detect_summary_language({text});
    if (detection.language) {
        log::info(TARGET, "Detected transcript summary language for normalization: {}", *detection.language);
    } else {
        log::info(TARGET, "Transcript summary language unknown for normalization: {}",
                  reason_text(detection.reason));
    }
    return detection.language;
}

// Brings a code to the stored form: trimmed, lower case, hyphens for underscores, and the region
// dropped except for "zh-tw". " PT_br " becomes "pt-br", is checked against the processor's
// language names, and ends as "pt".
expected<std::string, std::string> normalise_supported_summary_language(std::string_view value) {
    std::string code = ascii_lower(unicode::trim_unicode(value));
    for (char& c : code)
        if (c == '_') c = '-';
    if (code.empty()) return unexpected(std::string("Unsupported summary language: empty"));
    // The lookup sees the full code, before the region is cut, so an unknown region can be refused
    // even when its base language is known. The message quotes the value as received.
    if (!processor::language_name_from_code(code))
        return unexpected("Unsupported summary language: " + std::string(value));
    // Must precede the cut at the hyphen, which would reduce it to "zh" and lose the distinction.
    if (code == "zh-tw") return code;
    if (code == "zh-cn") return std::string("zh");
    // Without a hyphen, find returns npos and substr keeps the whole code.
    return code.substr(0, code.find('-'));
}

// Tells an absent value from a broken file. No file, a root that is no object, a missing key, a
// value that is no string and a blank string all give an empty optional; unreadable or unparsable
// content and an unsupported code are errors.
expected<std::optional<std::string>, std::string> read_language_field_from_metadata(const fs::path& folder,
                                                                                    std::string_view key) {
    const fs::path file = folder / METADATA_FILE;
    std::error_code ec;
    if (!fs::exists(file, ec) || ec) return std::optional<std::string>{};
    auto bytes = read_file(file);
    if (!bytes || !text::valid_utf8(*bytes)) return unexpected("Failed to read " + file.string());
    auto root = json::parse_strict(*bytes);
    if (!root) return unexpected(std::string("Failed to parse metadata.json"));
    if (!root->is_object()) return std::optional<std::string>{};
    auto it = root->find(std::string(key));
    if (it == root->end() || !it->is_string()) return std::optional<std::string>{};
    const std::string_view stored = unicode::trim_unicode(it->get_ref<const std::string&>());
    if (stored.empty()) return std::optional<std::string>{};
    auto code = normalise_supported_summary_language(stored);
    if (!code) return unexpected(code.error());
    return std::optional<std::string>(*code);
}

expected<void, std::string> write_language_field_to_metadata(const fs::path& folder, std::string_view key,
                                                             const std::optional<std::string>& value) {
    // Held from the read to the rename. Otherwise two writers holding this lock in turn could both
    // start from the same old content, and the later rename would drop the earlier change.
    std::lock_guard hold(audio::recording::METADATA_WRITE_LOCK);
    const fs::path target = folder / METADATA_FILE;
    // The temporary file sits in the same folder because a rename replaces a file in one step only
    // within one file system. The fresh UUID keeps its name from colliding with a leftover one.
    const fs::path temp = folder / (".metadata.json." + database::repositories::new_uuid_v4() + ".tmp");
    Json object = Json::object();
    std::error_code ec;
    if (fs::exists(target, ec)) {
        auto bytes = read_file(target);
        if (!bytes || !text::valid_utf8(*bytes)) return unexpected("Failed to read " + target.string());
        auto root = json::parse_strict(*bytes);
        if (!root) return unexpected(std::string("Failed to parse metadata.json"));
        // Reading accepts such a root as holding no value, but writing refuses it, since going on
        // would replace the user's content with a new object.
        if (!root->is_object())
            return unexpected(std::string("Failed to parse metadata.json: root value must be a JSON object"));
        object = std::move(*root);
    }
    // No value means remove the key, not store a null. Erasing a key that is absent does nothing,
    // and the file is still written.
    if (value) {
        auto code = normalise_supported_summary_language(*value);
        if (!code) return unexpected(code.error());
        object[std::string(key)] = *code;
    } else {
        object.erase(std::string(key));
    }
    auto rendered = render_sorted(object);
    if (!rendered) return unexpected(rendered.error());
    // The target is untouched until the rename below. If either step fails, the temporary file is
    // removed, and a failure of that removal is ignored in favour of the first error.
    if (!audio::recording::write_synced(temp, *rendered)) {
        fs::remove(temp, ec);
        return unexpected("Failed to write " + temp.string());
    }
    if (!audio::recording::rename_synced(temp, target)) {
        fs::remove(temp, ec);
        return unexpected("Failed to replace " + target.string() + " with " + temp.string());
    }
    return {};
}

// Has three outcomes: an error when the lookup fails or the meeting does not exist, an empty
// optional when the meeting has no folder or a blank one, and otherwise the path as stored. The
// path is not checked here.
expected<std::optional<fs::path>, std::string> resolve_meeting_folder(database::Pool& pool,
                                                                      const std::string& meeting_id) {
    auto meeting =
        database::repositories::meeting::MeetingsRepository::get_meeting_metadata(pool, meeting_id);
    if (!meeting) return unexpected("Failed to load meeting metadata: " + meeting.error().to_string());
    if (!*meeting) return unexpected("Meeting not found: " + meeting_id);
    const auto& folder = (*meeting)->folder_path;
    if (!folder || unicode::trim_unicode(*folder).empty()) return std::optional<fs::path>{};
    return std::optional<fs::path>(fs::path(*folder));
}

// A meeting without a folder is no error: the reply has a null language and "local_fallback". With
// a folder the storage is "metadata", even if the key is not set there.
expected<Json, std::string> get_meeting_language(database::Pool& pool, const std::string& meeting_id,
                                                 std::string_view key) {
    auto folder = resolve_meeting_folder(pool, meeting_id);
    if (!folder) return unexpected(folder.error());
    if (!*folder) return response(std::nullopt, "local_fallback");
    auto value = read_language_field_from_metadata(**folder, key);
    if (!value) return unexpected(value.error());
    return response(*value, "metadata");
}

expected<Json, std::string> save_meeting_language(database::Pool& pool, const std::string& meeting_id,
                                                  std::string_view key,
                                                  const std::optional<std::string>& value,
                                                  const std::vector<fs::path>& recordings_roots) {
    auto folder = resolve_meeting_folder(pool, meeting_id);
    if (!folder) return unexpected(folder.error());
    // Nothing is written in this case, and the reply's language is null even when the caller
    // passed one.
    if (!*folder) return response(std::nullopt, "local_fallback");
    // The stored folder is checked again now, and the file is written in the folder it resolves to.
    auto inside = audio::recording::resolve_meeting_folder((*folder)->string(), recordings_roots);
    if (!inside) return unexpected(inside.error());
    if (auto written = write_language_field_to_metadata(*inside, key, value); !written)
        return unexpected(written.error());
    // The reply is built from the file, not from the argument, so the caller gets the normalised
    // code: saving "PT_br" answers "pt".
    auto read = read_language_field_from_metadata(*inside, key);
    if (!read) return unexpected(read.error());
    return response(*read, "metadata");
}

}  // namespace qv::summary::language

#include "audio/recording/preferences.hpp"
#include "audio/recording/shell_bindings.hpp"
#include "database/app_state.hpp"

namespace qv::summary::language {
namespace {

// The configured recordings folder and the default one.
std::vector<fs::path> recordings_roots(shell::App& app) {
    audio::recording::ShellStoreFiles stores(app);
    return audio::recording::recordings_roots(stores, audio::recording::process_capture_backend());
}

}  // namespace

// Registers the four language commands and the detection command. The argument list after each
// handler must match the handler's parameters in order and type.
void register_commands(shell::CommandTable& t) {
    using shell::arg;
    using shell::Exec;
    using AppStatePtr = std::shared_ptr<state::AppState>;
    using OptionalText = std::optional<std::string>;
    const auto app_state = [] { return shell::state<state::AppState>("state"); };
    // The language the user chose and the one detected: a get and a save command for each, on its own key.
    struct LanguageCommands {
        const char* get;
        const char* save;
        const char* key;
        // The name of the page's argument that carries the language; it differs between the two
        // save commands.
        const char* save_arg;
    };
    for (const LanguageCommands& c :
         {LanguageCommands{"api_get_meeting_summary_language", "api_save_meeting_summary_language",
                           SUMMARY_LANGUAGE_KEY, "summaryLanguage"},
          LanguageCommands{"api_get_meeting_detected_summary_language",
                           "api_save_meeting_detected_summary_language", DETECTED_SUMMARY_LANGUAGE_KEY,
                           "detectedSummaryLanguage"}}) {
        t.add(
            c.get, Exec::Task,
            [c](AppStatePtr st, std::string meeting_id) {
                // `c` is captured by copy because the handler runs after the loop, and its
                // temporary list, are gone.
                log::info(TARGET, "{} called for meeting_id: {}", c.get, meeting_id);
                return get_meeting_language(st->db_manager.pool(), meeting_id, c.key);
            },
            app_state(), arg<std::string>("meetingId"));
        t.add(
            c.save, Exec::Task,
            [c](shell::App& app, AppStatePtr st, std::string meeting_id, OptionalText language) {
                log::info(TARGET, "{} called for meeting_id: {}, language: {}", c.save, meeting_id,
                          text::debug_opt(language));
                return save_meeting_language(st->db_manager.pool(), meeting_id, c.key, language,
                                             recordings_roots(app));
            },
            shell::app_handle(), app_state(), arg<std::string>("meetingId"), arg<OptionalText>(c.save_arg));
    }
    t.add(
        "api_detect_transcript_summary_language", Exec::Task,
        [](std::vector<std::string> texts) -> expected<Json, std::string> {
            return to_json(detect_summary_language(texts));
        },
        arg<std::vector<std::string>>("transcriptTexts"));
}

}  // namespace qv::summary::language
