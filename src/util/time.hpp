#pragma once
// Timestamps in UTC, to microseconds.
//
//   log_stamp(t)                 -> "2026-12-15T10:00:00Z"       (whole seconds)
//   log_stamp(t, Precision::ms)  -> "2026-12-15T10:00:00.123Z"
//   db_stamp(t)                  -> "2026-12-15T10:00:00+00:00", "...:00.123+00:00",
//                                   "...:00.123456+00:00" (fraction only when non-zero, in
//                                   milliseconds when that is exact, else microseconds)
//   nanos_stamp(t)               -> "2026-12-15T10:00:00.123456000Z" (always nine digits)
//   parse_timestamp(s)           accepts RFC 3339 with "Z" or any "+HH:MM"/"-HH:MM" offset and
//                                any fraction (cut to microseconds), and SQLite's
//                                "YYYY-MM-DD HH:MM:SS[.fff]" read as UTC.
#include <chrono>
#include <string>
#include <string_view>

#include "util/expected.hpp"

namespace qv::timefmt {

using TimePoint = std::chrono::sys_time<std::chrono::microseconds>;

TimePoint now_utc();

enum class Precision { seconds, ms };
std::string log_stamp(TimePoint t, Precision precision = Precision::seconds);
std::string db_stamp(TimePoint t);
std::string nanos_stamp(TimePoint t);

expected<TimePoint, std::string> parse_timestamp(std::string_view text);

}  // namespace qv::timefmt
