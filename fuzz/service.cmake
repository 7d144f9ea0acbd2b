zolt_fuzz(service SOURCES ${CMAKE_CURRENT_LIST_DIR}/service.cpp LIBS zolt_service_core)
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/service.cpp
  PROPERTIES COMPILE_OPTIONS -fno-sanitize=vptr)
