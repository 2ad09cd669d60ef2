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
  find_package(Python3 REQUIRED COMPONENTS Interpreter)  # the layer check and its test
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

# One floor of src/ (src/CMakeLists.txt adds them ground first): a static
# library of the folder's files. FLOORS are the floors below it that it uses,
# each already added, so naming one above it stops the configuration; LINKS are
# any other libraries. A STANDALONE floor (the online and protocol libraries,
# which link no port code and register nothing) is linked as any library; the
# others are linked whole by tbx_link_port. Outside the sanitizer and fuzz
# builds the floor's link check, a shared object of the whole floor that must
# resolve every symbol from what the floor links, fails the build when the
# floor's code refers to a floor above it.
function(tbx_add_floor name)
  cmake_parse_arguments(A "STANDALONE" "" "FLOORS;LINKS" ${ARGN})
  get_property(floors GLOBAL PROPERTY TBX_FLOORS)
  foreach(floor ${A_FLOORS})
    if(NOT floor IN_LIST floors)
      message(FATAL_ERROR "${name} links ${floor}, which is not a floor below it (src/CMakeLists.txt adds them ground first)")
    endif()
  endforeach()
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_library(${name} STATIC ${sources})
  target_link_libraries(${name} PUBLIC ${A_FLOORS} ${A_LINKS})
  set_property(GLOBAL APPEND PROPERTY TBX_FLOORS ${name})
  if(NOT A_STANDALONE)
    set_property(GLOBAL APPEND PROPERTY TBX_PORT_FLOORS ${name})
  endif()
  if(NOT TBX_SANITIZE AND NOT TBX_FUZZ)
    add_library(${name}_link_check SHARED ${TBX_ROOT}/cmake/link_check.cpp)
    target_link_libraries(${name}_link_check PRIVATE "-Wl,--whole-archive" ${name} "-Wl,--no-whole-archive")
    target_link_options(${name}_link_check PRIVATE "LINKER:--no-undefined" "LINKER:--strip-debug")
    set_target_properties(${name}_link_check PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/link_checks)
  endif()
endfunction()

# Links `target` to the port: the top floor, and with it every floor whole (the
# standalone libraries it links come as ordinary libraries).
function(tbx_link_port target)
  get_property(floors GLOBAL PROPERTY TBX_PORT_FLOORS)
  list(REVERSE floors)
  tbx_link_whole(${target} ${floors})
endfunction()

# Links every object of the given static libraries: settings keys and title
# overrides register themselves during static initialisation, and an archive
# member that no symbol pulls in would silently drop them.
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
