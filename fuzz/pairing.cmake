zolt_fuzz(pairing SOURCES ${CMAKE_CURRENT_LIST_DIR}/pairing.cpp LIBS zolt_pairing zolt_web_files)
