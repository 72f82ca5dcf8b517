/*
 * Holds one rule for case folding and offers it to both C++ and SQL, next to small helpers for ids
 * and meeting lookups. casefold() defines the result: qv_casefold passes non-NULL values through
 * it, while qv_folded_contains tries plain byte checks first and folds the text only when those
 * cannot decide. The SQL functions belong to a single connection, so the matching ensure call has
 * to succeed there before a statement names them. The lookups run on the caller's connection, and
 * so inside its transaction if one is open.
 */
#include "database/repositories/common.hpp"

#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>

#include "util/time.hpp"

namespace qv::database::repositories {
namespace {

void casefold_sql(sqlite3_context* ctx, int, sqlite3_value** argv) {
    if (sqlite3_value_type(argv[0]) == SQLITE_NULL) {
        sqlite3_result_null(ctx);
        return;
    }
    // The order matters: sqlite3_value_text may convert the value to UTF-8, and
    // sqlite3_value_bytes then gives the length of the converted text.
    const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
    const int n = sqlite3_value_bytes(argv[0]);
    std::string folded = casefold(std::string_view(p ? p : "", static_cast<std::size_t>(n)));
    // SQLITE_TRANSIENT makes SQLite take its own copy, needed because `folded` is destroyed on
    // return.
    sqlite3_result_text64(ctx, folded.data(), folded.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

constexpr std::array<unsigned char, 256> ASCII_LOWER = [] {
    std::array<unsigned char, 256> t{};
    for (int c = 0; c < 256; ++c) t[c] = static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return t;
}();

// ORs the bytes together and tests the top bits once at the end. Eleven bytes take one 8-byte word
// and three single steps; the single bytes land in the lowest lane, which the mask covers too. An
// empty range counts as ASCII.
bool all_ascii(const unsigned char* p, std::size_t n) {
    std::uint64_t any = 0;
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t w;
        std::memcpy(&w, p + i, 8);
        any |= w;
    }
    for (; i < n; ++i) any |= p[i];
    return (any & 0x8080808080808080ULL) == 0;
}

// Whether `needle` (ASCII, lower-case, not empty) occurs in the n bytes of `text`, ASCII letters
// compared without case.
bool ascii_find(const unsigned char* text, std::size_t n, std::string_view needle) {
    const auto* nd = reinterpret_cast<const unsigned char*>(needle.data());
    const std::size_t m = needle.size();
    // Keeps the unsigned n - m below from wrapping round.
    if (m > n) return false;
    const unsigned char lower = nd[0];
    const unsigned char upper =
        lower >= 'a' && lower <= 'z' ? static_cast<unsigned char>(lower - 'a' + 'A') : lower;
    const unsigned char* p = text;
    const unsigned char* last = text + (n - m);  // the last place a match can start
    // In "xAab" with needle "ab", the first round stops at the A (index 1), fails on the next byte
    // and resumes at index 2, where both letters match.
    while (p <= last) {
        const std::size_t left = static_cast<std::size_t>(last - p) + 1;
        const auto* lo = static_cast<const unsigned char*>(std::memchr(p, lower, left));
        // The upper-case form is searched only in front of `lo`, so a hit here is always the
        // earlier candidate and no start is skipped.
        const unsigned char* up = upper == lower
                                      ? nullptr
                                      : static_cast<const unsigned char*>(std::memchr(
                                            p, upper, lo ? static_cast<std::size_t>(lo - p) : left));
        const unsigned char* at = up ? up : lo;
        if (at == nullptr) return false;
        std::size_t k = 1;
        while (k < m && ASCII_LOWER[at[k]] == nd[k]) ++k;
        if (k == m) return true;
        p = at + 1;
    }
    return false;
}

// qv_folded_contains(text, needle): 1 when the case-folded text holds `needle` (already folded, no
// NUL), as qv_casefold(text) LIKE '%needle%' with the needle's wildcards escaped would say; LIKE
// reads a text only up to its first NUL, and so does this.
void folded_contains_sql(sqlite3_context* ctx, int, sqlite3_value** argv) {
    if (sqlite3_value_type(argv[0]) == SQLITE_NULL || sqlite3_value_type(argv[1]) == SQLITE_NULL) {
        sqlite3_result_null(ctx);
        return;
    }
    const auto* text = sqlite3_value_text(argv[0]);
    const auto n = static_cast<std::size_t>(sqlite3_value_bytes(argv[0]));
    const auto* np = reinterpret_cast<const char*>(sqlite3_value_text(argv[1]));
    const std::string_view needle(np ? np : "", static_cast<std::size_t>(sqlite3_value_bytes(argv[1])));
    // An empty needle is contained in any text; answering here also keeps ascii_find from reading
    // the first byte of an empty needle.
    if (text == nullptr || needle.empty()) {
        sqlite3_result_int(ctx, 1);
        return;
    }
    // LIKE reads a text only up to its first NUL.
    const auto* nul = static_cast<const unsigned char*>(std::memchr(text, 0, n));
    const std::size_t visible = nul ? static_cast<std::size_t>(nul - text) : n;
    const bool ascii_needle = all_ascii(reinterpret_cast<const unsigned char*>(needle.data()), needle.size());
    // An ASCII match in the given text is a match in its folded form; only a text with other
    // characters (which may fold to ASCII, as K or ß do) needs the full fold, and folded ASCII text
    // cannot hold a needle with other characters.
    if (ascii_needle && ascii_find(text, visible, needle)) {
        sqlite3_result_int(ctx, 1);
        return;
    }
    if (all_ascii(text, visible)) {
        sqlite3_result_int(ctx, 0);
        return;
    }
    // For "Straße" and needle "ss" the byte search fails and the text is not ASCII, so only its
    // folded form "strasse" shows the match.
    const std::string_view chars(reinterpret_cast<const char*>(text), visible);
    sqlite3_result_int(ctx, casefold(chars).find(needle) != std::string::npos ? 1 : 0);
}

// Registers a deterministic text function on the connection unless `probe` (which calls it)
// already prepares there.
expected<void, DbError> ensure_function(Connection& conn, std::string_view probe, const char* name, int args,
                                        void (*fn)(sqlite3_context*, int, sqlite3_value**)) {
    // The probe is only prepared, never stepped: SQLite resolves function names while preparing,
    // so success means the function is already registered. Any failure leads to registration,
    // whose own result code decides the outcome.
    if (conn.prepare(probe)) return {};
    const int rc = sqlite3_create_function_v2(conn.raw(), name, args,
                                              SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, nullptr,
                                              fn, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return unexpected(conn.last_error(rc));
    return {};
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
    return ensure_function(conn, "SELECT qv_casefold('')", "qv_casefold", 1, casefold_sql);
}

expected<void, DbError> ensure_folded_contains_function(Connection& conn) {
    return ensure_function(conn, "SELECT qv_folded_contains('', 'a')", "qv_folded_contains", 2,
                           folded_contains_sql);
}

// Each thread seeds its own generator on its first call and keeps it, so concurrent callers need
// no lock.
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
    // The top four bits of byte 6 become version 4 and the top two bits of byte 8 the variant 10:
    // 0xAB turns into 0x4B, and 0xFF into 0xBF.
    b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
    char out[37];
    std::snprintf(out, sizeof out, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                  b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
                  b[14], b[15]);
    return out;
}

std::string now_text() { return instant_text(timefmt::now_utc()); }

// Trimming serves the test only: an id with spaces around it passes, and the caller goes on with
// the untrimmed text.
std::optional<DbError> check_meeting_id(std::string_view meeting_id) {
    if (trim_unicode(meeting_id).empty()) return DbError::invalid_data("meeting_id cannot be empty");
    return std::nullopt;
}

expected<bool, DbError> meeting_exists(Connection& conn, const std::string& meeting_id) {
    auto st = conn.prepare("SELECT 1 FROM meetings WHERE id = ?");
    if (!st) return unexpected(std::move(st).error());
    st->bind(1, meeting_id);
    auto r = st->step();
    if (!r) return unexpected(std::move(r).error());
    return *r;
}

// A caller that must tell a missing meeting from one without a folder has to ask meeting_exists as
// well.
expected<std::optional<std::string>, DbError> meeting_folder_path(Connection& conn,
                                                                  const std::string& meeting_id) {
    auto st = conn.prepare("SELECT folder_path FROM meetings WHERE id = ?");
    if (!st) return unexpected(std::move(st).error());
    st->bind(1, meeting_id);
    auto r = st->step();
    if (!r) return unexpected(std::move(r).error());
    if (!*r) return std::optional<std::string>{};
    return read_optional_text(st->row(), "folder_path");
}

}  // namespace qv::database::repositories
