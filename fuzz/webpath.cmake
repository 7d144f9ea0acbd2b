zolt_fuzz(webpath SOURCES ${CMAKE_CURRENT_LIST_DIR}/webpath.cpp LIBS zolt_web_files)
