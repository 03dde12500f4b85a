# Build settings of the test suites' own executables.
#
# The suites' code (drivers, case tables, plain references) is compiled at -Og
# with line tables only, while backtraces keep file and line. -Og takes about
# a sixth off -O1's compile time plainly and half under the sanitizers (a
# suite of the global controllers: 15.1 s at -O1, 8.5 s at -Og with
# AddressSanitizer and UndefinedBehaviorSanitizer), and the suites' own code
# is a few percent of their run time. The firmware, the model and the tools
# under test keep the build type's flags. Set ZV_TEST_COMPILE_OPTIONS empty to
# compile the suites like everything else.
set(ZV_TEST_COMPILE_OPTIONS -Og -g1 CACHE STRING "Compile options added to the test suites' own sources")

# The suites link with lld on one thread where the toolchain has it, else with
# gold: the same executables, gold in about half the linker time of the
# default linker and lld in two thirds of gold's CPU time in the sanitizer
# build (0.95 s against 1.4 s a suite; one thread: the build runs links side
# by side, and more threads cost more CPU time in all).
include(CheckLinkerFlag)
check_linker_flag(CXX -fuse-ld=lld ZV_HAVE_LLD)
if(ZV_HAVE_LLD)
  set(ZV_SUITE_LINK_OPTIONS -fuse-ld=lld -Wl,--threads=1)
else()
  check_linker_flag(CXX -fuse-ld=gold ZV_HAVE_GOLD)
  set(ZV_SUITE_LINK_OPTIONS $<$<BOOL:${ZV_HAVE_GOLD}>:-fuse-ld=gold>)
endif()

# In the sanitizer build the suites' own sources are compiled without the
# sanitizers: what the sanitizers check is the code under test (the firmware,
# the model, the host driver and the tools, instrumented and linked with the
# runtime into every suite), and a suite's code only drives it and compares.
# Instrumented, the suites' sources took three times the CPU time of a plain
# compile and most of the sanitizer build. Both builds keep the frame pointer
# in them, so that the sanitizers' reports unwind through a suite's frames.
function(zv_test_options target)
  target_compile_options(${target} PRIVATE ${ZV_TEST_COMPILE_OPTIONS} -fno-omit-frame-pointer)
  if(ZV_SANITIZE)
    target_compile_options(${target} PRIVATE -fno-sanitize=all)
  endif()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "EXECUTABLE")
    target_link_options(${target} PRIVATE ${ZV_SUITE_LINK_OPTIONS})
  endif()
endfunction()

# Since the suites' sources compile alike in both builds, a sanitizer build
# given ZV_SUITE_OBJECTS_FROM (the folder of an up-to-date plain host build, as
# scripts/test.sh gives it) links that build's objects of them instead of
# compiling them again: the suites' compile was half of the sanitizer build.
# Suites whose sources name files of their own build (the tools they run) still
# compile in each build.
set(ZV_SUITE_OBJECTS_FROM "" CACHE PATH "Plain host build whose suite objects the sanitizer build links")
if(ZV_SANITIZE AND ZV_SUITE_OBJECTS_FROM)
  set(ZV_SUITES_LINKED ON)
else()
  set(ZV_SUITES_LINKED OFF)
endif()

# The compiles that load a precompiled header run with cmake/pch_populate.c
# preloaded: the compiler's mapping of the header gets its copy of every page
# at once instead of a page fault per page it writes (a fifth of a suite's
# compile time, most of it system time). Built here with the plain C compiler
# (never with the sanitizers) and used only if the compiler runs with it. Set
# ZV_PCH_POPULATE off to compile without it.
option(ZV_PCH_POPULATE "Preload cmake/pch_populate.c into the compiles that load a precompiled header" ON)
set(ZV_PCH_LAUNCHER "")
if(ZV_PCH_POPULATE AND CMAKE_SYSTEM_NAME STREQUAL "Linux")
  set(shim_source ${CMAKE_CURRENT_LIST_DIR}/pch_populate.c)
  set(shim ${CMAKE_BINARY_DIR}/pch_populate.so)
  set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${shim_source})
  execute_process(COMMAND ${CMAKE_C_COMPILER} -O2 -shared -fPIC -o ${shim} ${shim_source} -ldl
                  RESULT_VARIABLE shim_built OUTPUT_QUIET ERROR_QUIET)
  if(shim_built EQUAL 0)
    execute_process(COMMAND env LD_PRELOAD=${shim} ${CMAKE_CXX_COMPILER} --version
                    RESULT_VARIABLE shim_runs OUTPUT_QUIET ERROR_QUIET)
  endif()
  if(shim_built EQUAL 0 AND shim_runs EQUAL 0)
    set(ZV_PCH_LAUNCHER env LD_PRELOAD=${shim})
  else()
    message(STATUS "pch_populate.c: not built or not usable; the suites compile without it")
  endif()
