# Installation: the public header, one static archive libkrlib.a made from
# the module archives, the tools (tools/CMakeLists.txt installs them), a CMake
# package (find_package(KrLib) gives KrLib::krlib) and a pkg-config file.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# ---------------------------------------------------------------- the archive
# All module objects are linked into one relocatable object whose hidden
# symbols (everything but the calls of KrLib.h) are then made local, so a
# program may define its own StrLen or LogWrite beside the library.
set(krlib_merged ${CMAKE_BINARY_DIR}/libkrlib.a)
set(krlib_object ${CMAKE_BINARY_DIR}/krlib.o)
set(krlib_module_files "")
foreach(t ${KRLIB_MODULE_TARGETS})
  list(APPEND krlib_module_files $<TARGET_FILE:${t}>)
endforeach()
add_custom_command(OUTPUT ${krlib_merged}
  COMMAND ${CMAKE_COMMAND} -E rm -f ${krlib_merged} ${krlib_object}
  COMMAND ${CMAKE_LINKER} -r -o ${krlib_object} --whole-archive ${krlib_module_files} --no-whole-archive
  COMMAND ${CMAKE_OBJCOPY} --localize-hidden ${krlib_object}
  COMMAND ${CMAKE_AR} rcs ${krlib_merged} ${krlib_object}
  DEPENDS ${KRLIB_MODULE_TARGETS} ${krlib_module_files}
  COMMENT "Linking the module archives into libkrlib.a"
  VERBATIM)
add_custom_target(krlib_archive ALL DEPENDS ${krlib_merged})

install(FILES ${krlib_merged} DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${CMAKE_SOURCE_DIR}/include/krlib/KrLib.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/krlib)

# ---------------------------------------------------------------- CMake package
set(KRLIB_CONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/KrLib)
configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/install/KrLibConfig.cmake.in
  ${CMAKE_BINARY_DIR}/install/KrLibConfig.cmake
  INSTALL_DESTINATION ${KRLIB_CONFIG_DIR}
  PATH_VARS CMAKE_INSTALL_INCLUDEDIR CMAKE_INSTALL_LIBDIR)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/install/KrLibConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/install/KrLibConfig.cmake ${CMAKE_BINARY_DIR}/install/KrLibConfigVersion.cmake
  DESTINATION ${KRLIB_CONFIG_DIR})

# ---------------------------------------------------------------- pkg-config
# Paths relative to the file's own folder, so that the prefix can move.
file(RELATIVE_PATH krlib_pc_up /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
configure_file(${CMAKE_SOURCE_DIR}/cmake/install/krlib.pc.in ${CMAKE_BINARY_DIR}/install/krlib.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/install/krlib.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
