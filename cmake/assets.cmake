# Embedded pages and icons: a small tool of ours compresses every file of
# dist/ with Brotli, hashes the page scripts and turns them, with the window
# and tray icons, into a generated C++ source of quill_core.
# A cross build makes the tool for the build machine, with the build
# machine's compiler, as a project of its own (cmake/host-tools/).
if(CMAKE_CROSSCOMPILING)
  include(ExternalProject)
  set(QUILL_HOST_TOOLS ${CMAKE_BINARY_DIR}/host-tools)
  ExternalProject_Add(host_tools
    SOURCE_DIR ${CMAKE_SOURCE_DIR}/cmake/host-tools
    BINARY_DIR ${QUILL_HOST_TOOLS}
    CMAKE_ARGS -DQUILL_SOURCE_DIR=${CMAKE_SOURCE_DIR} -DCMAKE_BUILD_TYPE=Release
    BUILD_BYPRODUCTS ${QUILL_HOST_TOOLS}/embed_assets
    BUILD_ALWAYS TRUE
    INSTALL_COMMAND "")
  add_executable(embed_assets IMPORTED)
  set_target_properties(embed_assets PROPERTIES IMPORTED_LOCATION ${QUILL_HOST_TOOLS}/embed_assets)
  add_dependencies(embed_assets host_tools)
else()
  add_executable(embed_assets manifest/tools/embed_assets.cpp)
  target_link_libraries(embed_assets PRIVATE PkgConfig::DEPS OpenSSL::Crypto)
endif()

file(GLOB_RECURSE QUILL_DIST_FILES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/dist/*)
set(QUILL_ICON_INPUTS
  ${CMAKE_SOURCE_DIR}/icons/32x32.png
  ${CMAKE_SOURCE_DIR}/icons/tray-idle.png
  ${CMAKE_SOURCE_DIR}/icons/tray-busy-1.png
  ${CMAKE_SOURCE_DIR}/icons/tray-busy-2.png
  ${CMAKE_SOURCE_DIR}/icons/tray-busy-3.png
  ${CMAKE_SOURCE_DIR}/icons/tray-busy-4.png)
set(QUILL_EMBEDDED_CPP ${CMAKE_BINARY_DIR}/generated/manifest/embedded_data.cpp)

add_custom_command(
  OUTPUT ${QUILL_EMBEDDED_CPP}
  COMMAND embed_assets ${QUILL_EMBEDDED_CPP} ${CMAKE_SOURCE_DIR}/dist ${QUILL_ICON_INPUTS}
    QUILL_SITE_URL=${QUILL_SITE_URL}
  DEPENDS embed_assets ${QUILL_DIST_FILES} ${QUILL_ICON_INPUTS}
  COMMENT "Embedding dist/ and icons/"
  VERBATIM)
target_sources(quill_core PRIVATE ${QUILL_EMBEDDED_CPP})
