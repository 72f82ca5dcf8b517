/*
 * Turns UTC time points into text and parses timestamps back into them. The three stamp functions
 * go through the same calendar split and the same date-and-time prefix, and differ in how they
 * write the fraction and the UTC suffix. Parsing applies any offset, so its result is UTC as well.
 * No state is kept between calls.
 */
#include "util/time.hpp"

#include <fmt/format.h>

namespace qv::timefmt {

namespace chr = std::chrono;

namespace {

struct Parts {
    int year;
    unsigned month, day;
    long hour, minute, second;
    long micros;
};

// Flooring to the day, rather than truncating, keeps the time of day non-negative before 1970: one
// microsecond before the epoch gives 1969-12-31 23:59:59 with micros 999999.
Parts split(TimePoint t) {
    auto day = chr::floor<chr::days>(t);
    chr::year_month_day ymd{day};
    auto in_day = t - day;
    Parts p{};
    p.year = static_cast<int>(ymd.year());
    p.month = static_cast<unsigned>(ymd.month());
    p.day = static_cast<unsigned>(ymd.day());
    auto us = in_day.count();
    p.micros = static_cast<long>(us % 1'000'000);
    long secs = static_cast<long>(us / 1'000'000);
    p.hour = secs / 3600;
    p.minute = secs / 60 % 60;
    p.second = secs % 60;
    return p;
}

std::string date_time(const Parts& p) {
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", p.year, p.month, p.day, p.hour, p.minute,
                       p.second);
}

}  // namespace

TimePoint now_utc() { return chr::floor<chr::microseconds>(chr::system_clock::now()); }

std::string log_stamp(TimePoint t, Precision precision) {
    Parts p = split(t);
    // Integer division truncates, so 999999 µs prints as .999 and never has to carry into the
    // seconds.
    if (precision == Precision::ms) return fmt::format("{}.{:03}Z", date_time(p), p.micros / 1000);
    return date_time(p) + "Z";
}

// Uses the shortest of three fraction widths that loses nothing: 0 µs prints none, 250000 prints
// .250, and 250001 prints .250001.
std::string db_stamp(TimePoint t) {
    Parts p = split(t);
    if (p.micros == 0) return date_time(p) + "+00:00";
    if (p.micros % 1000 == 0) return fmt::format("{}.{:03}+00:00", date_time(p), p.micros / 1000);
    return fmt::format("{}.{:06}+00:00", date_time(p), p.micros);
}

std::string nanos_stamp(TimePoint t) {
    Parts p = split(t);
    return fmt::format("{}.{:06}000Z", date_time(p), p.micros);
}

expected<TimePoint, std::string> parse_timestamp(std::string_view text) {
    auto bad = [&] { return unexpected(fmt::format("invalid timestamp `{}`", text)); };
    std::size_t i = 0;
    // Reads exactly `n` digits at the shared cursor `i`, which moves only on success; the chained
    // calls below therefore have to run in text order.
    auto digits = [&](std::size_t n, long& out) {
        if (i + n > text.size()) return false;
        out = 0;
        for (std::size_t k = 0; k < n; ++k) {
            char c = text[i + k];
            if (c < '0' || c > '9') return false;
            out = out * 10 + (c - '0');
        }
        i += n;
        return true;
    };
    auto lit = [&](auto pred) {
        if (i >= text.size() || !pred(text[i])) return false;
        ++i;
        return true;
    };
    auto is = [](char want) { return [want](char c) { return c == want; }; };

    long year, month, day, hour, minute, second;
    if (!digits(4, year) || !lit(is('-')) || !digits(2, month) || !lit(is('-')) || !digits(2, day))
        return bad();
    // Noted before the separator is consumed, because it later decides whether a missing offset is
    // accepted.
    bool space = i < text.size() && text[i] == ' ';
    if (!lit([](char c) { return c == 'T' || c == 't' || c == ' '; })) return bad();
    if (!digits(2, hour) || !lit(is(':')) || !digits(2, minute) || !lit(is(':')) || !digits(2, second))
        return bad();
    long micros = 0;
    if (i < text.size() && text[i] == '.') {
        ++i;
        std::size_t start = i;
        long scale = 100000;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
            micros += (text[i] - '0') * scale;
            // After six digits the scale reaches 0, so further digits are accepted but add
            // nothing: .1234567 gives 123456.
            scale /= 10;
            ++i;
        }
        if (i == start) return bad();
    }
    long offset_minutes = 0;
    if (i == text.size()) {
        if (!space) return bad();  // RFC 3339 needs an offset; SQLite's form is UTC
    } else if (text[i] == 'Z' || text[i] == 'z') {
        ++i;
    } else if (text[i] == '+' || text[i] == '-') {
        int sign = text[i] == '-' ? -1 : 1;
        ++i;
        long oh, om;
        if (!digits(2, oh) || !lit(is(':')) || !digits(2, om) || oh > 23 || om > 59) return bad();
        // The sign covers hours and minutes together: -05:30 is -330.
        offset_minutes = sign * (oh * 60 + om);
    } else {
        return bad();
    }
    if (i != text.size()) return bad();

    chr::year_month_day ymd{chr::year(static_cast<int>(year)), chr::month(static_cast<unsigned>(month)),
                            chr::day(static_cast<unsigned>(day))};
    if (!ymd.ok() || hour > 23 || minute > 59 || second > 60) return bad();  // 60: a leap second
    // Subtracting the offset yields UTC: 12:00+02:00 becomes 10:00. A second of 60 rolls into the
    // next minute.
    TimePoint t = chr::sys_days(ymd) + chr::hours(hour) + chr::minutes(minute) + chr::seconds(second) +
                  chr::microseconds(micros) - chr::minutes(offset_minutes);
    return t;
}

}  // namespace qv::timefmt
