#pragma once
// The checks a Parakeet download makes on every response before a byte is written: the declared
// length, the byte range and the total size must match the catalogue exactly. They are the shared
// downloader's (util/download.hpp), named here for the engine's callers.
#include "util/download.hpp"
#include "util/http_client.hpp"

namespace qv::parakeet_engine {

using HttpResponseHead = qv::http::ResponseHead;
using qv::download::ContentRange;
using qv::download::declared_content_length;
using qv::download::parse_content_range;
using qv::download::parse_u64_decimal;
using qv::download::status_text;
using qv::download::validate_full_response;
using qv::download::validate_partial_response;
using qv::download::validate_unsatisfied_response;

}  // namespace qv::parakeet_engine
