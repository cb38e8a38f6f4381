# The native codec library on Windows (included by ../CMakeLists.txt in the Windows
# build): vx_native.dll with the Media Foundation encoder and decoder. It carries its
# own copy of the C and C++ runtimes, like the programs, so it loads on its own.
#
# The code is compiled once, as objects that both the DLL and the tests link, so the
# tests reach the encoder's inner steps with a stand-in transform.
add_library(vx_native_mf OBJECT
  windows/library.cpp windows/mf.cpp windows/mf_encoder_open.cpp windows/mf_encoder.cpp
  windows/mf_decoder.cpp windows/nvenc_unavailable.cpp)
target_include_directories(vx_native_mf PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                               ${CMAKE_CURRENT_SOURCE_DIR}/windows)
target_compile_definitions(vx_native_mf PRIVATE VX_NATIVE_BUILDING)
target_link_libraries(vx_native_mf PUBLIC vx_native_rules vx_codec_yuv PkgConfig::fmt
  mfplat mfuuid wmcodecdspuuid strmiids d3d11 dxgi ole32 oleaut32 uuid PRIVATE vx_options)

add_library(vx_native SHARED)
set_target_properties(vx_native PROPERTIES
  PREFIX ""
  OUTPUT_NAME vx_native
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
target_include_directories(vx_native PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
target_link_libraries(vx_native PRIVATE vx_native_mf)
target_link_options(vx_native PRIVATE
  -static -static-libgcc -static-libstdc++ -Wl,--allow-multiple-definition)
if(TARGET vx_codec)
  add_dependencies(vx_codec vx_native)
endif()

# The library's functions under Wine (cases that need a real Windows with a hardware
# encoder say so and skip), and the encoder's path over a stand-in transform.
vx_test(vx_native_windows_tests
  SOURCES tests/windows/wine.cpp tests/windows/mf_encoder_test.cpp
          tests/windows/mf_decoder_test.cpp tests/windows/fake_transform.cpp
          tests/windows/mf_encoder_path_test.cpp tests/windows/mf_decoder_path_test.cpp
  DEPS vx_native_mf)

# Encoder selection through the installed library, as the host runs it.
vx_test(vx_native_selection_windows_tests
  SOURCES tests/windows/wine.cpp tests/windows/selection_test.cpp
  DEPS vx::codec vx_native_api)
if(TARGET vx_native_selection_windows_tests)
  add_dependencies(vx_native_selection_windows_tests vx_native)
endif()
