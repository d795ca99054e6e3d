# cmake --install lays out what a host needs:
#   bin/                 Corvane.dll, corvane.exe
#   include/corvane.h    the chief header
#   lib/                 libCorvane.dll.a (MinGW), Corvane.lib (MSVC-style linkers)
#   lib/cmake/Corvane/   the CMake package: find_package(Corvane CONFIG), Corvane::Corvane
include(CMakePackageConfigHelpers)

install(TARGETS Corvane corvane RUNTIME DESTINATION bin)
install(FILES include/corvane.h DESTINATION include)
if(MINGW)
  install(FILES $<TARGET_LINKER_FILE:Corvane> DESTINATION lib)
  if(CORVANE_LLVM_DLLTOOL)
    install(FILES ${CMAKE_BINARY_DIR}/Corvane.lib DESTINATION lib)
  endif()
else()
  install(FILES $<TARGET_LINKER_FILE:Corvane> DESTINATION lib RENAME Corvane.lib)
endif()

# The version file refuses a consumer of the other width (CMAKE_SIZEOF_VOID_P).
write_basic_package_version_file(${CMAKE_BINARY_DIR}/CorvaneConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES cmake/CorvaneConfig.cmake ${CMAKE_BINARY_DIR}/CorvaneConfigVersion.cmake
        DESTINATION lib/cmake/Corvane)
