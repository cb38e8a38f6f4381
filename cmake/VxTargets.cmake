# Build options shared by every target of ours, attached per target rather than
# per directory so that third-party code keeps its own flags.
add_library(vx_options INTERFACE)
target_compile_options(vx_options INTERFACE -Wall -Wextra -Wpedantic)
if(VX_SANITIZE)
  target_compile_options(vx_options INTERFACE
    -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(vx_options INTERFACE -fsanitize=address,undefined)
endif()
if(VX_FUZZ)
  # clang 16 with libstdc++ 12 hides <expected> behind a feature-test macro that
  # clang reports one revision too low; the header itself compiles fine.
  target_compile_options(vx_options INTERFACE
    -U__cpp_concepts -D__cpp_concepts=202002L -Wno-builtin-macro-redefined
    -fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  target_link_options(vx_options INTERFACE -fsanitize=address,undefined)
endif()

# vx_library(NAME SOURCES ... DEPS ...): a static library of one subsystem with
# its public headers under NAME/include.
function(vx_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(vx_${name} STATIC ${ARG_SOURCES})
  add_library(vx::${name} ALIAS vx_${name})
  target_include_directories(vx_${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                        PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(vx_${name} PUBLIC ${ARG_DEPS} PRIVATE vx_options ${ARG_PRIVATE_DEPS})
endfunction()

# vx_test(NAME SOURCES ... DEPS ... [LABELS ...]): one GoogleTest program whose
# cases CTest lists one by one.
function(vx_test name)
  if(NOT VX_BUILD_TESTS OR VX_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "SERIAL" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE vx_options ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  set(props TIMEOUT ${ARG_TIMEOUT})
  if(ARG_LABELS)
    list(APPEND props LABELS "${ARG_LABELS}")
  endif()
  # Whole programs that encode and decode a live desktop need the machine to
  # themselves: beside other suites on two cores their first picture can starve.
  if(ARG_SERIAL)
    list(APPEND props RUN_SERIAL TRUE)
  endif()
  # Suites labelled x11 share the one test display (pointer, screen size, windows,
  # clipboard): CTest runs them one at a time.
  if("x11" IN_LIST ARG_LABELS)
    list(APPEND props RESOURCE_LOCK vx_test_display)
  endif()
  # Listing the cases of a cross-built program starts it under an emulator (Wine),
  # which on a busy machine takes longer than the 5 s CMake allows by default.
  set(discovery_timeout 5)
  if(CMAKE_CROSSCOMPILING)
    set(discovery_timeout 60)
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT ${discovery_timeout}
                       PROPERTIES ${props})
endfunction()

# vx_fuzz(NAME SOURCES ... DEPS ...): a libFuzzer target, built only in the fuzz tree.
function(vx_fuzz name)
  if(NOT VX_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE vx_options ${ARG_DEPS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
endfunction()
