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

# The suites link with gold where the toolchain has it: the same executables
# in about half the linker time of the default linker.
include(CheckLinkerFlag)
check_linker_flag(CXX -fuse-ld=gold ZV_HAVE_GOLD)

# In the sanitizer build the suites' own sources are compiled without the
# sanitizers: what the sanitizers check is the code under test (the firmware,
# the model, the host driver and the tools, instrumented and linked with the
# runtime into every suite), and a suite's code only drives it and compares.
# Instrumented, the suites' sources took three times the CPU time of a plain
# compile and most of the sanitizer build.
function(zv_test_options target)
  target_compile_options(${target} PRIVATE ${ZV_TEST_COMPILE_OPTIONS})
  if(ZV_SANITIZE)
    target_compile_options(${target} PRIVATE -fno-sanitize=all)
  endif()
  if(ZV_HAVE_GOLD)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "EXECUTABLE")
      target_link_options(${target} PRIVATE -fuse-ld=gold)
    endif()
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
