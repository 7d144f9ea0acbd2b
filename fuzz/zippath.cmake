zolt_fuzz(zippath SOURCES ${CMAKE_CURRENT_LIST_DIR}/zippath.cpp LIBS zolt_bundle)
