# Every external library as an imported target (PkgConfig::<name>), found once for
# the whole tree. All come from Debian packages that scripts/bootstrap installs.
find_package(PkgConfig REQUIRED)
if(WIN32)
  # Static archives only, never import libraries: each .exe runs without DLLs.
  set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
endif()
find_package(Threads REQUIRED)

pkg_check_modules(sodium REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(fmt REQUIRED IMPORTED_TARGET fmt)
pkg_check_modules(zlib REQUIRED IMPORTED_TARGET zlib)
pkg_check_modules(openh264 REQUIRED IMPORTED_TARGET openh264)
pkg_check_modules(opus REQUIRED IMPORTED_TARGET opus)

if(VX_FUZZ)
  return()
endif()

pkg_check_modules(json REQUIRED IMPORTED_TARGET nlohmann_json)
pkg_check_modules(curl REQUIRED IMPORTED_TARGET libcurl)

if(WIN32)
  # The Windows cross build (cmake/mingw-w64.cmake) takes the libraries that
  # scripts/windows-deps built; the server, the X11 and PulseAudio back-ends and the
  # benchmarks stay Linux-only.
  # Linked statically, so the system libraries they call come along (pkg-config's
  # Libs.private, which the imported targets leave out).
  set_property(TARGET PkgConfig::curl APPEND PROPERTY INTERFACE_LINK_LIBRARIES
    ws2_32 crypt32 secur32 bcrypt advapi32)
  set_property(TARGET PkgConfig::sodium APPEND PROPERTY INTERFACE_LINK_LIBRARIES advapi32)
  # curl's headers otherwise declare its functions as DLL imports.
  set_property(TARGET PkgConfig::curl APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS CURL_STATICLIB)
  # Header-only here, for the stand-in servers of the tests.
  add_library(PkgConfig::httplib INTERFACE IMPORTED)
  set_property(TARGET PkgConfig::httplib PROPERTY INTERFACE_INCLUDE_DIRECTORIES
    ${VX_WIN_DEPS}/include)
  set_property(TARGET PkgConfig::httplib PROPERTY INTERFACE_LINK_LIBRARIES ws2_32)
  include(VxImguiWindows)
  if(VX_BUILD_TESTS)
    find_package(GTest REQUIRED)
  endif()
  return()
endif()

# Debian builds cpp-httplib as a shared library; its cflags select the class layout.
pkg_check_modules(httplib REQUIRED IMPORTED_TARGET cpp-httplib)
pkg_check_modules(sqlite REQUIRED IMPORTED_TARGET sqlite3)
pkg_check_modules(pq REQUIRED IMPORTED_TARGET libpq)
pkg_check_modules(imgui REQUIRED IMPORTED_TARGET imgui glfw3 gl)
# The keyboard grab finds the toolkit window's native handles.
pkg_check_modules(glfw REQUIRED IMPORTED_TARGET glfw3)
pkg_check_modules(x11 REQUIRED IMPORTED_TARGET x11 xext xdamage xfixes xtst xrandr)
pkg_check_modules(pulse REQUIRED IMPORTED_TARGET libpulse libpulse-simple)
pkg_check_modules(benchmark REQUIRED IMPORTED_TARGET benchmark)

if(VX_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
