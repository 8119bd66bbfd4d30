# Dependencies of the Windows build. The compiled libraries (brotli, libpng,
# libsodium, GoogleTest) come from a prefix that scripts/windows-deps.sh fills
# when cross compiling with mingw-w64; the header-only ones (Boost, fmt,
# nlohmann-json, toml++, tl::expected) from a folder holding just those
# (the same script links Debian's). A native build points both variables at
# its own copies.
set(QUILL_WIN_DEPS "${CMAKE_BINARY_DIR}/deps" CACHE PATH
  "prefix holding brotli, libpng, libsodium, zlib and GoogleTest built for Windows")
set(QUILL_HEADER_LIBS "${QUILL_WIN_DEPS}/host-headers" CACHE PATH
  "folder holding the header-only libraries (boost, fmt, nlohmann, toml++, tl)")
foreach(h boost/asio.hpp fmt/format.h nlohmann/json.hpp toml++/toml.h tl/expected.hpp)
  if(NOT EXISTS "${QUILL_HEADER_LIBS}/${h}")
    message(FATAL_ERROR "${h} not found in ${QUILL_HEADER_LIBS}; run scripts/windows-deps.sh")
  endif()
endforeach()
list(PREPEND CMAKE_PREFIX_PATH "${QUILL_WIN_DEPS}")
list(PREPEND CMAKE_FIND_ROOT_PATH "${QUILL_WIN_DEPS}")

find_package(Threads REQUIRED)
set(ZLIB_USE_STATIC_LIBS ON)
find_package(ZLIB REQUIRED)
find_library(QUILL_BROTLIDEC NAMES brotlidec-static brotlidec REQUIRED)
find_library(QUILL_BROTLIENC NAMES brotlienc-static brotlienc REQUIRED)
find_library(QUILL_BROTLICOMMON NAMES brotlicommon-static brotlicommon REQUIRED)
find_library(QUILL_PNG NAMES png16 png libpng16_static REQUIRED)
find_library(QUILL_SODIUM NAMES sodium libsodium REQUIRED)
find_path(QUILL_DEPS_INCLUDE NAMES sodium.h REQUIRED)

# The header-only libraries, compiled into each user (fmt and toml++ in their
# header-only forms), and the system libraries Asio and the back ends use.
add_library(quill_header_libs INTERFACE)
target_include_directories(quill_header_libs SYSTEM INTERFACE "${QUILL_HEADER_LIBS}")
target_compile_definitions(quill_header_libs INTERFACE FMT_HEADER_ONLY=1 TOML_HEADER_ONLY=1
  _WIN32_WINNT=0x0A00 WINVER=0x0A00 UNICODE _UNICODE NOMINMAX WIN32_LEAN_AND_MEAN SODIUM_STATIC)
target_link_libraries(quill_header_libs INTERFACE ws2_32 mswsock)

add_library(quill_win_deps INTERFACE)
target_include_directories(quill_win_deps SYSTEM INTERFACE "${QUILL_DEPS_INCLUDE}")
target_link_libraries(quill_win_deps INTERFACE quill_header_libs
  ${QUILL_BROTLIDEC} ${QUILL_BROTLIENC} ${QUILL_BROTLICOMMON} ${QUILL_PNG} ${QUILL_SODIUM} ZLIB::ZLIB
  bcrypt ntdll ole32 oleaut32 shell32 uuid advapi32 user32 gdi32 crypt32)

# The recogniser's Windows libraries from the pinned npm package
# (scripts/bootstrap.sh). The linker reads the DLL's exports directly.
set(SHERPA_DIR "${CMAKE_SOURCE_DIR}/third_party/npm-win/sherpa-onnx-win-x64" CACHE PATH
  "folder holding sherpa-onnx-c-api.dll and onnxruntime.dll")
if(NOT EXISTS "${SHERPA_DIR}/sherpa-onnx-c-api.dll")
  message(FATAL_ERROR "sherpa-onnx library not found in ${SHERPA_DIR}; run scripts/bootstrap.sh")
endif()
add_library(sherpa_onnx SHARED IMPORTED)
set_target_properties(sherpa_onnx PROPERTIES IMPORTED_LOCATION "${SHERPA_DIR}/sherpa-onnx-c-api.dll"
  IMPORTED_IMPLIB "${SHERPA_DIR}/sherpa-onnx-c-api.dll")

# Programs carry their C and C++ runtimes, so they start without the
# compiler's DLLs beside them.
if(MINGW)
  add_link_options(-static -static-libgcc -static-libstdc++)
  # Large objects (Asio, Beast) exceed the default section count.
  add_compile_options(-Wa,-mbig-obj)
endif()

set(QUILL_HEADER_DEPS quill_header_libs)
set(QUILL_CORE_DEPS quill_win_deps sherpa_onnx Threads::Threads)

# Modules not built for Windows yet: the service clients (libcurl, OpenSSL)
# and the update installer (libarchive). Their stand-ins fail with "not built
# for this platform yet".
set(QUILL_UNPORTED_SOURCES
  ${CMAKE_SOURCE_DIR}/src/http_transport.cpp
  ${CMAKE_SOURCE_DIR}/src/tls_trust.cpp
  ${CMAKE_SOURCE_DIR}/src/asr/volcano.cpp
  ${CMAKE_SOURCE_DIR}/src/signin_url.cpp)
file(GLOB QUILL_STANDIN_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/standins/*.cpp)
