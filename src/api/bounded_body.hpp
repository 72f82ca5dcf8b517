#pragma once
// Reads an answer's body only up to a size: a peer cannot stream into memory for as long as the
// request's time limit lets it.
#include <cstddef>
#include <optional>
#include <string>

#include "util/http_client.hpp"

namespace qv::api {

inline constexpr std::size_t MAX_ANSWER_BYTES = 1024 * 1024;

// The whole body, or none when reading fails or it grows past `limit` bytes.
inline std::optional<std::string> read_bounded_body(http::Transfer& transfer,
                                                    std::size_t limit = MAX_ANSWER_BYTES) {
    std::string body, chunk;
    http::TransferError error;
    for (;;) {
        switch (transfer.next(chunk, error)) {
            case http::Transfer::Item::Chunk:
                if (chunk.size() > limit - body.size()) return std::nullopt;
                body += chunk;
                break;
            case http::Transfer::Item::End:
                return body;
            case http::Transfer::Item::Error:
                return std::nullopt;
        }
    }
}

}  // namespace qv::api
