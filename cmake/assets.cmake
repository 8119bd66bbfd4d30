# Embedded pages and icons: a small tool of ours compresses every file of
# dist/ with Brotli, hashes the page scripts and turns them, with the window
# and tray icons, into a generated C++ source of quill_core.
add_executable(embed_assets manifest/tools/embed_assets.cpp)
target_link_libraries(embed_assets PRIVATE PkgConfig::DEPS OpenSSL::Crypto)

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
