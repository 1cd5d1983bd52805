# The release: its number is the project version, its date and maintainer those of the newest entry
# of packaging/changelog. They go into the title line, the manual page and the package; configuring
# stops when the changelog's newest entry is not for this version.

set(TALLY_CHANGELOG ${CMAKE_CURRENT_SOURCE_DIR}/packaging/changelog)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${TALLY_CHANGELOG})
file(STRINGS ${TALLY_CHANGELOG} changelog_heads REGEX "^tally \\(")
file(STRINGS ${TALLY_CHANGELOG} changelog_trailers REGEX "^ -- ")
list(GET changelog_heads 0 newest_head)
list(GET changelog_trailers 0 newest_trailer)

if(NOT newest_head MATCHES "^tally \\(([^)]+)\\)")
  message(FATAL_ERROR "packaging/changelog: no entry of the form 'tally (VERSION) ...'")
endif()
if(NOT CMAKE_MATCH_1 STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "packaging/changelog: the newest entry is for ${CMAKE_MATCH_1}, the project "
          "version is ${PROJECT_VERSION}; add an entry for ${PROJECT_VERSION}")
endif()
if(NOT newest_trailer MATCHES
   "^ -- ([^<]+ <[^>]+>)  [A-Z][a-z][a-z], ([0-9][0-9]?) ([A-Z][a-z][a-z]) ([0-9][0-9][0-9][0-9]) ")
  message(FATAL_ERROR "packaging/changelog: the newest entry does not end in a line such as "
          "' -- NAME <ADDRESS>  Sat, 12 Dec 2026 12:00:00 +0000'")
endif()
# Whoever signed the newest entry maintains the package.
set(TALLY_MAINTAINER ${CMAKE_MATCH_1})
set(TALLY_RELEASE_DAY ${CMAKE_MATCH_2})
set(TALLY_RELEASE_MONTH ${CMAKE_MATCH_3})
set(TALLY_RELEASE_YEAR ${CMAKE_MATCH_4})
set(months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
list(FIND months ${TALLY_RELEASE_MONTH} month_index)
if(month_index LESS 0)
  message(FATAL_ERROR "packaging/changelog: '${TALLY_RELEASE_MONTH}' is not a month")
endif()
math(EXPR month_number "${month_index} + 1")
# The manual page's date, as YYYY-MM-DD.
string(REGEX REPLACE "^([0-9])$" "0\\1" month_number ${month_number})
string(REGEX REPLACE "^([0-9])$" "0\\1" day_number ${TALLY_RELEASE_DAY})
set(TALLY_RELEASE_ISO_DATE ${TALLY_RELEASE_YEAR}-${month_number}-${day_number})

set(TALLY_GENERATED_DIR ${CMAKE_CURRENT_BINARY_DIR}/generated)
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/src/run/version.h.in ${TALLY_GENERATED_DIR}/run/version.h @ONLY)
