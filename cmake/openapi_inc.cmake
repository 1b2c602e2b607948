# Writes docs/openapi.json as a C++ string literal, its bytes unchanged, for
# the route that serves it (src/api/openapi.cpp includes the result):
#
#   cmake -DIN=docs/openapi.json -DOUT=openapi_doc.inc -P cmake/openapi_inc.cmake
#
# The output is rewritten only when its text changes.
cmake_minimum_required(VERSION 3.25)
if(NOT IN OR NOT OUT)
  message(FATAL_ERROR "openapi_inc.cmake: set IN and OUT")
endif()
set(delim "openapi")
file(READ "${IN}" text)
string(FIND "${text}" ")${delim}\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "openapi_inc.cmake: ${IN} holds the literal's closing delimiter")
endif()
set(body "// Made by cmake/openapi_inc.cmake from docs/openapi.json; do not edit.\nR\"${delim}(${text})${delim}\"\n")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
  if(old STREQUAL body)
    return()
  endif()
endif()
file(WRITE "${OUT}.part" "${body}")
file(RENAME "${OUT}.part" "${OUT}")
