#pragma once
// Fixed patterns of the summary texts on PCRE2, in UTF mode with Unicode properties (\d, \s, \b
// and the POSIX classes are Unicode-aware). Offsets are byte offsets into the UTF-8 subject.
//
//   static const Regex re(R"(\[(\d{1,3}):([0-5]\d)\])");
//   for (const Match& m : re.find_all(line)) use(m.str(line, 1));
//
// A Regex is built once (a process-wide static) and then only read, so threads share it. A subject
// that is not valid UTF-8 matches nothing. A pattern that does not compile is a programming error
// and aborts.
#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace qv::summary {

struct Match {
    static constexpr std::size_t npos = static_cast<std::size_t>(-1);
    // Pairs (begin, end) per group, group 0 the whole match; npos for a group that did not take part.
    std::vector<std::size_t> spans;

    std::size_t begin(std::size_t group = 0) const { return spans[2 * group]; }
    std::size_t end(std::size_t group = 0) const { return spans[2 * group + 1]; }
    bool has(std::size_t group) const { return 2 * group < spans.size() && spans[2 * group] != npos; }
    std::string_view str(std::string_view subject, std::size_t group = 0) const {
        if (!has(group)) return {};
        return subject.substr(begin(group), end(group) - begin(group));
    }
};

class Regex {
public:
    explicit Regex(const char* pattern);
    ~Regex();
    Regex(const Regex&) = delete;
    Regex& operator=(const Regex&) = delete;

    // The leftmost match that starts at or after `from`.
    std::optional<Match> find(std::string_view subject, std::size_t from = 0) const;
    // Every match from left to right without overlap; an empty match moves on by one character.
    std::vector<Match> find_all(std::string_view subject) const;
    bool is_match(std::string_view subject) const { return find(subject).has_value(); }

private:
    void* code_;  // pcre2_code_8
};

}  // namespace qv::summary
