# Writes the character tables that core/unicode.cpp includes, from UnicodeData.txt:
#   cmake -DINPUT=/usr/share/unicode/UnicodeData.txt -DOUTPUT=unicode_tables.inc -P unicode_tables.cmake
# Graphic characters are the assigned ones that are not controls, surrogates or spaces
# (Zs without <noBreak>, Zl, Zp); case maps are the simple one-to-one mappings. Both come out
# as sorted ranges for a binary search.
cmake_minimum_required(VERSION 3.25)

if(NOT INPUT OR NOT OUTPUT)
  message(FATAL_ERROR "unicode_tables.cmake: INPUT and OUTPUT must be set")
endif()
file(READ "${INPUT}" data)
# A field separator that CMake lists leave alone; the file has no '|'.
string(REPLACE ";" "|" data "${data}")
string(REPLACE "\n" ";" data "${data}")

set(field "([^|]*)\\|")
set(line_re "^([0-9A-F]+)\\|${field}${field}[^|]*\\|[^|]*\\|${field}[^|]*\\|[^|]*\\|[^|]*\\|[^|]*\\|[^|]*\\|[^|]*\\|${field}${field}")

set(graph "")
set(g_lo -1)
set(g_hi -2)

# One case-map run: code points lo, lo+stride, ... hi all map by +delta.
macro(case_flush kind)
  if(${kind}_lo GREATER_EQUAL 0)
    set(s ${${kind}_stride})
    if(s EQUAL 0)
      set(s 1)
    endif()
    math(EXPR a "${${kind}_lo}" OUTPUT_FORMAT HEXADECIMAL)
    math(EXPR b "${${kind}_hi}" OUTPUT_FORMAT HEXADECIMAL)
    string(APPEND ${kind} "    {${a}, ${b}, ${s}, ${${kind}_delta}},\n")
  endif()
endmacro()

macro(case_add kind cp target)
  math(EXPR d "${target} - ${cp}")
  math(EXPR gap "${cp} - ${${kind}_hi}")
  if(${kind}_lo GREATER_EQUAL 0 AND d EQUAL ${kind}_delta AND
     ((${kind}_stride EQUAL 0 AND (gap EQUAL 1 OR gap EQUAL 2)) OR gap EQUAL ${kind}_stride))
    set(${kind}_stride ${gap})
    set(${kind}_hi ${cp})
  else()
    case_flush(${kind})
    set(${kind}_lo ${cp})
    set(${kind}_hi ${cp})
    set(${kind}_stride 0)
    set(${kind}_delta ${d})
  endif()
endmacro()

foreach(k upper lower)
  set(${k} "")
  set(${k}_lo -1)
  set(${k}_hi -1)
  set(${k}_stride 0)
  set(${k}_delta 0)
endforeach()

set(first -1)
foreach(line IN LISTS data)
  if(NOT line MATCHES "${line_re}")
    continue()
  endif()
  math(EXPR cp "0x${CMAKE_MATCH_1}")
  set(name "${CMAKE_MATCH_2}")
  set(cat "${CMAKE_MATCH_3}")
  set(decomp "${CMAKE_MATCH_4}")
  set(up "${CMAKE_MATCH_5}")
  set(low "${CMAKE_MATCH_6}")

  # "<..., First>" and "<..., Last>" lines bound a block of like characters.
  if(name MATCHES ", First>$")
    set(first ${cp})
    continue()
  endif()
  set(lo ${cp})
  if(name MATCHES ", Last>$" AND first GREATER_EQUAL 0)
    set(lo ${first})
  endif()
  set(first -1)

  set(is_graph TRUE)
  if(cat STREQUAL "Cc" OR cat STREQUAL "Cs" OR cat STREQUAL "Zl" OR cat STREQUAL "Zp")
    set(is_graph FALSE)
  elseif(cat STREQUAL "Zs" AND NOT decomp MATCHES "<noBreak>")
    set(is_graph FALSE)
  endif()
  if(is_graph)
    math(EXPR next "${g_hi} + 1")
    if(lo EQUAL next)
      set(g_hi ${cp})
    else()
      if(g_lo GREATER_EQUAL 0)
        math(EXPR a "${g_lo}" OUTPUT_FORMAT HEXADECIMAL)
        math(EXPR b "${g_hi}" OUTPUT_FORMAT HEXADECIMAL)
        string(APPEND graph "    {${a}, ${b}},\n")
      endif()
      set(g_lo ${lo})
      set(g_hi ${cp})
    endif()
  endif()

  if(NOT up STREQUAL "")
    math(EXPR t "0x${up}")
    case_add(upper ${cp} ${t})
  endif()
  if(NOT low STREQUAL "")
    math(EXPR t "0x${low}")
    case_add(lower ${cp} ${t})
  endif()
endforeach()

if(g_lo LESS 0 OR upper_lo LESS 0 OR lower_lo LESS 0)
  message(FATAL_ERROR "unicode_tables.cmake: ${INPUT} holds no character data")
endif()
math(EXPR a "${g_lo}" OUTPUT_FORMAT HEXADECIMAL)
math(EXPR b "${g_hi}" OUTPUT_FORMAT HEXADECIMAL)
string(APPEND graph "    {${a}, ${b}},\n")
case_flush(upper)
case_flush(lower)

file(WRITE "${OUTPUT}.tmp" "// Generated from ${INPUT} by unicode_tables.cmake; do not edit.

constexpr CodeRange kGraphic[] = {
${graph}};

constexpr CaseRun kUpper[] = {
${upper}};

constexpr CaseRun kLower[] = {
${lower}};
")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
