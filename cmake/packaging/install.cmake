# The installed program and its packages.
#
#   <prefix>/bin/quill-talk                      finds the recogniser below
#                                                through its RPATH
#   <prefix>/lib/quill-talk/lib*.so              the recogniser's libraries and
#                                                the web views' module
#   <prefix>/share/applications/<id>.desktop     the launcher
#   <prefix>/share/icons/hicolor/NxN/apps/<id>.png
#
# `cpack -G DEB` packs this tree under /usr; `cpack -G TGZ` packs the same tree
# without a prefix or top folder: the per-user archive, unpacked into a folder
# of its own (see the README), and the form the updater installs.

# How this copy is installed: "tar" (the per-user archive, which replaces
# itself when updating) or "deb" (the system package, which the system's
# package manager updates). The program carries it as QUILL_INSTALL_KIND.
set(QUILL_INSTALL_KIND "tar" CACHE STRING "how the built copy is installed: tar (per-user archive) or deb (system package)")
set_property(CACHE QUILL_INSTALL_KIND PROPERTY STRINGS tar deb)
if(NOT QUILL_INSTALL_KIND MATCHES "^(tar|deb)$")
  message(FATAL_ERROR "QUILL_INSTALL_KIND must be tar or deb, got '${QUILL_INSTALL_KIND}'")
endif()
target_compile_definitions(quill_core PUBLIC QUILL_INSTALL_KIND="${QUILL_INSTALL_KIND}")

set(QUILL_APP_ID "app.quill-talk.vizuz")
set(QUILL_PRIVATE_LIBDIR "lib/quill-talk")
set_target_properties(quill-talk PROPERTIES INSTALL_RPATH "$ORIGIN/../${QUILL_PRIVATE_LIBDIR}")

install(TARGETS quill-talk RUNTIME DESTINATION bin)
install(TARGETS quill-talk-webview LIBRARY DESTINATION ${QUILL_PRIVATE_LIBDIR})
install(FILES "${SHERPA_DIR}/libsherpa-onnx-c-api.so" "${SHERPA_DIR}/libonnxruntime.so"
  DESTINATION ${QUILL_PRIVATE_LIBDIR})

# The launcher starts the program by name: /usr/bin for the package, the
# user's ~/.local/bin link for the archive.
set(QUILL_DESKTOP_EXEC "quill-talk")
configure_file(${CMAKE_CURRENT_LIST_DIR}/${QUILL_APP_ID}.desktop.in
  ${CMAKE_BINARY_DIR}/generated/${QUILL_APP_ID}.desktop @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/generated/${QUILL_APP_ID}.desktop DESTINATION share/applications)

# The icon theme's sizes, drawn by scripts/make-icons.py.
foreach(size 16 24 32 48 64 128 256)
  if(size EQUAL 32 OR size EQUAL 128)
    set(icon "${CMAKE_SOURCE_DIR}/icons/${size}x${size}.png")
  elseif(size EQUAL 256)
    set(icon "${CMAKE_SOURCE_DIR}/icons/icon.png")
  else()
    set(icon "${CMAKE_SOURCE_DIR}/icons/hicolor/${size}x${size}.png")
  endif()
  install(FILES ${icon} DESTINATION share/icons/hicolor/${size}x${size}/apps RENAME ${QUILL_APP_ID}.png)
endforeach()

set(CPACK_PACKAGE_NAME "quill-talk")
set(CPACK_PACKAGE_VENDOR "mivo")
set(CPACK_PACKAGE_CONTACT "mivo <support@quill-talk.app>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "MIVO-Vizuz: push-to-talk dictation for mixed Chinese and English speech")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_FILE_NAME "quill-talk-${PROJECT_VERSION}-linux-x86_64")
set(CPACK_GENERATOR "TGZ")
if(QUILL_INSTALL_KIND STREQUAL "deb")
  set(CPACK_GENERATOR "DEB")
endif()
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "utils")
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE "amd64")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS "${SHERPA_DIR}")
# The web-site link's opener, the tray host and the sound server are the
# desktop's; the program runs without them.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "xdg-utils, pulseaudio | pipewire-pulse")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${QUILL_SITE_URL}")
set(QUILL_CPACK_INSTALL_KIND "${QUILL_INSTALL_KIND}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/cpack_project.cmake.in ${CMAKE_BINARY_DIR}/cpack_project.cmake @ONLY)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_BINARY_DIR}/cpack_project.cmake)
include(CPack)

# The installed program on the test desktop and the packages' contents; the
# release tree's matter, so the sanitizer trees leave it out.
if(NOT QUILL_SANITIZE AND NOT QUILL_TSAN)
  add_test(NAME install.installed_program
    COMMAND bash ${CMAKE_SOURCE_DIR}/tests/install/installed_program.sh ${CMAKE_BINARY_DIR}
      ${CMAKE_SOURCE_DIR}/tests/data/tiny-paraformer)
  set_tests_properties(install.installed_program PROPERTIES LABELS desktop TIMEOUT 600)
endif()
