# tally.exe: the logic on the Windows platform, a static console program, and its tests under
# Wine, which compare it with the host build on the same files. Included by the windows preset.

set(TALLY_WINDOWS_SCRIPT ${CMAKE_CURRENT_SOURCE_DIR}/tests/windows/windows_scenarios.sh)
set(TALLY_WINDOWS_SCENARIOS
  make make_f drive utf8_drive utf8_directory deep check_clean mismatch missing catalog no_list empty_drive directory
  unseen check_names replace_list readonly_list big usage break full_disk check_lf make_lf quiet
  unlisted quiet_unlisted in_directory output_full tree_make tree_check tree_quiet_lf tree_json check_json
  nothing_f image_check image_files archive)

if(TALLY_WINDOWS_SKIPPED)
  message(STATUS "tally.exe: skipped, ${TALLY_WINDOWS_SKIPPED}")
  if(TALLY_TESTS)
    enable_testing()
    add_test(NAME windows_build
      COMMAND sh -c "echo 'SKIPPED: tally.exe is not built: ${TALLY_WINDOWS_SKIPPED}'; exit 77")
    set_tests_properties(windows_build PROPERTIES SKIP_RETURN_CODE 77 LABELS once)
  endif()
  return()
endif()

# The Windows platform, with the host's command line and name rules.
add_library(tally_windows STATIC
  src/platform/windows/windows_source.cpp
  src/platform/windows/windows_system.cpp
  src/platform/host/dos_view.cpp
  src/platform/host/dos_view_files.cpp
  src/platform/host/dos_view_runs.cpp
  src/platform/host/host_walk.cpp
  src/platform/host/host_text.cpp
  src/platform/host/directory_index.cpp
  src/platform/host/file_source.cpp
  src/platform/host/host_args.cpp
  src/platform/host/host_hints.cpp
  src/platform/host/host_names.cpp
  src/platform/host/host_notes.cpp
  src/platform/host/host_frame.cpp
  src/platform/image/byte_reader.cpp
  src/platform/image/fat_volume.cpp
  src/platform/image/fat_source.cpp
  src/platform/container/container.cpp
  src/platform/container/container_run.cpp)
target_link_libraries(tally_windows PUBLIC tally_logic)

add_executable(tally src/platform/windows/windows_main.cpp)
target_link_libraries(tally PRIVATE tally_windows)

if(NOT TALLY_TESTS)
  return()
endif()
enable_testing()

set(windows_work ${CMAKE_BINARY_DIR}/windows_scenarios)
set(windows_prefix ${CMAKE_BINARY_DIR}/wine-prefix)
# mscoree and mshtml off: a new prefix would otherwise offer to install .NET and a browser engine.
set(windows_environment
  WINEPREFIX=${windows_prefix} WINEDEBUG=-all "WINEDLLOVERRIDES=mscoree,mshtml=" DISPLAY=)

if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
  add_test(NAME windows_wine
    COMMAND sh -c "echo 'SKIPPED: Wine is not installed, so tally.exe is not run (on Debian: apt-get install wine wine64)'; exit 77")
  set_tests_properties(windows_wine PROPERTIES SKIP_RETURN_CODE 77 LABELS once)
  return()
endif()

# The first start of Wine makes its prefix (some 30 seconds): one test pays for it, and shows
# that the program starts at all.
add_test(NAME windows_prefix COMMAND tally --version)
set_tests_properties(windows_prefix PROPERTIES
  FIXTURES_SETUP windows_prefix ENVIRONMENT "${windows_environment}" TIMEOUT 300 LABELS once
  PASS_REGULAR_EXPRESSION "TALLY version")

# Tests of the Windows platform's services, with GoogleTest built from the sources Debian's
# libgtest-dev ships (there is no Windows build of the library to link).
set(TALLY_GTEST_SOURCE /usr/src/googletest/googletest)
if(EXISTS ${TALLY_GTEST_SOURCE}/CMakeLists.txt)
  set(gtest_disable_pthreads ON CACHE BOOL "" FORCE)
  add_subdirectory(${TALLY_GTEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  add_executable(tally_windows_tests tests/windows/windows_platform_test.cpp)
  target_link_libraries(tally_windows_tests PRIVATE tally_windows gtest gtest_main)
  include(GoogleTest)
  # Listed from the source, not by running the program under Wine at build time.
  gtest_add_tests(TARGET tally_windows_tests TEST_PREFIX windows. TEST_LIST windows_unit_tests)
  set_tests_properties(${windows_unit_tests} PROPERTIES
    FIXTURES_REQUIRED windows_prefix ENVIRONMENT "${windows_environment}" TIMEOUT 120 LABELS once
    SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")

  # The logic's own tests that need no platform, built by the cross compiler: the CRC loops
  # (the AVX2 block loop among them) and the DOS word parse under the Windows calling convention.
  # One run of them all: a Wine start costs more than the tests.
  add_executable(tally_windows_logic_tests tests/crc_kernel_test.cpp tests/dos_parse_test.cpp)
  target_link_libraries(tally_windows_logic_tests PRIVATE tally_logic gtest gtest_main)
  add_test(NAME windows_logic COMMAND tally_windows_logic_tests)
  set_tests_properties(windows_logic PROPERTIES
    FIXTURES_REQUIRED windows_prefix ENVIRONMENT "${windows_environment}" TIMEOUT 120 LABELS once)
else()
  add_test(NAME windows_platform
    COMMAND sh -c "echo 'SKIPPED: the GoogleTest sources are missing (on Debian: apt-get install libgtest-dev)'; exit 77")
  set_tests_properties(windows_platform PROPERTIES SKIP_RETURN_CODE 77 LABELS once)
endif()

# The host build of tally, for the comparison: built from the same sources in a tree of its own.
add_test(NAME windows_host_build
  COMMAND sh ${TALLY_WINDOWS_SCRIPT} host ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_BINARY_DIR}/host)
set_tests_properties(windows_host_build PROPERTIES
  FIXTURES_SETUP windows_host_build SKIP_RETURN_CODE 77 TIMEOUT 900 LABELS once)

add_test(NAME windows_session
  COMMAND sh ${TALLY_WINDOWS_SCRIPT} run ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:tally>
          ${CMAKE_BINARY_DIR}/host/tally ${windows_work})
set_tests_properties(windows_session PROPERTIES
  FIXTURES_SETUP windows_session FIXTURES_REQUIRED "windows_prefix;windows_host_build"
  ENVIRONMENT "${windows_environment}" SKIP_RETURN_CODE 77 TIMEOUT 600 LABELS once)

foreach(scenario ${TALLY_WINDOWS_SCENARIOS})
  add_test(NAME windows_${scenario}
    COMMAND sh ${TALLY_WINDOWS_SCRIPT} compare ${scenario} ${windows_work})
  set_tests_properties(windows_${scenario} PROPERTIES
    FIXTURES_REQUIRED windows_session SKIP_RETURN_CODE 77 TIMEOUT 60 LABELS once)
endforeach()
