zolt_fuzz(handshake SOURCES ${CMAKE_CURRENT_LIST_DIR}/handshake.cpp LIBS zolt_listen)
