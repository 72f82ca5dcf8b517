#pragma once
// Debug forms of values for log and error texts.
//
//   debug_str("a\"b")          -> "a\"b" (quoted; \" \\ \n \t \r \0 escaped, other control
//                                 characters as \u{1b})
//   debug(std::optional<int>)  -> Some(3) / None
//   debug(std::vector<...>)    -> [1, 2] (strings inside quoted)
//   debug(1.0)                 -> 1.0 (floats always show a decimal point; shortest form)
//   debug_duration(900s)       -> 900s, 1.5s, 250ms, 1.5µs, 0ns
//   one_decimal(2.25)          -> 2.2 (what "{:.1}" means in a defined text)
//   seconds_count(300ms)       -> 0.3 (30s -> 30)
//   join_words({"a", "b"})     -> "a b" (one space between words, none at the ends)
#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace qv::text {

// Appends the escaped form of one control byte (below 0x20, or 0x7f): \n \t \r \0 by name, any other
// as \u{1b}.
inline void append_escaped_control(std::string& out, unsigned char c) {
    switch (c) {
        case '\n':
            out += "\\n";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\0':
            out += "\\0";
            break;
        default:
            out += fmt::format("\\u{{{:x}}}", c);
    }
}

inline std::string debug_str(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    out += '"';
    for (char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += ch;
        } else if (c < 0x20 || c == 0x7f) {
            append_escaped_control(out, c);
        } else {
            out += ch;
        }
    }
    out += '"';
    return out;
}

// Shortest round-trip form for the value's own width, always with a decimal point or exponent.
template <class F>
requires std::is_floating_point_v<F> std::string debug_float(F x) {
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, x);
    std::string s(buf, res.ptr);
    if (s.find_first_of(".eni") == std::string::npos) s += ".0";
    return s;
}

template <class T>
std::string debug(const T& value);

template <class T>
std::string debug_opt(const std::optional<T>& value) {
    return value ? "Some(" + debug(*value) + ")" : std::string("None");
}

template <class T>
std::string debug_list(const std::vector<T>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        out += debug(items[i]);
    }
    return out + "]";
}

namespace detail {
template <class T>
struct is_optional : std::false_type {};
template <class U>
struct is_optional<std::optional<U>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class U, class A>
struct is_vector<std::vector<U, A>> : std::true_type {};
}  // namespace detail

template <class T>
std::string debug(const T& value) {
    if constexpr (std::is_convertible_v<const T&, std::string_view>)
        return debug_str(value);
    else if constexpr (std::is_same_v<T, bool>)
        return value ? "true" : "false";
    else if constexpr (std::is_floating_point_v<T>)
        return debug_float(value);
    else if constexpr (detail::is_optional<T>::value)
        return debug_opt(value);
    else if constexpr (detail::is_vector<T>::value)
        return debug_list(value);
    else
        return fmt::format("{}", value);
}

// A duration the way the logs show it: whole and fractional seconds as "900s" / "1.5s", below a
// second in ms, µs or ns.
inline std::string debug_duration_ns(std::uint64_t ns) {
    auto with_fraction = [](std::uint64_t whole, std::uint64_t frac, int digits, const char* unit) {
        std::string s = std::to_string(whole);
        if (frac) {
            std::string f = fmt::format("{:0{}}", frac, digits);
            while (!f.empty() && f.back() == '0') f.pop_back();
            s += "." + f;
        }
        return s + unit;
    };
    if (ns >= 1'000'000'000) return with_fraction(ns / 1'000'000'000, ns % 1'000'000'000, 9, "s");
    if (ns >= 1'000'000) return with_fraction(ns / 1'000'000, ns % 1'000'000, 6, "ms");
    if (ns >= 1'000) return with_fraction(ns / 1'000, ns % 1'000, 3, "µs");
    return std::to_string(ns) + "ns";
}

template <class Rep, class Period>
std::string debug_duration(std::chrono::duration<Rep, Period> d) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
    return debug_duration_ns(ns < 0 ? 0 : static_cast<std::uint64_t>(ns));
}

inline std::string debug_duration(double seconds) {
    if (!(seconds > 0)) return "0ns";
    return debug_duration_ns(static_cast<std::uint64_t>(seconds * 1e9 + 0.5));
}

// The words with one space between each pair: a command line's arguments, a cleaned transcript.
inline std::string join_words(const std::vector<std::string>& words) {
    std::string out;
    for (const auto& w : words) {
        if (!out.empty()) out += ' ';
        out += w;
    }
    return out;
}

inline std::string one_decimal(double x) { return fmt::format("{:.1f}", x); }

// A limit as a count of seconds for a message: "30" for whole seconds, else the shortest decimal
// ("0.3").
inline std::string seconds_count(std::chrono::milliseconds limit) {
    const auto ms = limit.count();
    return ms % 1000 == 0 ? std::to_string(ms / 1000) : fmt::format("{}", static_cast<double>(ms) / 1000.0);
}

// Whether `s` is well-formed UTF-8: no stray continuation bytes, truncated sequences, overlong
// forms, surrogates or code points past U+10FFFF.
inline bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::size_t len;
        char32_t cp;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c >> 5) == 0x6) {
            len = 2;
            cp = c & 0x1F;
        } else if ((c >> 4) == 0xE) {
            len = 3;
            cp = c & 0x0F;
        } else if ((c >> 3) == 0x1E) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (i + len > s.size()) return false;
        for (std::size_t k = 1; k < len; ++k) {
            const auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc >> 6) != 0x2) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        const char32_t min = len == 2 ? 0x80 : len == 3 ? 0x800 : 0x10000;
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += len;
    }
    return true;
}

// `s` with every byte sequence that is not well-formed UTF-8 replaced by U+FFFD.
inline std::string lossy_utf8(std::string_view s) {
    if (valid_utf8(s)) return std::string(s);
    std::string out;
    out.reserve(s.size() + 8);
    std::size_t i = 0;
    while (i < s.size()) {
        // The longest prefix of at most four bytes that is one well-formed character.
        std::size_t len = 0;
        for (std::size_t n = 1; n <= 4 && i + n <= s.size(); ++n) {
            if (valid_utf8(s.substr(i, n))) {
                len = n;
                break;
            }
        }
        if (len == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(s.substr(i, len));
            i += len;
        }
    }
    return out;
}

}  // namespace qv::text
