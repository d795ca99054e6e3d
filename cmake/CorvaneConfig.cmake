# The Corvane package: the imported target Corvane::Corvane (Corvane.dll, its
# import library and corvane.h). The import library follows the consumer's
# toolchain: Corvane.lib for MSVC and MSVC-compatible compilers (clang-cl,
# clang --target=*-windows-msvc), libCorvane.dll.a for MinGW.
get_filename_component(_corvane_prefix "${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)

if(MSVC OR CMAKE_C_SIMULATE_ID STREQUAL "MSVC" OR CMAKE_CXX_SIMULATE_ID STREQUAL "MSVC")
  set(_corvane_implib "${_corvane_prefix}/lib/Corvane.lib")
else()
  set(_corvane_implib "${_corvane_prefix}/lib/libCorvane.dll.a")
endif()

if(NOT TARGET Corvane::Corvane)
  add_library(Corvane::Corvane SHARED IMPORTED)
  set_target_properties(Corvane::Corvane PROPERTIES
    IMPORTED_LOCATION "${_corvane_prefix}/bin/Corvane.dll"
    IMPORTED_IMPLIB "${_corvane_implib}"
    INTERFACE_INCLUDE_DIRECTORIES "${_corvane_prefix}/include")
endif()

if(NOT EXISTS "${_corvane_implib}")
  set(Corvane_FOUND FALSE)
  set(Corvane_NOT_FOUND_MESSAGE "no import library for this toolchain: ${_corvane_implib}")
endif()
unset(_corvane_implib)
unset(_corvane_prefix)
