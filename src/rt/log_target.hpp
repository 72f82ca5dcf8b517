#pragma once
// The log target of the run time.
#include <string_view>

namespace qv::rt {

inline constexpr std::string_view LOG_TARGET = "app_lib::rt";

}  // namespace qv::rt
