# Turns resources/strings.txt into a C++ table: cmake -DINPUT=... -DOUTPUT=... -P strings.cmake
# With -DFORMAT=rc it writes the same texts as a Windows resource script's string table.
cmake_minimum_required(VERSION 3.25)
file(READ "${INPUT}" content)
if(content MATCHES ";")
  message(FATAL_ERROR "${INPUT}: a text holds \";\", which this reader cannot keep")
endif()
string(REPLACE "\r" "" content "${content}")
string(REPLACE "\n" ";" lines "${content}")
set(entries "")
set(seen "")
set(line_number 0)
foreach(line IN LISTS lines)
  math(EXPR line_number "${line_number} + 1")
  if(line STREQUAL "" OR line MATCHES "^#")
    continue()
  endif()
  if(NOT line MATCHES "^([0-9]+) (.*)$")
    message(FATAL_ERROR "${INPUT}:${line_number}: expected \"id text\"")
  endif()
  set(id ${CMAKE_MATCH_1})
  set(text "${CMAKE_MATCH_2}")
  if(id IN_LIST seen)
    message(FATAL_ERROR "${INPUT}:${line_number}: id ${id} given twice")
  endif()
  list(APPEND seen ${id})
  # Only the C escapes \r \n \\ \" may appear, so the text can stand in a C++ literal as it is.
  string(REGEX REPLACE "\\\\[rn\\\\\"]" "" plain "${text}")
  if(plain MATCHES "[\\\\\"]")
    message(FATAL_ERROR "${INPUT}:${line_number}: a backslash or quote that is not one of the escapes \\r \\n \\\\ \\\"")
  endif()
  if(FORMAT STREQUAL "rc")
    # A resource script writes a quote as two quotes.
    string(REPLACE "\\\"" "\"\"" text "${text}")
    string(APPEND entries "  ${id}, \"${text}\"\n")
  else()
    string(APPEND entries "    {${id}, \"${text}\"},\n")
  endif()
endforeach()
if(FORMAT STREQUAL "rc")
  file(WRITE "${OUTPUT}.tmp" "// Generated from resources/strings.txt by resources/strings.cmake; do not edit.
STRINGTABLE
BEGIN
${entries}END
")
  file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
  file(REMOVE "${OUTPUT}.tmp")
  return()
endif()
file(WRITE "${OUTPUT}.tmp" "// Generated from resources/strings.txt by resources/strings.cmake; do not edit.
#include \"core/string_table_data.h\"

namespace brimvale {

const StringEntry kStringTable[] = {
${entries}};
const size_t kStringTableSize = sizeof kStringTable / sizeof kStringTable[0];

}  // namespace brimvale
")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
