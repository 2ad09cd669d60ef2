# All dependencies come from Debian's packages (scripts/setup installs them).
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(CURL REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(Boost 1.74 REQUIRED)
find_package(X11 REQUIRED)
find_package(OpenGL REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
pkg_check_modules(SDL2 REQUIRED IMPORTED_TARGET sdl2)
pkg_check_modules(TOMLPP REQUIRED IMPORTED_TARGET tomlplusplus)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
pkg_check_modules(STB REQUIRED IMPORTED_TARGET stb)

# Debian's libimgui.a carries the SDL2 and OpenGL 3 backends.
find_path(IMGUI_INCLUDE_DIR imgui.h PATH_SUFFIXES imgui REQUIRED)
find_library(IMGUI_LIBRARY NAMES libimgui.a imgui REQUIRED)
add_library(tbx_imgui INTERFACE)
target_include_directories(tbx_imgui INTERFACE ${IMGUI_INCLUDE_DIR} ${IMGUI_INCLUDE_DIR}/backends)
target_link_libraries(tbx_imgui INTERFACE ${IMGUI_LIBRARY} PkgConfig::SDL2 OpenGL::GL ${CMAKE_DL_LIBS})
# libimgui.a takes stb_truetype and stb_rect_pack from libstb, which must follow it on the link line.
add_library(tbx_imgui_stb STATIC IMPORTED)
set_target_properties(tbx_imgui_stb PROPERTIES IMPORTED_LOCATION ${IMGUI_LIBRARY} INTERFACE_LINK_LIBRARIES "${STB_LINK_LIBRARIES}")
target_link_libraries(tbx_imgui INTERFACE tbx_imgui_stb)

if(TBX_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(TBX_BUILD_BENCH AND NOT TBX_SANITIZE AND NOT TBX_FUZZ)
  find_package(benchmark REQUIRED)
endif()

# A library made of the files globbed from its folder; an interface library
# while the folder has no source yet, so that links to it always resolve.
function(tbx_add_library name)
  cmake_parse_arguments(A "" "" "SOURCES;LINKS" ${ARGN})
  if(A_SOURCES)
    add_library(${name} STATIC ${A_SOURCES})
    target_link_libraries(${name} PUBLIC ${A_LINKS})
  else()
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE ${A_LINKS})
  endif()
endfunction()

# Links every object of the given static libraries: settings keys register
# themselves during static initialisation, and an archive member that no
# symbol pulls in would silently drop its keys.
function(tbx_link_whole target)
  foreach(lib ${ARGN})
    get_target_property(type ${lib} TYPE)
    if(type STREQUAL "STATIC_LIBRARY")
      target_link_libraries(${target} PRIVATE "-Wl,--whole-archive" ${lib} "-Wl,--no-whole-archive")
    else()
      target_link_libraries(${target} PRIVATE ${lib})
    endif()
  endforeach()
endfunction()
