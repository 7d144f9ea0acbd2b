# What the Windows build takes instead of the build machine's packages: fmt and Boost are
# header-only from the prefix (links to Debian's headers), Boost.JSON is compiled once here,
# and the system libraries every part needs are named.
if(NOT ZOLT_W64_PREFIX)
  message(FATAL_ERROR "ZOLT_W64_PREFIX is not set: build with scripts/build-windows")
endif()

# Windows 7 is the oldest system Asio and the Win32 calls here are written for.
add_compile_definitions(_WIN32_WINNT=0x0601 WINVER=0x0601 WIN32_LEAN_AND_MEAN NOMINMAX
                        UNICODE _UNICODE)

add_library(zolt_fmt INTERFACE)
target_include_directories(zolt_fmt SYSTEM INTERFACE ${ZOLT_W64_PREFIX}/include)
target_compile_definitions(zolt_fmt INTERFACE FMT_HEADER_ONLY)
add_library(fmt::fmt ALIAS zolt_fmt)

add_library(zolt_boost_headers INTERFACE)
target_include_directories(zolt_boost_headers SYSTEM INTERFACE ${ZOLT_W64_PREFIX}/include)
target_link_libraries(zolt_boost_headers INTERFACE ws2_32 mswsock)
add_library(Boost::headers ALIAS zolt_boost_headers)

set(zolt_boost_json_src ${PROJECT_BINARY_DIR}/boost_json.cpp)
file(WRITE ${zolt_boost_json_src} "#include <boost/json/src.hpp>\n")
add_library(zolt_boost_json STATIC ${zolt_boost_json_src})
target_link_libraries(zolt_boost_json PUBLIC zolt_boost_headers)
target_compile_features(zolt_boost_json PUBLIC cxx_std_23)
add_library(Boost::json ALIAS zolt_boost_json)

set(OPENSSL_USE_STATIC_LIBS TRUE)
set(OPENSSL_ROOT_DIR ${ZOLT_W64_PREFIX})
