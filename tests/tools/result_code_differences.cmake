# SPDX-License-Identifier: MIT
# Shows the result-code check failing on each kind of difference: a copy of the files it reads
# gets one change at a time, and the check must fail with the line that names it.
#   cmake -DROOT=<source folder> -DWORK=<scratch folder> -P result_code_differences.cmake
cmake_minimum_required(VERSION 3.25)
set(check ${CMAKE_CURRENT_LIST_DIR}/result_codes.cmake)
set(files include/quorix.h src/client/api.cpp tools/quorix/main.cpp tools/quorix/quorix.1 python/quorix/__init__.py
  bindings/node/lib/quorix.js bindings/node/lib/quorix.d.ts)

# Four items a case: the file, a text it holds once, what replaces it, and what the check must
# say then. No item holds a square bracket, inside which a CMake list would not split.
set(cases
  src/client/api.cpp "return \"Server error\"" "return \"Server failure\""
  "quorixResultText: QUORIXTRY_AGAIN reads \"Server failure\", not \"Server error\""
  python/quorix/__init__.py "QUORIXDOWN = 10050" "QUORIXDOWN = 10051"
  "constants: QUORIXDOWN is 10051"
  bindings/node/lib/quorix.js "'QUORIXTIMEDOUT', 'R" "'QUORIXTIMEOUT', 'R"
  "QUORIXTIMEDOUT goes by the name QUORIXTIMEOUT"
  tools/quorix/main.cpp
  "{QUORIXSYSNOTREADY, \"QUORIXSYSNOTREADY\", \"Quorix subsystem unavailable\", kNotReady}," ""
  "table: QUORIXSYSNOTREADY is missing"
  bindings/node/lib/quorix.d.ts "QUORIXTRY_AGAIN: 11002" "QUORIXTRY_AGAIN: 11003"
  "quorix.d.ts: QUORIXTRY_AGAIN is 11003"
  include/quorix.h "#define QUORIXTRY_AGAIN" "#define QUORIXBUSY 10035\n#define QUORIXTRY_AGAIN"
  "exports: QUORIXBUSY is missing"
  tools/quorix/main.cpp "QUORIXEFAULT (10014)" "QUORIXEFAULT (10041)"
  "help: QUORIXEFAULT is 10041"
  python/quorix/__init__.py "_AGAIN\", \"Server error\"" "_AGAIN\", \"Server failure\""
  "QUORIXTRY_AGAIN reads \"Server failure\", not \"Server error\""
  tools/quorix/quorix.1 "lqRequest timed out" "lqRequest took too long"
  "QUORIXTIMEDOUT reads \"Request took too long\", not \"Request timed out\""
  python/quorix/__init__.py "\"QUORIXTIMEDOUT\", \"QUORIXCONNREFUSED\"," "\"QUORIXTIMEDOUT\","
  "__all__: QUORIXCONNREFUSED is missing"
  bindings/node/lib/quorix.js "  QUORIXNOTINITIALISED,\n" ""
  "exports: QUORIXNOTINITIALISED is missing"
  python/quorix/__init__.py "QUORIXEFAULT: ("
  "QUORIXEFAULT: (\"QUORIXEFAULT\", \"Bad argument\"),\n    QUORIXEFAULT: ("
  "QUORIXEFAULT appears twice")

function(run_check var)
  execute_process(COMMAND ${CMAKE_COMMAND} -DROOT=${WORK} -P ${check}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  # The message comes wrapped at blanks; one blank for every run of them gives back its lines.
  string(REGEX REPLACE "[ \n]+" " " out "${out}")
  set(${var} ${rc} PARENT_SCOPE)
  set(${var}_output "${out}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE ${WORK})
foreach(f IN LISTS files)
  configure_file(${ROOT}/${f} ${WORK}/${f} COPYONLY)
endforeach()
run_check(rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the unchanged files fail the check: ${rc_output}")
endif()

set(failures "")
list(LENGTH cases items)
math(EXPR last "${items} - 1")
foreach(i RANGE 0 ${last} 4)
  list(SUBLIST cases ${i} 4 case)
  list(GET case 0 f)
  list(GET case 1 from)
  list(GET case 2 to)
  list(GET case 3 expected)
  file(READ ${ROOT}/${f} original)
  string(FIND "${original}" "${from}" at)
  string(FIND "${original}" "${from}" last REVERSE)
  if(at EQUAL -1 OR NOT at EQUAL last)
    string(APPEND failures "\n  ${f} no longer holds \"${from}\" once")
    continue()
  endif()
  string(REPLACE "${from}" "${to}" changed "${original}")
  file(WRITE ${WORK}/${f} "${changed}")
  run_check(rc)
  file(WRITE ${WORK}/${f} "${original}")
  string(REGEX REPLACE "[ \n]+" " " expected "${expected}")
  string(FIND "${rc_output}" "${expected}" found)
  if(rc EQUAL 0 OR found EQUAL -1)
    string(APPEND failures "\n  ${f} with \"${to}\": no \"${expected}\" in: ${rc_output}")
  endif()
endforeach()
if(failures)
  message(FATAL_ERROR "the result-code check misses a difference:${failures}")
endif()
math(EXPR count "${items} / 4")
message(STATUS "result codes: the check finds all ${count} differences")
