# The Windows suites of the application shell (included by ../CMakeLists.txt in place
# of the Linux ones): the profile with its data protection, and the portable parts
# that need neither a control-plane server nor X11.
vx_test(vx_app_windows_tests
  SOURCES windows/tests/profile_windows_test.cpp
  DEPS vx::app PkgConfig::json)

# The side panel drawn into a headless ImGui context, the request threads' owner and
# the remote view's arithmetic, without a window.
vx_test(vx_app_panel_tests
  SOURCES tests/host_panel_test.cpp tests/request_threads_test.cpp tests/remote_view_test.cpp
  DEPS vx::app PkgConfig::imgui)
if(TARGET vx_app_panel_tests)
  target_include_directories(vx_app_panel_tests PRIVATE src)
endif()
