zolt_fuzz(frame SOURCES ${CMAKE_CURRENT_LIST_DIR}/frame.cpp LIBS zolt_listen)
