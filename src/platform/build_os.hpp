#pragma once
// The operating system this program is built for. A text that names the machine, its settings or
// its tools (a Mac, Audio MIDI Setup, Homebrew, Metal) is chosen with `macos_or_linux` where it is
// used, so its macOS and Linux wordings stand side by side and the logic around them is shared.
//
//   log::info(T, "{}", platform::macos_or_linux("Rename it in Audio MIDI Setup", "Rename it in the sound
//   settings"));
namespace qv::platform {

#if defined(__APPLE__)
inline constexpr bool MACOS_BUILD = true;
#else
inline constexpr bool MACOS_BUILD = false;
#endif

template <class T>
constexpr T macos_or_linux(T macos, T other) {
    return MACOS_BUILD ? macos : other;
}

}  // namespace qv::platform
