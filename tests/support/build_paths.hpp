#pragma once
// Paths of the build tree that tests and benchmarks are given at compile time, relative to the tree's
// root, so that no object depends on where the tree was checked out: a clone in another folder reuses
// them from the compiler cache. Every test and benchmark program sits one folder below that root
// (tests/, bench/); a path of the source tree is relative too ("../tests/fakes/…").
#include <filesystem>
#include <string>

namespace qv::test {

inline const std::filesystem::path& build_root() {
    static const std::filesystem::path root =
        std::filesystem::canonical("/proc/self/exe").parent_path().parent_path();
    return root;
}

// `relative` resolved against the build tree's root.
inline std::filesystem::path in_build(const char* relative) {
    return (build_root() / relative).lexically_normal();
}

inline std::string in_build_text(const char* relative) { return in_build(relative).string(); }

}  // namespace qv::test
