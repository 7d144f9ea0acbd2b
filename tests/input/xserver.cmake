# zolt_test_xserver: Xvfb plus a raw-event observer, shared by the tests and the benchmarks
# (which are built without the tests). Defines XSERVER_HARNESS_FOUND.
set(XSERVER_HARNESS_FOUND OFF)
if(X11_FOUND)
  pkg_check_modules(XI IMPORTED_TARGET xi)
  if(XI_FOUND)
    set(XSERVER_HARNESS_FOUND ON)
    if(NOT TARGET zolt_test_xserver)
      add_library(zolt_test_xserver STATIC ${CMAKE_CURRENT_LIST_DIR}/xserver.cpp)
      target_include_directories(zolt_test_xserver PUBLIC ${CMAKE_CURRENT_LIST_DIR})
      target_link_libraries(zolt_test_xserver PUBLIC zolt_core PkgConfig::X11 PkgConfig::XI)
    endif()
  endif()
endif()
