#pragma once
// The generated application context: identity, the main window, the page policy, the asset
// protocol's scope, the embedded frontend and the icon. Constant values; built once at start.
#include "shell/context.hpp"
#include "util/expected.hpp"

namespace app_lib {

// The product's identity, as file names, folders and the app plugin's name use it.
inline constexpr const char* PRODUCT_NAME = "Quorvantelix v2";
// The name a user reads (the window title).
inline constexpr const char* DISPLAY_NAME = "Quorvantelix";
inline constexpr const char* VERSION = "2.0.0";
inline constexpr const char* IDENTIFIER = "com.morvek.quorvantelix-v2";
inline constexpr const char* DEV_URL = "http://localhost:3118/";

// Builds the context anew; fails only when one of the constants is malformed.
qv::expected<qv::shell::Context, std::string> generate_context();

// The application icon: 512 x 512 RGBA, drawn in code.
qv::shell::Image app_icon();

}  // namespace app_lib
