# Qt for the Windows build: the static qtbase scripts/build-windows-qt cross-builds into its own
# cache folder (ZOLT_QT_PREFIX); moc, rcc and uic are the build machine's own Qt tools of the
# same version.
# The environment's folder wins over the one cached by an earlier run: a new key is a new folder.
set(ZOLT_QT_PREFIX "" CACHE PATH "cross-built Qt for Windows")
if(NOT "$ENV{ZOLT_QT_PREFIX}" STREQUAL "")
  set(ZOLT_QT_PREFIX "$ENV{ZOLT_QT_PREFIX}" CACHE PATH "cross-built Qt for Windows" FORCE)
endif()
if(NOT ZOLT_QT_PREFIX OR NOT EXISTS ${ZOLT_QT_PREFIX}/lib/cmake/Qt6)
  message(FATAL_ERROR "ZOLT_QT_PREFIX names no Qt for Windows: build with scripts/build-windows")
endif()
# A build folder configured against another Qt forgets where that one was.
get_cmake_property(zolt_cached CACHE_VARIABLES)
foreach(var IN LISTS zolt_cached)
  if(var MATCHES "^Qt6.*_DIR$" AND NOT "${${var}}" MATCHES "^${ZOLT_QT_PREFIX}/")
    unset(${var} CACHE)
  endif()
endforeach()
list(APPEND CMAKE_FIND_ROOT_PATH ${ZOLT_QT_PREFIX})
list(APPEND CMAKE_PREFIX_PATH ${ZOLT_QT_PREFIX})
if(NOT QT_HOST_PATH)
  set(QT_HOST_PATH /usr CACHE PATH "the build machine's Qt, for its tools")
endif()
if(NOT QT_HOST_PATH_CMAKE_DIR)
  set(QT_HOST_PATH_CMAKE_DIR /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/cmake CACHE PATH "")
  if(NOT EXISTS ${QT_HOST_PATH_CMAKE_DIR}/Qt6HostInfo)
    set(QT_HOST_PATH_CMAKE_DIR /usr/lib/x86_64-linux-gnu/cmake CACHE PATH "" FORCE)
  endif()
endif()
enable_language(RC)
# Found once here, so that Qt's targets are seen by every folder that links a Qt library.
find_package(Qt6 REQUIRED COMPONENTS Widgets)
