// Wraps PCRE2's 8-bit interface: the constructor compiles a pattern once, find runs a single
// search with match data of its own, and find_all repeats find from where the last match ended.
// The width macro has to come before pcre2.h, which chooses its function names by it.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "summary/regex.hpp"

#include <pcre2.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "util/unicode.hpp"

namespace qv::summary {

namespace {

pcre2_code* code_of(void* p) { return static_cast<pcre2_code*>(p); }

struct MatchDataFree {
    void operator()(pcre2_match_data* md) const { pcre2_match_data_free(md); }
};

}  // namespace

Regex::Regex(const char* pattern) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED,
                                     PCRE2_UTF | PCRE2_UCP, &error, &offset, nullptr);
    if (code == nullptr) {
        std::fprintf(stderr, "built-in pattern does not compile at %zu: %s\n",
                     static_cast<std::size_t>(offset), pattern);
        std::abort();
    }
    pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);  // a failed JIT leaves the interpreter in use
    code_ = code;
}

Regex::~Regex() { pcre2_code_free(code_of(code_)); }

std::optional<Match> Regex::find(std::string_view subject, std::size_t from) const {
    if (from > subject.size()) return std::nullopt;
    std::unique_ptr<pcre2_match_data, MatchDataFree> md(
        pcre2_match_data_create_from_pattern(code_of(code_), nullptr));
    const int rc = pcre2_match(code_of(code_), reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(),
                               from, 0, md.get(), nullptr);
    // Errors are negative like "no match", so a search that hits PCRE2's match limit also reads as
    // no match.
    if (rc <= 0) return std::nullopt;
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md.get());
    const std::uint32_t pairs = pcre2_get_ovector_count(md.get());
    Match m;
    m.spans.resize(2 * pairs, Match::npos);
    for (std::uint32_t i = 0; i < pairs; ++i) {
        // rc is one more than the highest group that took part. For (a)|(b)|(c) on "b", rc is 3
        // and pairs is 4: group 1 is unset, group 3 lies beyond rc, and both keep npos.
        if (i >= static_cast<std::uint32_t>(rc) || ov[2 * i] == PCRE2_UNSET) continue;
        m.spans[2 * i] = ov[2 * i];
        m.spans[2 * i + 1] = ov[2 * i + 1];
    }
    return m;
}

std::vector<Match> Regex::find_all(std::string_view subject) const {
    std::vector<Match> out;
    std::size_t at = 0;
    // The bound includes size() so that an empty match at the very end is found; the step after it
    // gives size() + 1 and ends the loop.
    while (at <= subject.size()) {
        auto m = find(subject, at);
        if (!m) break;
        std::size_t next = m->end();
        if (next == m->begin()) {
            // Step over one whole character after an empty match.
            next = m->end() + 1;
            while (next < subject.size() && unicode::is_continuation_byte(subject[next])) ++next;
        }
        out.push_back(std::move(*m));
        at = next;
    }
    return out;
}

}  // namespace qv::summary
