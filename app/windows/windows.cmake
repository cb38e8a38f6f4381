# The Windows build of the application shell (included by ../CMakeLists.txt in
# place of the Linux one): the profile with its Windows platform layer, where
# protected values go through the data protection API.
vx_library(app_profile
  SOURCES windows/platform_windows.cpp windows/secret_box_dpapi.cpp src/profile.cpp
  DEPS vx::core
  PRIVATE_DEPS PkgConfig::json crypt32)
target_include_directories(vx_app_profile PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)

vx_test(vx_app_windows_tests
  SOURCES windows/tests/profile_windows_test.cpp
  DEPS vx::app_profile PkgConfig::json)
