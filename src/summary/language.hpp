#pragma once
// A meeting's summary language: detection from transcript texts, the supported codes, and the two
// keys of the meeting folder's metadata.json that hold the user's choice ("summary_language") and
// the last detection ("detected_summary_language").
//
//   detect_summary_language({"Guten Morgen, wir besprechen heute ...", "Thanks all"})
//       -> {"de", Detected}
//   normalise_supported_summary_language(" pt_BR ")  -> "pt"
//   write_language_field_to_metadata(folder, "summary_language", "fr")  // other keys kept
//
// Writes hold METADATA_WRITE_LOCK from the read to the rename and go through a temporary file with
// a unique name, so metadata.json is never partial; reads take no lock.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/pool.hpp"
#include "util/expected.hpp"
#include "util/fields.hpp"
#include "util/json.hpp"

namespace qv::shell {
class CommandTable;
}

namespace qv::summary::language {

inline constexpr const char* SUMMARY_LANGUAGE_KEY = "summary_language";
inline constexpr const char* DETECTED_SUMMARY_LANGUAGE_KEY = "detected_summary_language";
inline constexpr std::size_t MIN_LETTERS = 20;
inline constexpr double MIN_CONFIDENCE = 0.25;

enum class SummaryLanguageDetectionReason { Detected, Tie, LowConfidence, Unsupported, Empty };
const char* reason_text(SummaryLanguageDetectionReason reason);  // "detected", "low_confidence", ...
struct ReasonText {
    static Json write(SummaryLanguageDetectionReason reason) { return reason_text(reason); }
};

struct SummaryLanguageDetection {
    std::optional<std::string> language;  // present exactly when the reason is Detected
    SummaryLanguageDetectionReason reason = SummaryLanguageDetectionReason::Empty;
    bool operator==(const SummaryLanguageDetection&) const = default;

    QV_FIELDS(SummaryLanguageDetection, QV_FIELD(language), QV_FIELD(reason).as<ReasonText>())
};
Json to_json(const SummaryLanguageDetection& detection);

// What the language-detection facility (CLD2) makes of one text: its top language's code among the
// 29 detectable ones (none: a language without a code) and that language's share of the text.
struct FacilityResult {
    std::optional<std::string> code;
    double confidence = 0.0;
};
// None when the facility has no result (UNKNOWN_LANGUAGE).
std::optional<FacilityResult> detect_with_facility(std::string_view text);

// Characters with the Unicode Alphabetic property.
std::size_t count_letters(std::string_view text);

SummaryLanguageDetection detect_summary_language(const std::vector<std::string>& texts);
// detect_summary_language of the one text, with its log line.
std::optional<std::string> detect_summary_language_from_text(const std::string& text);

expected<std::string, std::string> normalise_supported_summary_language(std::string_view value);

expected<std::optional<std::string>, std::string> read_language_field_from_metadata(
    const std::filesystem::path& folder, std::string_view key);
expected<void, std::string> write_language_field_to_metadata(const std::filesystem::path& folder,
                                                             std::string_view key,
                                                             const std::optional<std::string>& value);

// The meeting's folder as stored (untrimmed); none when it has none or only blanks.
expected<std::optional<std::filesystem::path>, std::string> resolve_meeting_folder(database::Pool& pool,
                                                                                    const std::string& meeting_id);

// The get and save commands' bodies: {"language", "storage"}.
expected<Json, std::string> get_meeting_language(database::Pool& pool, const std::string& meeting_id,
                                                 std::string_view key);
// A save writes only in a meeting folder of `recordings_roots` (see
// audio::recording::resolve_meeting_folder).
expected<Json, std::string> save_meeting_language(database::Pool& pool, const std::string& meeting_id,
                                                  std::string_view key,
                                                  const std::optional<std::string>& value,
                                                  const std::vector<std::filesystem::path>& recordings_roots);

void register_commands(shell::CommandTable& table);

}  // namespace qv::summary::language
