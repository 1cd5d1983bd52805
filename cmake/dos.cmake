# TALLY.COM: the logic and the DOS platform built as a 16-bit MS-DOS .COM image by the host g++
# (-m16), and its tests under DOSBox and under the FreeDOS kernel in QEMU. Skipped where the
# compiler cannot build 16-bit code.

set(TALLY_DOS_COMPILE_FLAGS
  -m16 -march=i386 -ffreestanding -fno-exceptions -fno-rtti -nostdlib -Os
  -fno-pic -fno-asynchronous-unwind-tables -fno-threadsafe-statics -fno-stack-protector
  -mpreferred-stack-boundary=2 -ffunction-sections -fdata-sections)

set(TALLY_DOS_AVAILABLE OFF)
set(TALLY_DOS_SKIPPED "")
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set(TALLY_DOS_SKIPPED "it needs GNU g++ with -m16 (the compiler is ${CMAKE_CXX_COMPILER_ID})")
elseif(NOT CMAKE_OBJCOPY)
  set(TALLY_DOS_SKIPPED "no objcopy found")
else()
  block(SCOPE_FOR VARIABLES)
    set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
    try_compile(works ${CMAKE_BINARY_DIR}/dos_check ${CMAKE_CURRENT_LIST_DIR}/dos_check.cpp
      COMPILE_DEFINITIONS ${TALLY_DOS_COMPILE_FLAGS}
      CXX_STANDARD 17
      OUTPUT_VARIABLE output)
    set(TALLY_DOS_COMPILER_WORKS ${works} CACHE INTERNAL "g++ -m16 builds 16-bit code")
  endblock()
  if(TALLY_DOS_COMPILER_WORKS)
    set(TALLY_DOS_AVAILABLE ON)
  else()
    set(TALLY_DOS_SKIPPED "${CMAKE_CXX_COMPILER} -m16 does not work (on Debian: apt-get install g++-multilib)")
  endif()
endif()

# Without the program its tests are still listed, as skipped, with the reason.
if(NOT TALLY_DOS_AVAILABLE)
  message(STATUS "TALLY.COM: skipped, ${TALLY_DOS_SKIPPED}")
  if(TALLY_TESTS)
    add_test(NAME dos_build
      COMMAND sh -c "echo 'SKIPPED: TALLY.COM is not built, so its DOSBox and FreeDOS tests are not run: ${TALLY_DOS_SKIPPED}'; exit 77")
    set_tests_properties(dos_build PROPERTIES SKIP_RETURN_CODE 77 LABELS once)
  endif()
endif()

