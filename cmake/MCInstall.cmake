# Installation: the public headers, both shared libraries, a CMake package
# (find_package(MC CONFIG) -> MC::MC, MC::MCHost), a pkg-config file (mc.pc) and an
# `uninstall` target.
#
# Layout under the prefix:
#   include/MC/*.h          the cache module's public headers, every layer's side by side
#                           (a host includes <MC/MC.h>)
#   include/MC/host/*.h     the host layer's public headers (<MC/host/Files.h>)
#   lib/libMC.so*, lib/libMCHost.so*   (lib is CMAKE_INSTALL_LIBDIR)
#   lib/cmake/MC/           MCConfig.cmake, MCConfigVersion.cmake, MCTargets*.cmake
#   lib/pkgconfig/mc.pc
# Only `include` is on a host's include path, so the host layer's Time.h, Files.h, ... are
# reached as <MC/host/...> and cannot shadow a host's own headers of the same name. In
# the 0.2 releases `include/MC` is on the path too, so that a host's `#include <MC.h>` of
# 0.1 still builds; it is deprecated, and 0.3.0 removes it.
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

# The public headers, by name: what a host needs to embed the cache and nothing else. A
# header that is not listed is not installed: the module's private headers, and the host
# layer's state and test controls (HostState.h, HostTestControls.h). (The install test
# compiles every installed header against the prefix alone, which catches a public header
# that includes one left out.)
set(MC_PUBLIC_HEADERS # under src/pkg/MC
  module/MC.h
  MC_Bag.h
  MC_Errors.h
  MC_Export.h
  MC_Module.h
  MC_ScCheckout.h
  MC_SortDir.h
  MC_SortDirIndex.h
  MC_Statistics.h
  MC_Stuff.h
  MC_StuffData.h
  MC_ThreadAnnotations.h
  ReadAheadInfo.h
  disk/MC_DiskCacheInfo.h
  disk/MC_LastingStatistics.h
  sharedtier/MC_SharedTierInfo.h)
set(MC_HOST_PUBLIC_HEADERS # under src/host
  AppServices.h
  ByteStreams.h
  Diagnostics.h
  Executors.h
  Files.h
  Guid.h
  HostExport.h
  MediaManager.h
  RV_IMediaMap.h
  RefCounted.h
  Strings.h
  Sync.h
  Time.h)
list(TRANSFORM MC_PUBLIC_HEADERS PREPEND ${PROJECT_SOURCE_DIR}/src/pkg/MC/)
list(TRANSFORM MC_HOST_PUBLIC_HEADERS PREPEND ${PROJECT_SOURCE_DIR}/src/host/)

# The same layout inside the build tree, as links to the sources, for what builds as a host
# (the tool, the examples): they find the public headers as an installed host does.
set(MC_STAGED_INCLUDE ${PROJECT_BINARY_DIR}/include)
# The libraries, the tests and the benchmarks reach the module's headers in their own
# folders; of the staged layout they see only the host layer's part, which the public
# headers include as <MC/host/...>. No header of the module is reached under two names.
set(MC_STAGED_HOST_INCLUDE ${PROJECT_BINARY_DIR}/include-host)
file(REMOVE_RECURSE ${MC_STAGED_INCLUDE} ${MC_STAGED_HOST_INCLUDE})
file(MAKE_DIRECTORY ${MC_STAGED_INCLUDE}/MC/host ${MC_STAGED_HOST_INCLUDE}/MC/host)
foreach(header IN LISTS MC_PUBLIC_HEADERS)
  get_filename_component(name ${header} NAME)
  file(CREATE_LINK ${header} ${MC_STAGED_INCLUDE}/MC/${name} SYMBOLIC)
endforeach()
foreach(header IN LISTS MC_HOST_PUBLIC_HEADERS)
  get_filename_component(name ${header} NAME)
  file(CREATE_LINK ${header} ${MC_STAGED_INCLUDE}/MC/host/${name} SYMBOLIC)
  file(CREATE_LINK ${header} ${MC_STAGED_HOST_INCLUDE}/MC/host/${name} SYMBOLIC)
endforeach()
target_include_directories(MCHost PUBLIC
  $<BUILD_INTERFACE:${MC_STAGED_HOST_INCLUDE}> $<INSTALL_INTERFACE:include>)
# What a program built with the project sees of MC as an install gives it: the libraries,
# and only the public headers (the staged layout above, as <MC/...>). The libraries' own
# include folders, where every private header is, do not come with it. The tool and the
# examples link this rather than MC, so that one of them that includes a header a host
# would not have does not compile.
add_library(MC_public INTERFACE)
target_include_directories(MC_public INTERFACE ${MC_STAGED_INCLUDE})
target_link_libraries(MC_public INTERFACE $<LINK_ONLY:MC> Boost::boost Threads::Threads)
# Deprecated: the 0.1 include path (`#include <MC.h>`), kept in the 0.2 releases and removed
# in 0.3.0.
target_include_directories(MC PUBLIC $<INSTALL_INTERFACE:include/MC>)

set(MC_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/MC)
set(MC_INSTALL_PKGCONFIGDIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# Each file belongs to one component, which the Debian packages follow
# (cmake/MCPackaging.cmake): `runtime` the versioned libraries (libMC.so.0.2*), `dev` what a
# host builds with (headers, the unversioned libMC.so links, the CMake package, mc.pc), `tool`
# the command-line tool. A plain `cmake --install` installs them all.
install(TARGETS MCHost MC EXPORT MCTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev)
install(FILES ${MC_PUBLIC_HEADERS} DESTINATION include/MC COMPONENT dev)
install(FILES ${MC_HOST_PUBLIC_HEADERS} DESTINATION include/MC/host COMPONENT dev)

install(EXPORT MCTargets NAMESPACE MC:: DESTINATION ${MC_INSTALL_CMAKEDIR} COMPONENT dev)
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
  DESTINATION ${MC_INSTALL_CMAKEDIR} COMPONENT dev)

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
install(FILES ${PROJECT_BINARY_DIR}/mc.pc DESTINATION ${MC_INSTALL_PKGCONFIGDIR} COMPONENT dev)

# `cmake --build <build> --target uninstall` removes every file the last install from this
# build put down (its install_manifest.txt), and then the folders of ours it left empty.
# Only when MC is the top-level project: a host that builds MC inside its own project has
# its own install, and perhaps its own uninstall target.
if(CMAKE_SOURCE_DIR STREQUAL PROJECT_SOURCE_DIR)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/MCUninstall.cmake.in
    ${PROJECT_BINARY_DIR}/MCUninstall.cmake @ONLY)
  add_custom_target(uninstall
    COMMAND ${CMAKE_COMMAND} -P ${PROJECT_BINARY_DIR}/MCUninstall.cmake
    COMMENT "Removing what the last install put down" VERBATIM)
endif()
