# Packs a panel folder into a zip whose single root folder is the panel, the same bytes on
# every build: entries sorted by path, fixed modes and times, no extra fields, no folder
# entries. Files whose names start with "." or end in "~" and README-panel.md stay out.
#
#   cmake -DPANEL_DIR=<folder> -DSTAGE_DIR=<scratch folder> -DOUTPUT=<zip>
#         -DZIP=<zip program> -DTOUCH=<touch program> -P pack_panel.cmake

foreach(var PANEL_DIR STAGE_DIR OUTPUT ZIP TOUCH)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "pack_panel.cmake needs -D${var}=...")
  endif()
endforeach()

get_filename_component(root "${PANEL_DIR}" NAME)
file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${PANEL_DIR}" "${PANEL_DIR}/*")
list(FILTER files EXCLUDE REGEX "(^|/)\\.|~$|(^|/)README-panel\\.md$")
list(SORT files)
if(NOT files)
  message(FATAL_ERROR "no files to pack in ${PANEL_DIR}")
endif()

# A staging copy, so that modes and times can be fixed without touching the sources.
file(REMOVE_RECURSE "${STAGE_DIR}")
set(entries "")
foreach(f IN LISTS files)
  get_filename_component(dir "${STAGE_DIR}/${root}/${f}" DIRECTORY)
  file(MAKE_DIRECTORY "${dir}")
  file(COPY_FILE "${PANEL_DIR}/${f}" "${STAGE_DIR}/${root}/${f}")
  file(CHMOD "${STAGE_DIR}/${root}/${f}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  list(APPEND entries "${root}/${f}")
endforeach()

# zip stores local time; with TZ fixed the stored times do not depend on the machine.
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env TZ=UTC "${TOUCH}" -d "2000-01-01 00:00:00" ${entries}
  WORKING_DIRECTORY "${STAGE_DIR}"
  COMMAND_ERROR_IS_FATAL ANY)

# zip adds to an existing archive, so build a fresh one and move it into place.
file(REMOVE "${OUTPUT}.part")
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env TZ=UTC "${ZIP}" -X -D -q "${OUTPUT}.part" ${entries}
  WORKING_DIRECTORY "${STAGE_DIR}"
  COMMAND_ERROR_IS_FATAL ANY)
file(RENAME "${OUTPUT}.part" "${OUTPUT}")
