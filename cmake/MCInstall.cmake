# Installation: the public headers, both shared libraries, a CMake package
# (find_package(MC CONFIG) -> MC::MC, MC::MCHost) and a pkg-config file (mc.pc).
#
# Layout under the prefix:
#   include/MC/*.h          the cache module's public headers, every layer's side by side
#                           (a host includes MC.h)
#   include/MC/host/*.h     the host layer's public headers
#   lib/libMC.so*, lib/libMCHost.so*   (lib is CMAKE_INSTALL_LIBDIR)
#   lib/cmake/MC/           MCConfig.cmake, MCConfigVersion.cmake, MCTargets*.cmake
#   lib/pkgconfig/mc.pc
# Both the package and mc.pc find the prefix from their own location, so an installed
# tree can be moved or installed with `cmake --install <build> --prefix <dir>`.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# The same names inside the build tree, so a host project can use MC through
# add_subdirectory and through find_package without changing its target_link_libraries.
add_library(MC::MC ALIAS MC)
add_library(MC::MCHost ALIAS MCHost)

# While the major version is 0 every minor release may break the ABI, so the soname
# carries the minor version too.
if(PROJECT_VERSION_MAJOR EQUAL 0)
  set(MC_SOVERSION ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR})
else()
  set(MC_SOVERSION ${PROJECT_VERSION_MAJOR})
endif()
set_target_properties(MC MCHost PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION ${MC_SOVERSION})
# libMC finds libMCHost beside itself wherever the prefix ends up.
set_target_properties(MC PROPERTIES INSTALL_RPATH "$ORIGIN")

# Headers that only the libraries' own sources include stay out of the install: every
# "...Private.h", the module lock, the process state, the throughput estimate, and the host
# layer's state behind its test controls.
set(MC_PRIVATE_HEADER_REGEX "Private\\.h$|^MC_ProcessState\\.h$|^MC_ModuleLock\\.h$|^MC_DiskThroughput\\.h$|^HostState\\.h$")

# The public headers of one source folder. (The install test compiles every installed
# header against the prefix alone, which catches a public header including a private one.)
function(mc_public_headers out folder)
  file(GLOB headers CONFIGURE_DEPENDS ${folder}/*.h)
  set(public)
  foreach(header IN LISTS headers)
    get_filename_component(name ${header} NAME)
    if(NOT name MATCHES "${MC_PRIVATE_HEADER_REGEX}")
      list(APPEND public ${header})
    endif()
  endforeach()
  set(${out} ${public} PARENT_SCOPE)
endfunction()

set(mc_module_headers)
foreach(folder IN LISTS MC_LAYER_FOLDERS)
  mc_public_headers(layer_headers ${PROJECT_SOURCE_DIR}/src/pkg/MC/${folder})
  list(APPEND mc_module_headers ${layer_headers})
endforeach()
mc_public_headers(mc_host_headers ${PROJECT_SOURCE_DIR}/src/host)

set(MC_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/MC)
set(MC_INSTALL_PKGCONFIGDIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

install(TARGETS MCHost MC EXPORT MCTargets LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
# These folders are the targets' $<INSTALL_INTERFACE:...> include directories.
install(FILES ${mc_module_headers} DESTINATION include/MC)
install(FILES ${mc_host_headers} DESTINATION include/MC/host)

install(EXPORT MCTargets NAMESPACE MC:: DESTINATION ${MC_INSTALL_CMAKEDIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/MCConfig.cmake.in
  ${PROJECT_BINARY_DIR}/MCConfig.cmake
  INSTALL_DESTINATION ${MC_INSTALL_CMAKEDIR})
# Same rule as the soname: 0.x releases are compatible within one minor version only.
if(PROJECT_VERSION_MAJOR EQUAL 0)
  set(mc_compatibility SameMinorVersion)
else()
  set(mc_compatibility SameMajorVersion)
endif()
write_basic_package_version_file(${PROJECT_BINARY_DIR}/MCConfigVersion.cmake
  COMPATIBILITY ${mc_compatibility})
install(FILES ${PROJECT_BINARY_DIR}/MCConfig.cmake ${PROJECT_BINARY_DIR}/MCConfigVersion.cmake
  DESTINATION ${MC_INSTALL_CMAKEDIR})

# mc.pc names its prefix relative to its own folder (${pcfiledir}), unless the library
# folder was given as an absolute path.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(MC_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  set(MC_PC_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
else()
  file(RELATIVE_PATH mc_pc_up /prefix/${MC_INSTALL_PKGCONFIGDIR} /prefix)
  string(REGEX REPLACE "/$" "" mc_pc_up "${mc_pc_up}")
  set(MC_PC_PREFIX "\${pcfiledir}/${mc_pc_up}")
  set(MC_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
endif()
# Boost types appear in the public headers, so a host builds with the Boost release the
# libraries were built with (or a later one).
set(MC_BOOST_MIN_VERSION ${Boost_VERSION_MAJOR}.${Boost_VERSION_MINOR})
configure_file(${CMAKE_CURRENT_LIST_DIR}/mc.pc.in ${PROJECT_BINARY_DIR}/mc.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/mc.pc DESTINATION ${MC_INSTALL_PKGCONFIGDIR})
