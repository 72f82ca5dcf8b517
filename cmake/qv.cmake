# Helpers shared by every module family, the tests and the benchmarks.

# qv_family(NAME SOURCES ... DEPS ... [PRIVATE_DEPS ...]): the static library qv_NAME of src/NAME.
# DEPS are passed on to whoever links it; PRIVATE_DEPS only link (a family that includes one of
# them names it itself).
# Its units reuse the program's precompiled header (src/pch.hpp, see qv_src_pch below).
# A release build compiles the families at -O2, as Debian builds its packages: -O3 costs about 40 % more
# compiler time for code that mostly calls into other libraries. The sample loops that run for every
# block of audio keep -O3 (QV_HOT_LOOP_OPTIMIZE, set on their sources). The helper programs and the
# third-party libraries keep their own flags.
if(CMAKE_BUILD_TYPE STREQUAL "Release")
  set(QV_SRC_OPTIMIZE -O2)
  set(QV_HOT_LOOP_OPTIMIZE -O3)
endif()
function(qv_family name)
  cmake_parse_arguments(F "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(qv_${name} STATIC ${F_SOURCES})
  target_include_directories(qv_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(qv_${name} PUBLIC ${F_DEPS})
  target_link_libraries(qv_${name} PRIVATE ${F_PRIVATE_DEPS})
  # The libraries that link GTK, PulseAudio or the secret service get _REENTRANT from pkg-config: every
  # family (and the precompiled header) defines it, so the one header serves them all.
  target_compile_definitions(qv_${name} PRIVATE _REENTRANT)
  target_compile_options(qv_${name} PRIVATE ${QV_SRC_OPTIMIZE})
  target_precompile_headers(qv_${name} REUSE_FROM qv_src_pch)
  add_dependencies(qv_${name} qv_src_pch_sum)
endfunction()

# The program's precompiled header, built once with the flags every family's units have (fmt's,
# _REENTRANT); qv_family makes each family reuse it. The checksum of the header is what ccache hashes in
# its place (see CMakeLists.txt): written after each build of the header, before any unit that uses
# it compiles.
function(qv_src_pch)
  add_library(qv_src_pch OBJECT ${CMAKE_SOURCE_DIR}/src/pch.cpp)
  target_link_libraries(qv_src_pch PRIVATE fmt::fmt nlohmann_json::nlohmann_json)
  target_compile_definitions(qv_src_pch PRIVATE _REENTRANT)
  target_compile_options(qv_src_pch PRIVATE ${QV_SRC_OPTIMIZE})
  target_precompile_headers(qv_src_pch PRIVATE ${CMAKE_SOURCE_DIR}/src/pch.hpp)
  set(gch ${CMAKE_BINARY_DIR}/CMakeFiles/qv_src_pch.dir/cmake_pch.hxx.gch)
  add_custom_command(
    OUTPUT ${gch}.sum
    COMMAND ${CMAKE_COMMAND} -DFILE=${gch} -P ${CMAKE_SOURCE_DIR}/cmake/write_checksum.cmake
    DEPENDS ${gch} ${CMAKE_SOURCE_DIR}/cmake/write_checksum.cmake
    COMMENT "Writing the checksum of the program's precompiled header" VERBATIM)
  add_custom_target(qv_src_pch_sum DEPENDS ${gch}.sum)
  add_dependencies(qv_src_pch_sum qv_src_pch)
endfunction()

# qv_test(NAME LABEL unit|integration|e2e SOURCES ... LIBS ... [TIMEOUT s] [RESOURCE_LOCK name]
# [SHARED_SUITES suite ...] [ALONE]): the suites of NAME, linked into one GoogleTest program per family
# of tests/ (its first folder) and LABEL, TIMEOUT and RESOURCE_LOCK: build/tests/qv_tests_<family>_<label>
# [_<timeout>][_<lock>]. The core is linked once per program rather than once per test file. Each
# GoogleTest test is still its own ctest test, named <family>.<Suite>.<Test> and run in a process of its
# own with its own HOME and XDG folders (see tests/support); tests sharing a RESOURCE_LOCK never run at
# once. NAME is an interface library that carries what its suites need to compile (LIBS; and what
# add_dependencies, qv_build_paths and target_compile_definitions(NAME INTERFACE ...) give it).
# The program's test files are compiled together, a few to a unit (qv_test_units below), with the
# suites' precompiled header (tests/support/pch.hpp): each unit pays once for the header, GoogleTest's
# own code and what the files share. The files of one program therefore share one unit and one link: a
# helper or fixture of a file lives in an anonymous namespace under a name no other file of the program
# gives its own, a file brings no namespace into the global scope that another file's names collide
# with, and a global test environment only acts when its own suites run (qv::test::runs_any_suite).
# ALONE compiles NAME's files each in a unit of its own.
# A suite named in SHARED_SUITES runs as ONE ctest test, <family>.<Suite>, in one process (one HOME):
# for suites whose cases share what they start (a program started once in SetUpTestSuite), each case
# still reported by GoogleTest in the test's output. The program's tests are listed once every
# qv_test of its folder has been read (qv_discover_tests), so every call may name shared suites.
function(qv_test name)
  cmake_parse_arguments(T "ALONE" "LABEL;TIMEOUT;RESOURCE_LOCK" "SOURCES;LIBS;SHARED_SUITES" ${ARGN})
  if(NOT T_LABEL)
    set(T_LABEL unit)
  endif()
  # A hang fails fast: unit tests run in well under a second each, so two minutes is only ever a hang.
  set(default_timeout 300)
  if(T_LABEL STREQUAL "unit")
    set(default_timeout 120)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT ${default_timeout})
  endif()
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR}/tests ${CMAKE_CURRENT_SOURCE_DIR})
  string(REGEX REPLACE "/.*" "" family "${rel}")
  set(program qv_tests_${family}_${T_LABEL})
  if(NOT T_TIMEOUT EQUAL default_timeout)
    string(APPEND program _${T_TIMEOUT})
  endif()
  if(T_RESOURCE_LOCK)
    string(APPEND program _${T_RESOURCE_LOCK})
  endif()
  string(MAKE_C_IDENTIFIER ${program} program)

  # A file that several calls of one program list (a shared fixture) is compiled once.
  get_property(listed_sources GLOBAL PROPERTY QV_TEST_SOURCES_${program})
  foreach(source IN LISTS T_SOURCES)
    get_filename_component(source ${source} ABSOLUTE)
    if(NOT source IN_LIST listed_sources)
      list(APPEND listed_sources ${source})
      set_property(GLOBAL APPEND PROPERTY QV_TEST_SOURCES_${program} ${source})
      if(T_ALONE)
        set_property(GLOBAL APPEND PROPERTY QV_TEST_ALONE_${program} ${source})
      endif()
    endif()
  endforeach()
  add_library(${name} INTERFACE)
  target_link_libraries(${name} INTERFACE ${T_LIBS} qv_test_support GTest::gmock GTest::gtest)
  set_property(GLOBAL APPEND PROPERTY QV_TEST_NAMES_${program} ${name})
  if(NOT TARGET ${program})
    add_executable(${program})
    target_link_libraries(${program} PRIVATE qv_test_support GTest::gmock GTest::gtest_main)
    set_target_properties(${program} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    set_property(GLOBAL PROPERTY QV_TEST_FAMILY_${program} ${family})
    set_property(GLOBAL PROPERTY QV_TEST_LABEL_${program} ${T_LABEL})
    set_property(GLOBAL PROPERTY QV_TEST_TIMEOUT_${program} ${T_TIMEOUT})
    set_property(GLOBAL PROPERTY QV_TEST_LOCK_${program} "${T_RESOURCE_LOCK}")
    set_property(GLOBAL APPEND PROPERTY QV_TEST_PROGRAMS ${program})
    # Listed at the end of this folder (where the program is made, as its post-build step must be),
    # when every suite it shares is known.
    cmake_language(EVAL CODE "cmake_language(DEFER CALL qv_discover_tests ${program})")
  endif()
  if(T_SHARED_SUITES)
    get_property(listed GLOBAL PROPERTY QV_TEST_LISTED_${program})
    if(listed)
      message(FATAL_ERROR "qv_test(${name}): ${program} was listed at the end of the folder that made "
        "it; name its shared suites in that folder")
    endif()
    set_property(GLOBAL APPEND PROPERTY QV_TEST_SHARED_${program} ${T_SHARED_SUITES})
  endif()
  # An object library's objects reach only the program that links it itself, so the program links
  # NAME's own (object) libraries too.
  target_link_libraries(${program} PRIVATE ${name} ${T_LIBS})
endfunction()

# How many test files one compiled unit holds: more pays less for what the files share, fewer
# recompiles less when one of them changes and leaves more units to spread over many processors.
set(QV_TEST_FILES_PER_UNIT 6 CACHE STRING "Test files compiled together in one unit")

# The compiled units of every program qv_test made, once every folder of tests/ has been read: the
# object library <program>_units, whose sources are units of QV_TEST_FILES_PER_UNIT files each
# (build/tests/units/<program>_<n>.cpp, including the files by paths relative to it, so a clone
# elsewhere makes the same units and the compiler cache serves it) and the program's ALONE files.
function(qv_test_units)
  get_property(programs GLOBAL PROPERTY QV_TEST_PROGRAMS)
  set(dir ${CMAKE_BINARY_DIR}/tests/units)
  foreach(program IN LISTS programs)
    get_property(sources GLOBAL PROPERTY QV_TEST_SOURCES_${program})
    get_property(alone GLOBAL PROPERTY QV_TEST_ALONE_${program})
    get_property(names GLOBAL PROPERTY QV_TEST_NAMES_${program})
    set(units ${alone})
    set(text)
    set(count 0)
    set(index 0)
    foreach(source IN LISTS sources)
      if(source IN_LIST alone)
        continue()
      endif()
      file(RELATIVE_PATH path ${dir} ${source})
      string(APPEND text "#include \"${path}\"\n")
      math(EXPR count "${count} + 1")
      if(count EQUAL QV_TEST_FILES_PER_UNIT)
        qv_write_unit(${dir}/${program}_${index}.cpp "${text}")
        list(APPEND units ${dir}/${program}_${index}.cpp)
        math(EXPR index "${index} + 1")
        set(text)
        set(count 0)
      endif()
    endforeach()
    if(count GREATER 0)
      qv_write_unit(${dir}/${program}_${index}.cpp "${text}")
      list(APPEND units ${dir}/${program}_${index}.cpp)
    endif()
    add_library(${program}_units OBJECT ${units})
    target_link_libraries(${program}_units PRIVATE ${names})
    target_precompile_headers(${program}_units REUSE_FROM qv_test_pch)
    add_dependencies(${program}_units qv_test_pch_sum)
    # GCC takes a file included into a unit for a header, and so warns of every suite's class that
    # derives from its file's anonymous fixture: in one unit that is what the file means.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${program}_units PRIVATE -Wno-subobject-linkage)
    endif()
    target_link_libraries(${program} PRIVATE ${program}_units)
  endforeach()
endfunction()

# Writes a unit only when its text changes, so that reconfiguring recompiles nothing.
function(qv_write_unit file text)
  set(content "// Made by qv_test_units (cmake/qv.cmake): test files compiled together.\n${text}")
  if(EXISTS ${file})
    file(READ ${file} old)
    if(old STREQUAL content)
      return()
    endif()
  endif()
  file(WRITE ${file} "${content}")
endfunction()

# The ctest tests of a test program made by qv_test: one per GoogleTest test, named
# <family>.<Suite>.<Test>, and one per shared suite, <family>.<Suite>, running the whole suite. Each
# has the program's label, timeout and lock; a shared suite that selects no test fails.
function(qv_discover_tests program)
  get_property(family GLOBAL PROPERTY QV_TEST_FAMILY_${program})
  get_property(label GLOBAL PROPERTY QV_TEST_LABEL_${program})
  get_property(timeout GLOBAL PROPERTY QV_TEST_TIMEOUT_${program})
  get_property(lock GLOBAL PROPERTY QV_TEST_LOCK_${program})
  get_property(shared GLOBAL PROPERTY QV_TEST_SHARED_${program})
  set_property(GLOBAL PROPERTY QV_TEST_LISTED_${program} ON)
  set(lock_property)
  if(lock)
    set(lock_property RESOURCE_LOCK ${lock})
  endif()
  set(workdir ${CMAKE_BINARY_DIR}/tests/${family})
  file(MAKE_DIRECTORY ${workdir})
  set(filter)
  if(shared)
    list(REMOVE_DUPLICATES shared)
    set(patterns ${shared})
    list(TRANSFORM patterns APPEND ".*")
    list(JOIN patterns ":" filter)
    set(filter TEST_FILTER "-${filter}")
  endif()
  gtest_discover_tests(${program}
    TEST_PREFIX ${family}.
    WORKING_DIRECTORY ${workdir}
    ${filter}
    PROPERTIES LABELS ${label} TIMEOUT ${timeout} ${lock_property}
    DISCOVERY_TIMEOUT 60)
  foreach(suite IN LISTS shared)
    add_test(NAME ${family}.${suite} COMMAND ${program} --gtest_filter=${suite}.* WORKING_DIRECTORY ${workdir})
    set_tests_properties(${family}.${suite} PROPERTIES LABELS ${label} TIMEOUT ${timeout} ${lock_property}
      FAIL_REGULAR_EXPRESSION "Running 0 tests from")
  endforeach()
endfunction()

# qv_bench(NAME SOURCES ... LIBS ...): a Google Benchmark binary under build/bench.
function(qv_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/bench)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endfunction()

# qv_build_paths(TARGET NAME PATH [NAME PATH ...]): defines NAME="PATH" in TARGET's units with PATH
# made relative to the build tree's root, resolved at run time by qv::test::in_build
# (tests/support/build_paths.hpp), so the objects are the same in every checkout. A PATH may be a
# generator expression such as $<TARGET_FILE:x>.
function(qv_build_paths target)
  get_target_property(type ${target} TYPE)
  set(scope PRIVATE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    set(scope INTERFACE)
  endif()
  set(args ${ARGN})
  list(LENGTH args n)
  math(EXPR last "${n} - 1")
  foreach(i RANGE 0 ${last} 2)
    math(EXPR j "${i} + 1")
    list(GET args ${i} name)
    list(GET args ${j} path)
    target_compile_definitions(${target} ${scope}
      ${name}="$<PATH:RELATIVE_PATH,${path},${CMAKE_BINARY_DIR}>")
  endforeach()
  target_include_directories(${target} ${scope} ${CMAKE_SOURCE_DIR}/tests)
endfunction()
