cmake_minimum_required(VERSION 3.25)
# Makes a manual page from a program's own usage text, so the page never drifts from -h.
#   cmake -DPROGRAM=path -DNAME=name -DSUMMARY=text -DDESCRIPTION=file -DOUTPUT=file.1
#         [-DEXTRA=file] -P manpage.cmake
# The usage text: "usage: ..." lines (and lines indented under them) form the synopsis; a line
# indented by two blanks that starts with "-" names an option, and the more indented lines
# after it describe it ("-name string" over a tab-indented line, or "--name VALUE  text" with
# its description beside it); other lines are paragraphs. DESCRIPTION and EXTRA are roff
# snippets written for the page (what the program is for; files, environment, see also).

foreach(var PROGRAM NAME SUMMARY DESCRIPTION OUTPUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "manpage.cmake needs -D${var}=...")
  endif()
endforeach()

execute_process(COMMAND ${PROGRAM} -h OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} -h exited with ${rc}")
endif()
set(text "${out}${err}")
if(NOT text MATCHES "^usage: ")
  message(FATAL_ERROR "${PROGRAM} -h printed no usage text")
endif()

# Text as roff reads it: backslashes escaped, dashes as minus signs, a leading dot or quote
# kept from being read as a request.
function(roff_escape var value)
  string(REPLACE "\\" "\\e" value "${value}")
  string(REPLACE "-" "\\-" value "${value}")
  if(value MATCHES "^[.']")
    set(value "\\&${value}")
  endif()
  set(${var} "${value}" PARENT_SCOPE)
endfunction()

set(synopsis "")
set(body "")
set(state none)  # none, synopsis, option, paragraph
# Walked line by line with string(FIND): as a CMake list, brackets and semicolons in the text
# would join or split lines.
while(NOT text STREQUAL "")
  string(FIND "${text}" "\n" nl)
  if(nl EQUAL -1)
    set(line "${text}")
    set(text "")
  else()
    string(SUBSTRING "${text}" 0 ${nl} line)
    math(EXPR next "${nl} + 1")
    string(SUBSTRING "${text}" ${next} -1 text)
  endif()
  string(REPLACE "\t" "    " line "${line}")
  string(STRIP "${line}" stripped)
  if(line MATCHES "^usage: (.*)$")
    roff_escape(l "${CMAKE_MATCH_1}")
    string(APPEND synopsis ".B\n${l}\n.br\n")
    set(state synopsis)
  elseif(stripped STREQUAL "")
    if(NOT state STREQUAL "option")
      set(state none)
    endif()
  elseif(state STREQUAL "synopsis" AND line MATCHES "^     +[^ -]")
    roff_escape(l "${stripped}")
    string(APPEND synopsis ".B\n${l}\n.br\n")
  elseif(line MATCHES "^  -")
    # "--name VALUE   description": the description starts after a run of blanks.
    if(stripped MATCHES "^([^ ]+( [^ ]+)*)   +(.*)$")
      roff_escape(term "${CMAKE_MATCH_1}")
      roff_escape(desc "${CMAKE_MATCH_3}")
      string(APPEND body ".TP\n.B ${term}\n${desc}\n")
    else()
      roff_escape(term "${stripped}")
      string(APPEND body ".TP\n.B ${term}\n")
    endif()
    set(state option)
  elseif(state STREQUAL "option" AND line MATCHES "^   ")
    roff_escape(l "${stripped}")
    string(APPEND body "${l}\n")
  else()
    roff_escape(l "${stripped}")
    if(NOT state STREQUAL "paragraph")
      string(APPEND body ".PP\n")
    endif()
    string(APPEND body "${l}\n")
    set(state paragraph)
  endif()
endwhile()

file(READ ${DESCRIPTION} description)
set(extra "")
if(DEFINED EXTRA)
  file(READ ${EXTRA} extra)
endif()
string(TOUPPER "${NAME}" title)
roff_escape(name_roff "${NAME}")
file(WRITE ${OUTPUT}
  ".TH ${title} 1 \"\" \"${NAME}\" \"User Commands\"\n"
  ".SH NAME\n${name_roff} \\- ${SUMMARY}\n"
  ".SH SYNOPSIS\n${synopsis}"
  ".SH DESCRIPTION\n${description}"
  ".SH OPTIONS\n${body}"
  "${extra}")
