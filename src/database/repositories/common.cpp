#include "database/repositories/common.hpp"

#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <random>

#include "util/time.hpp"

namespace qv::database::repositories {
namespace {

void casefold_sql(sqlite3_context* ctx, int, sqlite3_value** argv) {
    if (sqlite3_value_type(argv[0]) == SQLITE_NULL) {
        sqlite3_result_null(ctx);
        return;
    }
    const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
    const int n = sqlite3_value_bytes(argv[0]);
    std::string folded = casefold(std::string_view(p ? p : "", static_cast<std::size_t>(n)));
    sqlite3_result_text64(ctx, folded.data(), folded.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

}  // namespace

std::string casefold(std::string_view text) {
    // ASCII needs no ICU round trip.
    bool ascii = true;
    for (char ch : text) {
        if (static_cast<unsigned char>(ch) >= 0x80) {
            ascii = false;
            break;
        }
    }
    if (ascii) {
        std::string out(text);
        for (char& ch : out)
            if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
        return out;
    }
    icu::UnicodeString u =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    u.foldCase(U_FOLD_CASE_DEFAULT);
    std::string out;
    u.toUTF8String(out);
    return out;
}

expected<void, DbError> ensure_casefold_function(Connection& conn) {
    // A connection that knows the function prepares this; one that does not gets it registered.
    if (conn.prepare("SELECT qv_casefold('')")) return {};
    const int rc = sqlite3_create_function_v2(conn.raw(), "qv_casefold", 1,
                                              SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, nullptr,
                                              casefold_sql, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return unexpected(conn.last_error(rc));
    return {};
}

std::string new_uuid_v4() {
    thread_local std::mt19937_64 gen([] {
        std::random_device rd;
        std::seed_seq seq{rd(), rd(), rd(), rd(), rd(), rd(), rd(), rd()};
        return std::mt19937_64(seq);
    }());
    std::array<uint8_t, 16> b{};
    for (std::size_t i = 0; i < 16; i += 8) {
        const uint64_t v = gen();
        for (std::size_t j = 0; j < 8; ++j) b[i + j] = static_cast<uint8_t>(v >> (8 * j));
    }
    b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
    char out[37];
    std::snprintf(out, sizeof out, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                  b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
                  b[14], b[15]);
    return out;
}

std::string now_text() { return instant_text(timefmt::now_utc()); }

std::optional<DbError> check_meeting_id(std::string_view meeting_id) {
    if (trim_unicode(meeting_id).empty()) return DbError::invalid_data("meeting_id cannot be empty");
    return std::nullopt;
}

}  // namespace qv::database::repositories
