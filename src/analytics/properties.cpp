/*
 * Turns numbers, flags and times into the text values of usage events and strips the keys that
 * must not be sent. The functions share no state and can be called in any order.
 */
#include "analytics/properties.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>

namespace qv::analytics {

bool is_withheld(std::string_view key) {
    return std::find(WITHHELD_KEYS.begin(), WITHHELD_KEYS.end(), key) != WITHHELD_KEYS.end();
}

void withhold(Properties& properties) {
    // Erases in place while walking the map, leaving the other entries untouched.
    std::erase_if(properties, [](const auto& entry) { return is_withheld(entry.first); });
}

std::string unsigned_text(std::uint64_t value) { return std::to_string(value); }

std::string double_text(double value) {
    // Fixed notation without a precision is the shortest text that round-trips; the largest
    // finite double needs 309 digits before the point.
    char buffer[400];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
    // Reached only if the text did not fit the buffer.
    if (ec != std::errc()) return fmt::format("{}", value);
    return std::string(buffer, end);
}

std::string bool_text(bool value) { return value ? "true" : "false"; }

std::string timestamp_text(qv::timefmt::TimePoint t) { return qv::timefmt::db_stamp(t); }

std::string date_text(qv::timefmt::TimePoint t) {
    // Rounding down, not toward zero, keeps an instant before 1970 on its own day.
    const std::chrono::year_month_day day{std::chrono::floor<std::chrono::days>(t)};
    return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(day.year()), static_cast<unsigned>(day.month()),
                       static_cast<unsigned>(day.day()));
}

std::string session_duration_text(qv::timefmt::TimePoint start, qv::timefmt::TimePoint now) {
    // 90.7 seconds give "90"; half a second backwards gives "0".
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(now - start).count());
}

}  // namespace qv::analytics
