#pragma once
// The byte ranges every server of local files and assets must answer alike, asked of a file of
// RANGE_FILE_BYTES bytes: a valid range is served (its end cut to the file), an invalid one or
// another unit ignored (the whole file), one past the end refused with 416.
#include <cstddef>
#include <string>
#include <vector>

namespace qv::test {

constexpr std::size_t RANGE_FILE_BYTES = 1000;

struct RangeCase {
    const char* range;
    int status;
    std::size_t offset, length;  // of the body served
    std::string content_range;   // "" when the answer has none
};

inline const std::vector<RangeCase>& range_cases() {
    static const std::vector<RangeCase> cases = {
        {"bytes=0-99", 206, 0, 100, "bytes 0-99/1000"},
        {"bytes=990-2000", 206, 990, 10, "bytes 990-999/1000"},
        {"bytes=500-", 206, 500, 500, "bytes 500-999/1000"},
        {"bytes=-10", 206, 990, 10, "bytes 990-999/1000"},
        {"bytes=-5000", 206, 0, 1000, "bytes 0-999/1000"},
        {"bytes=0-99999999999999999999", 206, 0, 1000, "bytes 0-999/1000"},
        {"Bytes=0-0", 206, 0, 1, "bytes 0-0/1000"},
        {"bytes=5-1", 200, 0, 1000, ""},
        {"items=0-1", 200, 0, 1000, ""},
        {"bytes=x-y", 200, 0, 1000, ""},
        {"bytes=0-1,5-9", 200, 0, 1000, ""},  // several ranges: the whole file
        {"bytes=1000-", 416, 0, 0, "bytes */1000"},
        {"bytes=99999999999999999999-", 416, 0, 0, "bytes */1000"},
        {"bytes=-0", 416, 0, 0, "bytes */1000"},
    };
    return cases;
}

}  // namespace qv::test
