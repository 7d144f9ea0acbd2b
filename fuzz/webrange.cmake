zolt_fuzz(webrange SOURCES ${CMAKE_CURRENT_LIST_DIR}/webrange.cpp LIBS zolt_web_files)
