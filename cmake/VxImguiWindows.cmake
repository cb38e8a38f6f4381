# Dear ImGui for the Windows build, compiled from the source scripts/windows-deps
# keeps (Debian's source package carries the back-ends), with the GLFW and OpenGL 3
# back-ends the program draws with. Presented under the Linux build's target name,
# so the rest of the tree links it the same way.
pkg_check_modules(glfw REQUIRED IMPORTED_TARGET glfw3)
# Linked statically: its system libraries come along (pkg-config's Libs.private).
set_property(TARGET PkgConfig::glfw APPEND PROPERTY INTERFACE_LINK_LIBRARIES gdi32)

set(vx_imgui_dir ${VX_WIN_DEPS}/src/imgui)
if(NOT EXISTS ${vx_imgui_dir}/imgui.cpp)
  message(FATAL_ERROR "no Dear ImGui source in ${vx_imgui_dir} (run scripts/windows-deps)")
endif()
add_library(vx_imgui STATIC
  ${vx_imgui_dir}/imgui.cpp ${vx_imgui_dir}/imgui_draw.cpp ${vx_imgui_dir}/imgui_tables.cpp
  ${vx_imgui_dir}/imgui_widgets.cpp ${vx_imgui_dir}/imgui_demo.cpp
  ${vx_imgui_dir}/backends/imgui_impl_glfw.cpp ${vx_imgui_dir}/backends/imgui_impl_opengl3.cpp)
# Third-party code keeps its own warnings to itself.
target_include_directories(vx_imgui SYSTEM PUBLIC ${vx_imgui_dir})
target_link_libraries(vx_imgui PUBLIC PkgConfig::glfw opengl32)
add_library(PkgConfig::imgui ALIAS vx_imgui)
