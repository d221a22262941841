# SPDX-License-Identifier: MIT
# Holds the result codes that the library's quorixResultText, the command-line client, the Python
# binding and the Node.js binding name against include/quorix.h: each of their tables has every code of the header once, under
# its name, with its value and one text, and no code besides.
#   cmake -DROOT=<source folder> -P result_codes.cmake
cmake_minimum_required(VERSION 3.25)
if(NOT ROOT)
  message(FATAL_ERROR "usage: cmake -DROOT=<source folder> -P result_codes.cmake")
endif()

set(problems "")
set(name "[A-Z][A-Z_]*")

function(read var path)
  if(NOT EXISTS "${ROOT}/${path}")
    message(FATAL_ERROR "result codes: ${path} is missing")
  endif()
  file(READ "${ROOT}/${path}" content)
  set(${var} "${content}" PARENT_SCOPE)
endfunction()

# The header: each code's value, and its text where the comment quotes one.
read(header include/quorix.h)
string(REGEX MATCHALL "#define QUORIX${name} [0-9]+[^\n]*" defines "${header}")
set(codes "")
foreach(line IN LISTS defines)
  string(REGEX MATCH "#define (QUORIX${name}) ([0-9]+)" _ "${line}")
  set(code ${CMAKE_MATCH_1})
  list(APPEND codes ${code})
  set(value_${code} ${CMAKE_MATCH_2})
  if(line MATCHES "/\\* \"([^\"]*)\"")
    set(text_${code} "${CMAKE_MATCH_1}")
  endif()
endforeach()
if(NOT codes)
  message(FATAL_ERROR "result codes: include/quorix.h defines none")
endif()

# Every match of pattern in content is one entry of the table of place: its group 1 is the code,
# value_group and text_group (0: not given) its value and text, and name_group, when given, the
# name it goes by, which must be the code's own (a constant beside its name as a string). The
# table must hold every code of the header once and nothing else; a text is held against the
# header's, or against the first text given for the code. No pattern may match a semicolon,
# where a CMake list would split the match.
function(check place content pattern value_group text_group)
  set(name_group ${ARGN})
  string(REGEX MATCHALL "${pattern}" matches "${content}")
  set(seen "")
  foreach(match IN LISTS matches)
    string(REGEX MATCH "${pattern}" _ "${match}")
    set(code ${CMAKE_MATCH_1})
    if(name_group AND NOT CMAKE_MATCH_${name_group} STREQUAL code)
      string(APPEND problems "\n  ${place}: ${code} goes by the name ${CMAKE_MATCH_${name_group}}")
    endif()
    if(NOT DEFINED value_${code})
      string(APPEND problems "\n  ${place}: ${code} is not a code of include/quorix.h")
      continue()
    endif()
    if(code IN_LIST seen)
      string(APPEND problems "\n  ${place}: ${code} appears twice")
    endif()
    list(APPEND seen ${code})
    set(value "${CMAKE_MATCH_${value_group}}")
    if(value_group AND NOT value STREQUAL value_${code})
      string(APPEND problems "\n  ${place}: ${code} is ${value}, the header has ${value_${code}}")
    endif()
    if(text_group)
      set(text "${CMAKE_MATCH_${text_group}}")
      if(NOT DEFINED text_${code})
        set(text_${code} "${text}")
        set(text_${code} "${text}" PARENT_SCOPE)
      elseif(NOT text STREQUAL text_${code})
        string(APPEND problems "\n  ${place}: ${code} reads \"${text}\", not \"${text_${code}}\"")
      endif()
    endif()
  endforeach()
  foreach(code IN LISTS codes)
    if(NOT code IN_LIST seen)
      string(APPEND problems "\n  ${place}: ${code} is missing")
    endif()
  endforeach()
  set(problems "${problems}" PARENT_SCOPE)
  math(EXPR tables "${tables} + 1")
  set(tables ${tables} PARENT_SCOPE)
endfunction()
set(tables 0)

# The library's own texts, which quorixResultText gives.
read(library src/client/api.cpp)
check("src/client/api.cpp, quorixResultText" "${library}"
  "case (QUORIX${name}):\n +return \"([^\"]*)\"" 0 2)

# The command-line client: its table of codes, its help text and its manual page.
read(cli tools/quorix/main.cpp)
check("tools/quorix/main.cpp, table" "${cli}" "{(QUORIX${name}), \"(${name})\", \"([^\"]*)\"" 0 3 2)
check("tools/quorix/main.cpp, help" "${cli}" "(QUORIX${name}) \\(([0-9]+)\\)" 2 0)
read(page tools/quorix/quorix.1)
check("tools/quorix/quorix.1" "${page}"
  "\\.BR (QUORIX${name}) \" \\(([0-9]+)\\) \\\\\\(lq([^\\\\]*)\\\\\\(rq\"" 2 3)

# The Python binding: its constants, its table and what it exports.
read(python python/quorix/__init__.py)
check("python/quorix/__init__.py, constants" "${python}" "\n(QUORIX${name}) = ([0-9]+)" 2 0)
check("python/quorix/__init__.py, table" "${python}"
  "\n +(QUORIX${name}): \\(\"(${name})\", \"([^\"]*)\"\\)" 0 3 2)
string(REGEX MATCH "__all__ = \\[[^]]*\\]" all "${python}")
check("python/quorix/__init__.py, __all__" "${all}" "\"(QUORIX${name})\"" 0 0)

# The Node.js binding: its constants, its table, what it exports, and its types.
read(node bindings/node/lib/quorix.js)
check("bindings/node/lib/quorix.js, constants" "${node}" "const (QUORIX${name}) = ([0-9]+)" 2 0)
check("bindings/node/lib/quorix.js, table" "${node}"
  "\\[(QUORIX${name}), \\['(${name})', '([^']*)'\\]\\]" 0 3 2)
string(REGEX MATCH "module\\.exports = {[^}]*}" all "${node}")
check("bindings/node/lib/quorix.js, exports" "${all}" "(QUORIX${name})," 0 0)
read(types bindings/node/lib/quorix.d.ts)
check("bindings/node/lib/quorix.d.ts" "${types}"
  "export declare const (QUORIX${name}): ([0-9]+)" 2 0)

if(problems)
  message(FATAL_ERROR "result codes differ from include/quorix.h:${problems}")
endif()
list(LENGTH codes count)
message(STATUS "result codes: ${count} codes agree in ${tables} tables")
