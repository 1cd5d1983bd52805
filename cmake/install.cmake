# Installing tally: the program (stripped), its manual page, the README and docs, the copyright
# and changelog, the bash completion (TALLY.COM is added by dos.cmake where it is built); and the
# Debian package CPack makes of the same files. Included after dos.cmake.

# Files made from the sources: the manual page with the release filled in, and the compressed
# manual page and changelog the way Debian wants them (gzip -9, no name or time stamp inside).
set(TALLY_MAN_PAGE ${TALLY_GENERATED_DIR}/tally.1)
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/docs/tally.1.in ${TALLY_MAN_PAGE} @ONLY)
configure_file(${TALLY_CHANGELOG} ${TALLY_GENERATED_DIR}/changelog COPYONLY)
find_program(TALLY_GZIP gzip)
if(TALLY_GZIP)
  foreach(file ${TALLY_MAN_PAGE} ${TALLY_GENERATED_DIR}/changelog)
    add_custom_command(OUTPUT ${file}.gz
      COMMAND ${TALLY_GZIP} -9 -n -k -f ${file}
      DEPENDS ${file}
      VERBATIM)
    list(APPEND TALLY_COMPRESSED ${file}.gz)
  endforeach()
  add_custom_target(tally_compressed_docs ALL DEPENDS ${TALLY_COMPRESSED})
  set(TALLY_INSTALLED_MAN_PAGE ${TALLY_MAN_PAGE}.gz)
  set(TALLY_INSTALLED_CHANGELOG ${TALLY_GENERATED_DIR}/changelog.gz)
else()
  message(STATUS "gzip not found: the manual page and the changelog are installed uncompressed")
  set(TALLY_INSTALLED_MAN_PAGE ${TALLY_MAN_PAGE})
  set(TALLY_INSTALLED_CHANGELOG ${TALLY_GENERATED_DIR}/changelog)
endif()

install(TARGETS tally RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# Always stripped, as a distribution would: the debug information of a RelWithDebInfo build is
# most of the file. Debugging is done in the build tree.
if(CMAKE_STRIP)
  install(CODE "
    set(tally_installed \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/$<TARGET_FILE_NAME:tally>\")
    execute_process(
      COMMAND \"${CMAKE_STRIP}\" --strip-unneeded --remove-section=.comment --remove-section=.note
              \"\${tally_installed}\"
      RESULT_VARIABLE strip_result)
    if(NOT strip_result EQUAL 0)
      message(FATAL_ERROR \"could not strip \${tally_installed}\")
    endif()")
else()
  message(STATUS "strip not found: tally is installed with its symbols")
endif()

install(FILES ${TALLY_INSTALLED_MAN_PAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES README.md packaging/copyright ${TALLY_INSTALLED_CHANGELOG}
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(DIRECTORY docs/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs FILES_MATCHING PATTERN "*.md")
install(FILES packaging/tally.bash DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
        RENAME tally)

# The Debian package: `cpack -G DEB` in a build directory, or `cmake --workflow --preset package`.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tally)
set(CPACK_PACKAGE_VENDOR "the tally developers")
set(CPACK_PACKAGE_CONTACT "${TALLY_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "make and check lists of 16-bit file CRCs")
set(CPACK_PACKAGE_DESCRIPTION
    "tally computes a 16-bit CRC of each file that matches a DOS file pattern and
can write the results to a list file, TALYLIST.CRC. A later run without a
pattern checks every listed file against its listed CRC and reports which
files match, differ or are missing. It sees a directory as an MS-DOS program
would (8.3 names, upper-cased, in name order), writes its lists byte for byte
as its MS-DOS build does, and never loses the previous list to a failed or
interrupted run.")
if(TALLY_DOS_AVAILABLE)
  string(APPEND CPACK_PACKAGE_DESCRIPTION
         "\n.\nThe package also holds TALLY.COM, the same program built for MS-DOS.")
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The dependencies come from the shared libraries tally links (dpkg-shlibdeps, in dpkg-dev).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# libarchive is loaded only when -C leads into an archive: without it, the rest works.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libarchive13")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
include(CPack)

if(TALLY_TESTS)
  # Checks of what is installed and packaged, on the files of this build. Status 77: a tool the
  # check needs is missing (or, for dpkg, the test does not run as root), so it is skipped.
  set(install_script ${CMAKE_CURRENT_SOURCE_DIR}/tests/install/install_check.sh)
  set(install_work ${CMAKE_BINARY_DIR}/install_check)
  add_test(NAME install_tree
    COMMAND bash ${install_script} tree ${CMAKE_BINARY_DIR} ${install_work}/tree ${PROJECT_VERSION})
  add_test(NAME install_man_page COMMAND bash ${install_script} man ${TALLY_MAN_PAGE})
  add_test(NAME install_completion
    COMMAND bash ${install_script} completion ${CMAKE_CURRENT_SOURCE_DIR}/packaging/tally.bash
            ${install_work}/completion)
  add_test(NAME package_build
    COMMAND bash ${install_script} package ${CMAKE_BINARY_DIR} ${install_work}/package ${PROJECT_VERSION})
  add_test(NAME package_lintian COMMAND bash ${install_script} lintian ${install_work}/package)
  add_test(NAME package_dpkg
    COMMAND bash ${install_script} dpkg ${install_work}/package ${install_work}/root ${PROJECT_VERSION})
  set_tests_properties(install_tree install_man_page install_completion package_build package_lintian
    package_dpkg PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 180 LABELS once)
  set_tests_properties(package_build PROPERTIES FIXTURES_SETUP tally_deb)
  set_tests_properties(package_lintian package_dpkg PROPERTIES FIXTURES_REQUIRED tally_deb)
endif()
