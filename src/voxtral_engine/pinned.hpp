#pragma once
// The one approved streaming model and server runtime. The ready line of the server must name
// exactly these, and every status record reports them unchanged.
#include <cstdint>
#include <string_view>

namespace qv::voxtral_engine {

inline constexpr std::string_view MODEL_ID = "quorvane-labs/voxtral-mini-4b-realtime-2602-4bit";
inline constexpr std::string_view MODEL_REVISION = "5f0c3a9e2b71d846c0e9a3b5d27f14c8e6a0b913";
inline constexpr std::string_view RUNTIME_REVISION = "a81d4e07c93f2b56e1d0c7a4b8f3e25d90c6f174";

inline constexpr std::int64_t PROTOCOL_VERSION = 1;
inline constexpr std::int64_t SAMPLE_RATE = 16000;
inline constexpr std::uint32_t DEFAULT_DELAY_MS = 480;
inline constexpr std::uint32_t ENCODER_BATCH_MS = 320;

static_assert(MODEL_ID.size() == 48);
static_assert(MODEL_REVISION.size() == 40 && RUNTIME_REVISION.size() == 40);

}  // namespace qv::voxtral_engine
