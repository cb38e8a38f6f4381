# The Windows suites of the application shell (included by ../CMakeLists.txt in place
# of the Linux ones): the profile with its data protection, and the portable parts
# that need neither a control-plane server nor X11.
vx_test(vx_app_windows_tests
  SOURCES windows/tests/profile_windows_test.cpp
  DEPS vx::app PkgConfig::json)

# The side panel drawn into a headless ImGui context, the request threads' owner and
# the remote view's arithmetic and input, without a window.
vx_test(vx_app_panel_tests
  SOURCES tests/host_panel_test.cpp tests/request_threads_test.cpp tests/remote_view_test.cpp
          tests/picture_pipeline_test.cpp
          tests/fonts_test.cpp tests/widgets_test.cpp tests/error_text_test.cpp
          tests/window_mode_test.cpp
  DEPS vx::app PkgConfig::imgui PkgConfig::httplib)
if(TARGET vx_app_panel_tests)
  # The request threads' owner cancels requests to a silent stand-in control plane.
  target_include_directories(vx_app_panel_tests PRIVATE src ${PROJECT_SOURCE_DIR}/control/tests)
endif()

# Fonts with Cyrillic shipped beside the program, for a system whose font folder has
# none of the usual ones (the program prefers the system's). DejaVu's licence allows
# this and travels with them.
set(vx_dejavu_dir /usr/share/fonts/truetype/dejavu)
set(vx_bundled_fonts)
foreach(font DejaVuSans.ttf DejaVuSans-Bold.ttf DejaVuSansMono.ttf)
  if(EXISTS ${vx_dejavu_dir}/${font})
    list(APPEND vx_bundled_fonts ${vx_dejavu_dir}/${font})
  endif()
endforeach()
if(vx_bundled_fonts)
  set(vx_fonts_out ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/fonts)
  set(vx_fonts_licence /usr/share/doc/fonts-dejavu-core/copyright)
  set(vx_copy_licence)
  if(EXISTS ${vx_fonts_licence})
    set(vx_copy_licence COMMAND ${CMAKE_COMMAND} -E copy_if_different ${vx_fonts_licence}
                        ${vx_fonts_out}/LICENSE.txt)
  endif()
  add_custom_command(
    OUTPUT ${vx_fonts_out}/DejaVuSans.ttf
    COMMAND ${CMAKE_COMMAND} -E make_directory ${vx_fonts_out}
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${vx_bundled_fonts} ${vx_fonts_out}
    ${vx_copy_licence}
    DEPENDS ${vx_bundled_fonts}
    VERBATIM)
  add_custom_target(vx_bundled_fonts ALL DEPENDS ${vx_fonts_out}/DejaVuSans.ttf)
  add_dependencies(velantrix vx_bundled_fonts)
  if(TARGET vx_app_panel_tests)
    add_dependencies(vx_app_panel_tests vx_bundled_fonts)
  endif()
else()
  message(WARNING "No DejaVu fonts (fonts-dejavu-core) to ship: a Windows system without "
                  "Segoe UI, Arial or Tahoma will show no Cyrillic")
endif()
