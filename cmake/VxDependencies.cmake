# Every external library as an imported target, found once for the whole tree.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

pkg_check_modules(sodium REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(fmt REQUIRED IMPORTED_TARGET fmt)
pkg_check_modules(zlib REQUIRED IMPORTED_TARGET zlib)

if(VX_BUILD_TESTS AND NOT VX_FUZZ)
  find_package(GTest REQUIRED)
endif()
