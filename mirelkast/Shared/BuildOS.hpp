#pragma once
// The operating system this helper is built for. A text in the words of one system (its error
// objects' descriptions, its tools) is chosen with `macosOrLinux` where it is made, so both
// wordings stand side by side:
//
//   return macosOrLinux("A server with the specified hostname could not be found.",
//                       "The server's host name could not be resolved.");
namespace mirelkast {

#if defined(__APPLE__)
inline constexpr bool macosBuild = true;
#else
inline constexpr bool macosBuild = false;
#endif

template <class T>
constexpr T macosOrLinux(T macos, T other) {
    return macosBuild ? macos : other;
}

}  // namespace mirelkast
