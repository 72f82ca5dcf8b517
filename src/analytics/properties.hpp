#pragma once
// Usage-event properties: a map from keys to text values (unique keys; inserting a present key
// replaces its value), the keys that are never sent, and how values become text.
#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "util/time.hpp"

namespace qv::analytics {

using Properties = std::map<std::string, std::string>;

// The program's version, sent as "app_version" with every tracked event.
inline constexpr const char* APP_VERSION = "2.0.0";

// Keys that name paths, file names, meeting names and titles, device names or the user agent.
// Matched exactly and case-sensitively against the whole key.
inline constexpr std::array<std::string_view, 13> WITHHELD_KEYS = {
    "path",         "filename",     "file_name",           "file_path",
    "folder_path",  "source_path",  "meeting_folder_path", "meetingName",
    "meeting_name", "meetingTitle", "meeting_title",       "device_name",
    "user_agent",
};
bool is_withheld(std::string_view key);
// Removes every withheld key.
void withhold(Properties& properties);

// Decimal digits, no separators.
std::string unsigned_text(std::uint64_t value);
// The shortest decimal text that reads back as the same double, never with an exponent; a whole
// value has no fraction (125.5, 300, 0.0000001).
std::string double_text(double value);
// "true" or "false".
std::string bool_text(bool value);

// RFC 3339 in UTC with +00:00 and the fewest fraction digits that show the instant.
std::string timestamp_text(qv::timefmt::TimePoint t);
// The UTC date as "%Y-%m-%d".
std::string date_text(qv::timefmt::TimePoint t);
// Whole seconds from `start` to `now`, truncated toward zero (negative when the clock went back).
std::string session_duration_text(qv::timefmt::TimePoint start, qv::timefmt::TimePoint now);

}  // namespace qv::analytics
