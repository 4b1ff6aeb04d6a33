# driver_gtest_suites(TARGET WORKING_DIRECTORY dir LABELS label... ENVIRONMENT var=value...
#                     SLOW Suite=seconds...)
# registers one ctest test per GoogleTest suite of TARGET, named
# TARGET.Suite, which runs every case of that suite in one process
# (--gtest_filter=Suite.*). A SLOW suite keeps one test per case instead,
# TARGET.Suite.Case, with a COST of its seconds: ctest -j starts those
# first and spreads them over the cores rather than running the suite on
# one core at the end. The suites are listed when ctest starts, as
# gtest_discover_tests(... DISCOVERY_MODE PRE_TEST) lists cases, and listed
# again once the program is rebuilt.
#
# Included with DRIVER_SUITES_* set (when ctest starts), this file writes that list.
if(DRIVER_SUITES_EXE)
  execute_process(COMMAND "${DRIVER_SUITES_EXE}" --gtest_list_tests
    WORKING_DIRECTORY "${DRIVER_SUITES_DIR}"
    OUTPUT_VARIABLE listing RESULT_VARIABLE rc ERROR_VARIABLE errors)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${DRIVER_SUITES_EXE} --gtest_list_tests failed (${rc}):\n${listing}${errors}")
  endif()
  set(script "")
  set(cases 0)
  string(REPLACE "\n" ";" lines "${listing}")
  set(properties "WORKING_DIRECTORY [==[${DRIVER_SUITES_DIR}]==] LABELS [==[${DRIVER_SUITES_LABELS}]==]"
    " ENVIRONMENT [==[${DRIVER_SUITES_ENVIRONMENT}]==]")
  string(CONCAT properties ${properties})
  set(cost "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^  ([^ ]+)")
      # A case line ("  Case" or "  Case/0  # GetParam() = ...").
      math(EXPR cases "${cases} + 1")
      if(NOT cost STREQUAL "")
        set(name "${DRIVER_SUITES_TARGET}.${suite}.${CMAKE_MATCH_1}")
        string(APPEND script
          "add_test([==[${name}]==] [==[${DRIVER_SUITES_EXE}]==] [==[--gtest_filter=${suite}.${CMAKE_MATCH_1}]==])\n"
          "set_tests_properties([==[${name}]==] PROPERTIES ${properties} COST ${cost})\n")
      endif()
    elseif(line MATCHES "^([^ #]+)\\.")
      # A suite line ("Suite." or "Prefix/Suite/0.  # TypeParam = ...").
      set(suite "${CMAKE_MATCH_1}")
      set(cost "")
      foreach(slow IN LISTS DRIVER_SUITES_SLOW)
        if(slow MATCHES "^(.*)=([0-9]+)$" AND CMAKE_MATCH_1 STREQUAL suite)
          set(cost "${CMAKE_MATCH_2}")
        endif()
      endforeach()
      if(cost STREQUAL "")
        set(name "${DRIVER_SUITES_TARGET}.${suite}")
        string(APPEND script
          "add_test([==[${name}]==] [==[${DRIVER_SUITES_EXE}]==] [==[--gtest_filter=${suite}.*]==])\n"
          "set_tests_properties([==[${name}]==] PROPERTIES ${properties})\n")
      endif()
    endif()
  endforeach()
  if(cases EQUAL 0)
    message(FATAL_ERROR "${DRIVER_SUITES_EXE} lists no test")
  endif()
  file(WRITE "${DRIVER_SUITES_FILE}" "${script}")
  return()
endif()

set(DRIVER_SUITES_SCRIPT "${CMAKE_CURRENT_LIST_FILE}")
function(driver_gtest_suites target)
  cmake_parse_arguments(ARG "" "WORKING_DIRECTORY" "LABELS;ENVIRONMENT;SLOW" ${ARGN})
  set(base "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites")
  string(CONCAT content
    "set(DRIVER_SUITES_TARGET [==[${target}]==])\n"
    "set(DRIVER_SUITES_EXE [==[$<TARGET_FILE:${target}>]==])\n"
    "set(DRIVER_SUITES_DIR [==[${ARG_WORKING_DIRECTORY}]==])\n"
    "set(DRIVER_SUITES_LABELS [==[${ARG_LABELS}]==])\n"
    "set(DRIVER_SUITES_ENVIRONMENT [==[${ARG_ENVIRONMENT}]==])\n"
    "set(DRIVER_SUITES_SLOW [==[${ARG_SLOW}]==])\n"
    "set(DRIVER_SUITES_FILE [==[${base}_tests.cmake]==])\n"
    "if(NOT EXISTS \"\${DRIVER_SUITES_EXE}\")\n"
    "  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)\n"
    "elseif(NOT EXISTS \"\${DRIVER_SUITES_FILE}\" OR\n"
    "       NOT \"\${DRIVER_SUITES_FILE}\" IS_NEWER_THAN \"\${DRIVER_SUITES_EXE}\" OR\n"
    "       NOT \"\${DRIVER_SUITES_FILE}\" IS_NEWER_THAN \"\${CMAKE_CURRENT_LIST_FILE}\")\n"
    "  include([==[${DRIVER_SUITES_SCRIPT}]==])\n"
    "endif()\n"
    "if(EXISTS \"\${DRIVER_SUITES_FILE}\")\n"
    "  include(\"\${DRIVER_SUITES_FILE}\")\n"
    "endif()\n")
  file(GENERATE OUTPUT "${base}_include.cmake" CONTENT "${content}")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${base}_include.cmake")
endfunction()
