zolt_fuzz(parse SOURCES ${CMAKE_CURRENT_LIST_DIR}/parse.cpp LIBS zolt_parse)