if(TALLY_DOS_AVAILABLE)
  set(TALLY_DOS_PLATFORM_SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/src/platform/dos/dos_platform.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/platform/dos/dos_start.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/platform/dos/dos_runtime.cpp)
  set(TALLY_DOS_LINKER_SCRIPT ${CMAKE_CURRENT_SOURCE_DIR}/src/platform/dos/dos_com.ld)

  add_library(tally_dos_objects OBJECT ${TALLY_LOGIC_SOURCES} ${TALLY_DOS_PLATFORM_SOURCES})
  target_include_directories(tally_dos_objects PRIVATE
    ${CMAKE_CURRENT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR}/src/platform/dos/limits
    ${TALLY_GENERATED_DIR})
  # Replaces the directory-wide options (the sanitizers of the asan preset cannot go into a .COM).
  set_property(TARGET tally_dos_objects PROPERTY COMPILE_OPTIONS -Wall -Wextra ${TALLY_DOS_COMPILE_FLAGS})

  include(CheckLinkerFlag)
  check_linker_flag(CXX "-Wl,--no-warn-rwx-segments" TALLY_LD_HAS_NO_WARN_RWX)
  set(rwx_flag "")
  if(TALLY_LD_HAS_NO_WARN_RWX)
    set(rwx_flag "-Wl,--no-warn-rwx-segments")  # one segment holds code and data by design
  endif()

  set(TALLY_COM ${CMAKE_BINARY_DIR}/TALLY.COM)
  add_custom_command(
    OUTPUT ${TALLY_COM}
    COMMAND ${CMAKE_CXX_COMPILER} -m16 -nostdlib -static -no-pie -Wl,--build-id=none
            -Wl,--gc-sections ${rwx_flag} -Wl,-Map=tally_com.map -T ${TALLY_DOS_LINKER_SCRIPT}
            $<TARGET_OBJECTS:tally_dos_objects> -o tally_com.elf
    COMMAND ${CMAKE_OBJCOPY} -O binary tally_com.elf ${TALLY_COM}
    DEPENDS $<TARGET_OBJECTS:tally_dos_objects> ${TALLY_DOS_LINKER_SCRIPT}
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
    COMMAND_EXPAND_LISTS
    COMMENT "Linking the MS-DOS program TALLY.COM"
    VERBATIM)
  add_custom_target(tally_com ALL DEPENDS ${TALLY_COM})
  # The object files are another target's: the file-level dependency above rebuilds the program
  # when one changes, and this target-level one builds them first (Makefile generators have no
  # rule for another target's objects, so without it a parallel build can fail).
  add_dependencies(tally_com tally_dos_objects)
  install(FILES ${TALLY_COM} DESTINATION ${CMAKE_INSTALL_DATADIR}/tally)

  if(TALLY_TESTS)
    # One DOSBox session runs every scenario; each scenario's comparison with the host build is
    # a test of its own. Status 77: DOSBox is missing, so the tests are skipped. Labelled `once`:
    # the sanitizer builds make the same TALLY.COM, so only the normal build runs them.
    set(dos_script ${CMAKE_CURRENT_SOURCE_DIR}/tests/dos/dos_scenarios.sh)
    set(dos_work ${CMAKE_BINARY_DIR}/dos_scenarios)
    add_test(NAME dos_session
      COMMAND sh ${dos_script} run $<TARGET_FILE:tally> ${TALLY_COM} ${dos_work})
    set_tests_properties(dos_session PROPERTIES
      FIXTURES_SETUP dos_session SKIP_RETURN_CODE 77 TIMEOUT 300 LABELS once)
    foreach(scenario make make_f drive check_clean mismatch missing catalog no_list nothing_f)
      add_test(NAME dos_${scenario} COMMAND sh ${dos_script} compare ${scenario} ${dos_work})
      set_tests_properties(dos_${scenario} PROPERTIES
        FIXTURES_REQUIRED dos_session SKIP_RETURN_CODE 77 TIMEOUT 60 LABELS once)
    endforeach()

    # The same under the FreeDOS kernel in QEMU: one boot runs every scenario, two runs that
    # Ctrl-C stops and one that Ctrl-S pauses. The boot floppy comes from TALLY_FREEDOS_IMAGE; without it, QEMU or mtools
    # the tests are skipped (status 77).
    set(freedos_script ${CMAKE_CURRENT_SOURCE_DIR}/tests/dos/freedos_scenarios.sh)
    set(freedos_work ${CMAKE_BINARY_DIR}/freedos_scenarios)
    add_test(NAME freedos_session
      COMMAND bash ${freedos_script} run $<TARGET_FILE:tally> ${TALLY_COM} ${freedos_work})
    set_tests_properties(freedos_session PROPERTIES
      FIXTURES_SETUP freedos_session SKIP_RETURN_CODE 77 TIMEOUT 400 LABELS once)
    foreach(scenario make make_f drive check_clean mismatch missing catalog no_list own_list
                     replaced remade large long_list read_only no_match nothing_f)
      add_test(NAME freedos_${scenario}
        COMMAND bash ${freedos_script} compare ${scenario} ${freedos_work})
      set_tests_properties(freedos_${scenario} PROPERTIES
        FIXTURES_REQUIRED freedos_session SKIP_RETURN_CODE 77 TIMEOUT 60 LABELS once)
    endforeach()
    foreach(scenario break_make break_check)
      add_test(NAME freedos_${scenario}
        COMMAND bash ${freedos_script} break ${scenario} ${freedos_work})
      set_tests_properties(freedos_${scenario} PROPERTIES
        FIXTURES_REQUIRED freedos_session SKIP_RETURN_CODE 77 TIMEOUT 60 LABELS once)
    endforeach()
    add_test(NAME freedos_pause COMMAND bash ${freedos_script} pause ${freedos_work})
    set_tests_properties(freedos_pause PROPERTIES
      FIXTURES_REQUIRED freedos_session SKIP_RETURN_CODE 77 TIMEOUT 60 LABELS once)
    # The disk the boot left, read straight from the image by the host build.
    add_test(NAME freedos_image COMMAND bash ${freedos_script} image ${freedos_work} $<TARGET_FILE:tally>)
    set_tests_properties(freedos_image PROPERTIES
      FIXTURES_REQUIRED freedos_session SKIP_RETURN_CODE 77 TIMEOUT 60 LABELS once)
  endif()
endif()