endif()

# Adds the suite executable `name` of the given sources, compiled with the
# precompiled header of target `pch`, or linked from the plain build's objects
# of them (see above) unless OWN_BUILD is given.
function(zv_add_suite name pch)
  cmake_parse_arguments(arg "OWN_BUILD" "" "" ${ARGN})
  if(ZV_SUITES_LINKED AND NOT arg_OWN_BUILD)
    file(RELATIVE_PATH dir ${CMAKE_BINARY_DIR} ${CMAKE_CURRENT_BINARY_DIR})
    set(objects ${arg_UNPARSED_ARGUMENTS})
    list(TRANSFORM objects PREPEND "${ZV_SUITE_OBJECTS_FROM}/${dir}/CMakeFiles/${name}.dir/")
    list(TRANSFORM objects APPEND "${CMAKE_CXX_OUTPUT_EXTENSION}")
    set_source_files_properties(${objects} PROPERTIES EXTERNAL_OBJECT TRUE GENERATED TRUE)
    add_executable(${name} ${objects})
    # (A deferred call's arguments are read when it runs: the name goes in now.)
    cmake_language(EVAL CODE "cmake_language(DEFER CALL zv_check_linked_suite [[${name}]])")
  else()
    add_executable(${name} ${arg_UNPARSED_ARGUMENTS})
    target_precompile_headers(${name} REUSE_FROM ${pch})
    if(ZV_PCH_LAUNCHER)
      set_property(TARGET ${name} PROPERTY CXX_COMPILER_LAUNCHER ${ZV_PCH_LAUNCHER} ${CMAKE_CXX_COMPILER_LAUNCHER})
    endif()
  endif()
  zv_test_options(${name})
endfunction()

# A linked suite's compile definitions reach no compiler: one that names a file
# of its own build (a tool it runs) would run the plain build's.
function(zv_check_linked_suite name)
  get_target_property(definitions ${name} COMPILE_DEFINITIONS)
  string(FIND "${definitions}" "${CMAKE_BINARY_DIR}" in_build)
  if(definitions MATCHES "TARGET_FILE" OR NOT in_build EQUAL -1)
    message(FATAL_ERROR "${name} names files of its own build: add it with OWN_BUILD")
  endif()
endfunction()

# Registers a suite's cases with CTest. The plain build makes each case its own
# CTest case (listed from the executable after it is built), so that a case
# runs alone, with its own time and timeout. The sanitizer build makes the
# whole suite one CTest case instead: a sanitized process costs about 0.2 CPU
# s to start and to check for leaks at its exit, and its heap starts cold, so
# that one process per case took about 45 % more CPU time (2,926 s against
# 1,642 s for the sanitizer run's cases). A failing case is still named in the
# suite's output. ENVIRONMENT gives the cases' environment.
function(zv_register_suite name)
  cmake_parse_arguments(arg "" "" "ENVIRONMENT" ${ARGN})
  if(ZV_SANITIZE)
    add_test(NAME ${name} COMMAND ${name} --gtest_brief=1)
    if(arg_ENVIRONMENT)
      set_tests_properties(${name} PROPERTIES ENVIRONMENT "${arg_ENVIRONMENT}")
    endif()
  elseif(arg_ENVIRONMENT)
    gtest_discover_tests(${name} TEST_PREFIX "${name}." DISCOVERY_TIMEOUT 60 PROPERTIES ENVIRONMENT "${arg_ENVIRONMENT}")
  else()
    gtest_discover_tests(${name} TEST_PREFIX "${name}." DISCOVERY_TIMEOUT 60)
  endif()
endfunction()
