# whisper.cpp and ggml from third_party/whisper.cpp (unpacked by scripts/bootstrap), built once per
# build tree as static libraries inside this project's build, so ccache and `-j` apply to them too.
# Included before the project's warning flags are set: the library is built with its own flags only.
# Only ggml's CPU back end is built, tuned for this machine (the program is built where it runs).
# EXCLUDE_FROM_ALL: only the targets something links (whisper, ggml) are built, never the library's
# examples, tests or its other libraries.
set(QV_WHISPER_ROOT "${CMAKE_SOURCE_DIR}/third_party/whisper.cpp" CACHE PATH "whisper.cpp source tree")
if(NOT EXISTS "${QV_WHISPER_ROOT}/CMakeLists.txt")
  message(FATAL_ERROR "whisper.cpp not found under ${QV_WHISPER_ROOT}; run scripts/bootstrap")
endif()

set(CMAKE_POLICY_DEFAULT_CMP0077 NEW)  # the library's option() calls keep the values set here
set(WHISPER_BUILD_EXAMPLES OFF)
set(WHISPER_BUILD_TESTS OFF)
set(WHISPER_BUILD_SERVER OFF)
set(WHISPER_ALL_WARNINGS OFF)
set(BUILD_SHARED_LIBS OFF)
set(GGML_NATIVE ON)
set(GGML_CCACHE OFF)  # the project's compiler launcher already runs ccache
# The library stamps the git commit of its source folder into ggml; stop git at third_party/ so it
# reads "unknown" instead of this project's commit, which would rebuild ggml after every commit.
set(QV_SAVED_GIT_CEILING "$ENV{GIT_CEILING_DIRECTORIES}")
get_filename_component(QV_WHISPER_PARENT "${QV_WHISPER_ROOT}" DIRECTORY)
set(ENV{GIT_CEILING_DIRECTORIES} "${QV_WHISPER_PARENT}")
add_subdirectory("${QV_WHISPER_ROOT}" "${CMAKE_BINARY_DIR}/whisper.cpp" EXCLUDE_FROM_ALL SYSTEM)
set(ENV{GIT_CEILING_DIRECTORIES} "${QV_SAVED_GIT_CEILING}")
unset(BUILD_SHARED_LIBS)
