# The Windows back-ends of the desktop facilities (included by ../CMakeLists.txt in
# the Windows build in place of the Linux ones). Only these sources see Windows
# headers.
vx_library(capture
  SOURCES src/desktop_error.cpp src/frame.cpp src/facilities.cpp src/audio_convert.cpp
          src/download_name.cpp src/file_dialog.cpp src/frame_to_desktop.cpp
          windows/win32.cpp windows/screen_dxgi.cpp windows/duplication_recovery.cpp
          windows/input_records.cpp
          windows/input_sendinput.cpp windows/clipboard_windows.cpp windows/audio_wasapi.cpp
          windows/files_windows.cpp src/keyboard_grab_keys.cpp windows/keyboard_grab_windows.cpp
  DEPS vx::core
  PRIVATE_DEPS PkgConfig::fmt PkgConfig::glfw d3d11 dxgi ole32 uuid comdlg32 user32)

add_library(vx_capture_testing INTERFACE)
add_library(vx::capture_testing ALIAS vx_capture_testing)
target_include_directories(vx_capture_testing INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/testing/include)
target_link_libraries(vx_capture_testing INTERFACE vx::capture)

# The portable parts and the Windows back-ends under Wine (the cases that need a
# real Windows say so and skip).
vx_test(vx_capture_windows_tests
  SOURCES tests/frame_test.cpp tests/keyboard_grab_test.cpp windows/tests/wine.cpp windows/tests/input_records_test.cpp
          windows/tests/clipboard_test.cpp windows/tests/screen_test.cpp
          windows/tests/audio_test.cpp windows/tests/files_test.cpp
          windows/tests/duplication_recovery_test.cpp windows/tests/file_dialog_test.cpp
  DEPS vx::capture PkgConfig::fmt user32)
if(TARGET vx_capture_windows_tests)
  target_include_directories(vx_capture_windows_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/windows)
  # The sound conversion is shared with Linux, and so are its cases.
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/tests/audio_convert_test.cpp)
    target_sources(vx_capture_windows_tests PRIVATE tests/audio_convert_test.cpp)
  endif()
endif()
