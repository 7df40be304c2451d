# Checks that every call declared in the public header has its entry in the
# API reference: a heading naming it, or the call written in backticks
# ("`Name(" or "`int Name(").
#
#   cmake -DHEADER=<KrLib.h> -DDOC=<api.md> -P CheckApiDoc.cmake
cmake_minimum_required(VERSION 3.25)
if(NOT HEADER OR NOT DOC)
  message(FATAL_ERROR "usage: cmake -DHEADER=<KrLib.h> -DDOC=<api.md> -P CheckApiDoc.cmake")
endif()

# Declarations start at the beginning of a line with their return type.
set(calls "")
file(STRINGS ${HEADER} lines)
foreach(line IN LISTS lines)
  if(line MATCHES "^(constexpr|enum|struct|typedef|using|#|//)")
    continue()
  endif()
  if(line MATCHES "^[A-Za-z_][A-Za-z0-9_ *]*[ *]([A-Za-z_][A-Za-z0-9_]*)\\(")
    list(APPEND calls ${CMAKE_MATCH_1})
  endif()
endforeach()
list(REMOVE_DUPLICATES calls)
list(LENGTH calls count)
if(count EQUAL 0)
  message(FATAL_ERROR "${HEADER}: no calls found")
endif()

# Names the reference documents: every identifier of a heading, and every
# call written in backticks.
set(documented "")
file(STRINGS ${DOC} lines)
foreach(line IN LISTS lines)
  if(line MATCHES "^#")
    string(REGEX MATCHALL "[A-Za-z_][A-Za-z0-9_]*" words "${line}")
    list(APPEND documented ${words})
  endif()
  string(REGEX MATCHALL "`[A-Za-z_][A-Za-z0-9_ *]*\\(" spans "${line}")
  foreach(span IN LISTS spans)
    string(REGEX MATCH "([A-Za-z_][A-Za-z0-9_]*)\\($" name "${span}")
    list(APPEND documented ${CMAKE_MATCH_1})
  endforeach()
endforeach()

set(missing "")
foreach(call IN LISTS calls)
  if(NOT call IN_LIST documented)
    list(APPEND missing ${call})
  endif()
endforeach()
if(missing)
  list(JOIN missing ", " text)
  message(FATAL_ERROR "calls without an entry: ${text}\nin ${DOC}")
endif()
message(STATUS "${count} calls of ${HEADER} documented in ${DOC}")
