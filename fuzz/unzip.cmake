zolt_fuzz(unzip SOURCES ${CMAKE_CURRENT_LIST_DIR}/unzip.cpp LIBS zolt_bundle)
