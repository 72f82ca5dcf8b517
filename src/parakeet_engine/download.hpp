#pragma once
// The checks a Parakeet download makes on every response before a byte is written: the declared
// length, the byte range and the total size must match the catalogue exactly.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/expected.hpp"
#include "util/http_client.hpp"

namespace qv::parakeet_engine {

using HttpResponseHead = qv::http::ResponseHead;

struct ContentRange {
    bool satisfied = false;  // false: the "bytes */total" form of a 416
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    std::uint64_t total = 0;
};

// "404 Not Found": the code and its standard reason phrase.
std::string status_text(long status);
// An unsigned 64-bit decimal (one leading '+' allowed) or the standard integer-parse error text.
qv::expected<std::uint64_t, std::string> parse_u64_decimal(std::string_view text);

qv::expected<std::optional<std::uint64_t>, std::string> declared_content_length(const HttpResponseHead& r);
qv::expected<ContentRange, std::string> parse_content_range(std::string_view value);
qv::expected<void, std::string> validate_full_response(const HttpResponseHead& r,
                                                       std::uint64_t expected_total);
qv::expected<void, std::string> validate_partial_response(const HttpResponseHead& r,
                                                          std::uint64_t expected_start,
                                                          std::uint64_t expected_total);
qv::expected<void, std::string> validate_unsatisfied_response(const HttpResponseHead& r,
                                                              std::uint64_t expected_total);

}  // namespace qv::parakeet_engine
