# The Windows unit tests: the portable tests of tests/unit/ (less the ones
# listed below) and the Windows back ends' tests of tests/windows/, in one
# program. When cross compiling, ctest runs it through the emulator (wine).

enable_testing()

# Paths the tests open at run time. Under wine the build machine's files are
# on drive Z:.
if(CMAKE_CROSSCOMPILING AND CMAKE_HOST_UNIX)
  set(QUILL_RUN_PREFIX "Z:")
else()
  set(QUILL_RUN_PREFIX "")
endif()

# Test files not built for Windows, by what they need:
set(QUILL_TESTS_NOT_ON_WINDOWS
  # the fake service (Beast over OpenSSL) and the service clients it answers
  engine_test.cpp fake_service_test.cpp http_test.cpp learn_run_test.cpp signin_test.cpp
  terms_service_test.cpp updater_test.cpp volcano_test.cpp
  # the Linux back ends: the update installer (libarchive), X11 keymaps, the
  # GTK window host's card shape, GLib's log records, the Unix-socket single instance
  update_install_test.cpp keymap_slots_test.cpp card_shape_test.cpp library_log_test.cpp
  single_instance_test.cpp
  # the OS seam's Linux side (file modes, rlimits, os-release, thread names in /proc)
  os_seam_test.cpp
  # the program run with its per-user folder moved through XDG_DATA_HOME:
  # Windows reads the known folder, which only the user's registry moves; the
  # program's start-up on Windows is tests/windows/program_test.sh
  startup_test.cpp)
list(TRANSFORM QUILL_TESTS_NOT_ON_WINDOWS PREPEND "${CMAKE_SOURCE_DIR}/tests/unit/")

find_package(GTest CONFIG REQUIRED)
file(GLOB QUILL_TEST_SOURCES CONFIGURE_DEPENDS tests/unit/*.cpp tests/${QUILL_PLATFORM_DIR}/*.cpp)
list(REMOVE_ITEM QUILL_TEST_SOURCES ${QUILL_TESTS_NOT_ON_WINDOWS})
file(GLOB QUILL_TEST_FAKES CONFIGURE_DEPENDS tests/fakes/*.cpp)
list(REMOVE_ITEM QUILL_TEST_FAKES ${CMAKE_SOURCE_DIR}/tests/fakes/fake_service.cpp
  ${CMAKE_SOURCE_DIR}/tests/fakes/fake_service_main.cpp)

add_executable(unit_tests ${QUILL_TEST_SOURCES} ${QUILL_TEST_FAKES})
target_include_directories(unit_tests PRIVATE tests)
target_link_libraries(unit_tests PRIVATE quill_core GTest::gtest GTest::gmock GTest::gtest_main)
target_compile_definitions(unit_tests PRIVATE
  QUILL_BINARY="${QUILL_RUN_PREFIX}$<TARGET_FILE:quill-talk>"
  QUILL_FIXTURES="${QUILL_RUN_PREFIX}${CMAKE_SOURCE_DIR}/tests/data"
  QUILL_TEST_SOURCE_DIR="${QUILL_RUN_PREFIX}${CMAKE_SOURCE_DIR}")
add_dependencies(unit_tests quill-talk)

# The recogniser's DLLs beside the programs, where Windows looks first.
foreach(dll sherpa-onnx-c-api.dll onnxruntime.dll onnxruntime_providers_shared.dll)
  add_custom_command(TARGET quill-talk POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E copy_if_different "${SHERPA_DIR}/${dll}" "$<TARGET_FILE_DIR:quill-talk>/${dll}")
endforeach()

# Tests in the built files that need what Windows lacks, with the reason in
# the name's group: run as one gtest filter.
set(QUILL_WINDOWS_SKIPPED_TESTS
  # Linux environments: no X display, no sound server
  HookThread.WithoutDisplayLogsTheInstallErrorAndReturns
  DeviceNotifier.WithoutASoundServerTheNotifierWarnsOnceKeepsTryingAndEndsOnShutdown
  # wine: appends to one file from several handles at once overwrite each
  # other there (a Windows file system finds the end under the file's lock)
  AppendFile.WritersOfWholeLinesNeverInterleave
  # Node.js, reached under wine only as a Linux program
  PageApiScript.*
  # names that are not UTF-8: Windows names are UTF-16 (a narrow name is read
  # in the ANSI code page), so every folder name has a Unicode form
  Sherpa.AFolderNameThatIsNotUtf8LoadsAndIsShownWithReplacements)
list(JOIN QUILL_WINDOWS_SKIPPED_TESTS ":" QUILL_WINDOWS_SKIPPED_FILTER)
if(QUILL_WINDOWS_SKIPPED_FILTER)
  set(QUILL_WINDOWS_SKIPPED_FILTER "--gtest_filter=-${QUILL_WINDOWS_SKIPPED_FILTER}")
endif()
add_test(NAME windows.unit_tests COMMAND unit_tests ${QUILL_WINDOWS_SKIPPED_FILTER} --gtest_brief=1)
set_tests_properties(windows.unit_tests PROPERTIES LABELS "unit;windows" TIMEOUT 300
  WORKING_DIRECTORY "$<TARGET_FILE_DIR:unit_tests>")

# The Windows back ends' tests that need a desktop (tests/windows/desktop/:
# trigger hooks, typing, caret, focus, tray, microphone capture): their own
# program, run on the test desktop through run.sh, which adds a microphone.
file(GLOB QUILL_WINDOWS_DESKTOP_TESTS CONFIGURE_DEPENDS tests/windows/desktop/*.cpp)
add_executable(windows_desktop_tests ${QUILL_WINDOWS_DESKTOP_TESTS})
target_include_directories(windows_desktop_tests PRIVATE tests)
target_link_libraries(windows_desktop_tests PRIVATE quill_core GTest::gtest GTest::gtest_main)
# Under wine some are skipped by name: wine 8.0 registers no UI Automation
# class (CoCreateInstance of CUIAutomation fails), so the caret's second stage
# runs on Windows only.
set(QUILL_WINDOWS_DESKTOP_FILTER "--gtest_filter=-WinDesktop.UiAutomationStageFindsTheFocusedEdit")
add_test(NAME windows.desktop_tests COMMAND bash "${CMAKE_SOURCE_DIR}/scripts/with-desktop.sh"
  "${CMAKE_SOURCE_DIR}/tests/windows/desktop/run.sh" "$<TARGET_FILE:windows_desktop_tests>"
  ${QUILL_WINDOWS_DESKTOP_FILTER} --gtest_brief=1)
set_tests_properties(windows.desktop_tests PROPERTIES LABELS "desktop;windows" TIMEOUT 300)

# The program's start-up under wine, compared with the Linux program's (built
# in build/ by the test command; the test is skipped without it).
if(CMAKE_CROSSCOMPILING AND CMAKE_HOST_UNIX)
  set(QUILL_LINUX_PROGRAM "${CMAKE_SOURCE_DIR}/build/quill-talk" CACHE FILEPATH
    "The Linux program whose start-up the Windows one is compared with")
  add_test(NAME windows.program_test COMMAND bash "${CMAKE_SOURCE_DIR}/tests/windows/program_test.sh"
    "$<TARGET_FILE:quill-talk>" "${QUILL_LINUX_PROGRAM}")
  set_tests_properties(windows.program_test PROPERTIES LABELS "windows" TIMEOUT 300 SKIP_RETURN_CODE 77)
endif()
