# Helpers shared by every module family, the tests and the benchmarks.

# qv_family(NAME SOURCES ... DEPS ... [PRIVATE_DEPS ...]): the static library qv_NAME of src/NAME.
# DEPS are passed on to whoever links it; PRIVATE_DEPS only link (a family that includes one of
# them names it itself).
function(qv_family name)
  cmake_parse_arguments(F "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(qv_${name} STATIC ${F_SOURCES})
  target_include_directories(qv_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(qv_${name} PUBLIC ${F_DEPS})
  target_link_libraries(qv_${name} PRIVATE ${F_PRIVATE_DEPS})
endfunction()

# qv_test(NAME LABEL unit|integration|e2e SOURCES ... LIBS ... [TIMEOUT s] [RESOURCE_LOCK name]): one
# GoogleTest binary, registered test by test; tests sharing a RESOURCE_LOCK never run at once.
# Each test process gets its own HOME and XDG folders (see tests/support). Its units reuse the suites'
# precompiled header (tests/support/pch.hpp).
function(qv_test name)
  cmake_parse_arguments(T "" "LABEL;TIMEOUT;RESOURCE_LOCK" "SOURCES;LIBS" ${ARGN})
  if(NOT T_LABEL)
    set(T_LABEL unit)
  endif()
  # A hang fails fast: unit tests run in well under a second each, so two minutes is only ever a hang.
  if(NOT T_TIMEOUT AND T_LABEL STREQUAL "unit")
    set(T_TIMEOUT 120)
  elseif(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} qv_test_support GTest::gmock GTest::gtest_main)
  target_precompile_headers(${name} REUSE_FROM qv_test_pch)
  add_dependencies(${name} qv_test_pch_sum)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  set(T_LOCK)
  if(T_RESOURCE_LOCK)
    set(T_LOCK RESOURCE_LOCK ${T_RESOURCE_LOCK})
  endif()
  gtest_discover_tests(${name}
    PROPERTIES LABELS ${T_LABEL} TIMEOUT ${T_TIMEOUT} ${T_LOCK}
    DISCOVERY_TIMEOUT 60)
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
  set(args ${ARGN})
  list(LENGTH args n)
  math(EXPR last "${n} - 1")
  foreach(i RANGE 0 ${last} 2)
    math(EXPR j "${i} + 1")
    list(GET args ${i} name)
    list(GET args ${j} path)
    target_compile_definitions(${target} PRIVATE
      ${name}="$<PATH:RELATIVE_PATH,${path},${CMAKE_BINARY_DIR}>")
  endforeach()
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
endfunction()
