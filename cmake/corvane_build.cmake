# Helpers of the root CMakeLists.txt: the module definition of the width, the
# import libraries and the version resource.

# corvane_write_def(FILE "NAME ARGBYTES ORDINAL"...): writes the .def of the
# width. MinGW's x86 linker wants the stdcall names (NAME@ARGBYTES), which
# --kill-at exports undecorated; x64 has one calling convention and no
# decoration, and MSVC's linker finds the decorated symbol itself.
function(corvane_write_def file)
  set(text "LIBRARY Corvane.dll\nEXPORTS\n")
  foreach(row ${ARGN})
    string(REPLACE " " ";" fields "${row}")
    list(GET fields 0 name)
    list(GET fields 1 bytes)
    list(GET fields 2 ordinal)
    if(MINGW AND CORVANE_WIDTH STREQUAL "x86")
      string(APPEND text "  ${name}@${bytes} @${ordinal}\n")
    else()
      string(APPEND text "  ${name} @${ordinal}\n")
    endif()
  endforeach()
  file(CONFIGURE OUTPUT ${file} CONTENT "${text}")
  set(CORVANE_DEF ${file} PARENT_SCOPE)
endfunction()

# corvane_export_names(TARGET): undecorated exports from CORVANE_DEF and the
# import libraries made from it: libCorvane.dll.a for MinGW (GNU dlltool, so
# that stdcall callers' _DetectFileUsed@12 binds to DetectFileUsed) and,
# where llvm-dlltool is found, Corvane.lib in the short import format of
# MSVC's tools, which lld-link also takes in a /SAFESEH link.
function(corvane_export_names target)
  if(NOT MINGW)
    return()
  endif()
  target_link_options(${target} PRIVATE -Wl,--kill-at -Wl,--enable-stdcall-fixup)
  find_program(CORVANE_DLLTOOL NAMES ${CORVANE_MINGW_TRIPLE}-dlltool dlltool REQUIRED)
  find_program(CORVANE_LLVM_DLLTOOL NAMES llvm-dlltool llvm-dlltool-14 llvm-dlltool-15)
  if(CORVANE_WIDTH STREQUAL "x64")
    set(llvm_machine i386:x86-64)
  else()
    set(llvm_machine i386)
  endif()
  set(commands COMMAND ${CORVANE_DLLTOOL} -k -d ${CORVANE_DEF} -D Corvane.dll
                       -l $<TARGET_LINKER_FILE:${target}>)
  if(CORVANE_LLVM_DLLTOOL)
    list(APPEND commands COMMAND ${CORVANE_LLVM_DLLTOOL} -m ${llvm_machine} -k -d ${CORVANE_DEF}
                                 -D Corvane.dll -l ${CMAKE_BINARY_DIR}/Corvane.lib)
  endif()
  add_custom_command(TARGET ${target} POST_BUILD ${commands} VERBATIM)
endfunction()

# corvane_version_resource(TARGET DESCRIPTION FILENAME): a VERSIONINFO with
# the project version, for a DLL (.dll) or a program.
function(corvane_version_resource target description filename)
  if(NOT CMAKE_RC_COMPILER)
    return()
  endif()
  set(CORVANE_RC_DESCRIPTION "${description}")
  set(CORVANE_RC_FILENAME "${filename}")
  if(filename MATCHES "\\.dll$")
    set(CORVANE_RC_FILETYPE VFT_DLL)
  else()
    set(CORVANE_RC_FILETYPE VFT_APP)
  endif()
  set(rc ${CMAKE_CURRENT_BINARY_DIR}/${target}_version.rc)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/version.rc.in ${rc} @ONLY)
  target_sources(${target} PRIVATE ${rc})
endfunction()
