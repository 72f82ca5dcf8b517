#pragma once
// Reading a text-to-speech stream by hand, for the suites that look at its packets one by one.
#include <cstdint>
#include <span>

#include "translation/speech_runtime.hpp"

namespace qv::test {

// Fills `out` from the reader; false when the body ends or fails first.
inline bool read_exactly(translation::ByteReader& reader, std::span<std::uint8_t> out) {
    for (std::size_t got = 0; got < out.size();) {
        auto n = reader.read(out.subspan(got));
        if (!n || *n == 0) return false;
        got += *n;
    }
    return true;
}

}  // namespace qv::test
