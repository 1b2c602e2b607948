# Writes a C++ source that holds files as the page's assets, for the route
# that serves them (src/api/page_assets.h): each file's bytes as one string
# literal, its media type by extension and a strong entity tag made from the
# first 16 hex digits of its SHA-256.
#
#   cmake -DOUT=assets.cpp -DFILES="ui/index.html;ui/app.js" -P cmake/embed_files.cmake
#
# An asset is named by its file name (no directories); two files of one name
# are an error. The output is rewritten only when its text changes, so an
# unchanged page rebuilds nothing.
cmake_minimum_required(VERSION 3.25)
if(NOT OUT OR NOT FILES)
  message(FATAL_ERROR "embed_files.cmake: set OUT and FILES")
endif()

set(body "// Made by cmake/embed_files.cmake from the page's sources; do not edit.\n")
string(APPEND body "#include \"api/page_assets.h\"\n\nnamespace api {\nnamespace {\n\n")
set(table "")
set(names "")
set(i 0)
foreach(f IN LISTS FILES)
  get_filename_component(name "${f}" NAME)
  if(name IN_LIST names)
    message(FATAL_ERROR "embed_files.cmake: two files named ${name}")
  endif()
  list(APPEND names "${name}")
  get_filename_component(ext "${f}" LAST_EXT)
  if(ext STREQUAL ".html")
    set(type "text/html; charset=utf-8")
  elseif(ext STREQUAL ".css")
    set(type "text/css; charset=utf-8")
  elseif(ext STREQUAL ".js")
    set(type "text/javascript; charset=utf-8")
  elseif(ext STREQUAL ".svg")
    set(type "image/svg+xml")
  elseif(ext STREQUAL ".png")
    set(type "image/png")
  elseif(ext STREQUAL ".md" OR ext STREQUAL ".txt")
    set(type "text/plain; charset=utf-8")
  else()
    message(FATAL_ERROR "embed_files.cmake: no media type for ${f}")
  endif()
  file(SHA256 "${f}" digest)
  string(SUBSTRING "${digest}" 0 16 tag)
  file(READ "${f}" hex HEX)
  string(LENGTH "${hex}" hex_len)
  math(EXPR size "${hex_len} / 2")
  # 64 bytes to a line of escapes: "\x3c\x21..."
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" esc "${hex}")
  string(REGEX REPLACE "((\\\\x[0-9a-f][0-9a-f]){64})" "\\1\"\n    \"" esc "${esc}")
  string(APPEND body "// ${name}\nconstexpr char kFile${i}[] =\n    \"${esc}\";\n\n")
  string(APPEND table "    {\"${name}\", \"${type}\", \"\\\"${tag}\\\"\", {kFile${i}, ${size}}},\n")
  math(EXPR i "${i} + 1")
endforeach()
string(APPEND body "}  // namespace\n\nconst PageAsset kPageAssets[] = {\n${table}};\n")
string(APPEND body "const size_t kPageAssetCount = ${i};\n\n}  // namespace api\n")

if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
  if(old STREQUAL body)
    return()
  endif()
endif()
file(WRITE "${OUT}.part" "${body}")
file(RENAME "${OUT}.part" "${OUT}")
