# Debian packages, made by `cpack -G DEB` in a build configured with
# -DMC_DEBIAN_PACKAGES=ON -DCMAKE_INSTALL_PREFIX=/usr (scripts/packages does both). One
# package per install component (cmake/MCInstall.cmake):
#   libmc<soversion>  runtime  libMC.so.<soversion>*, libMCHost.so.<soversion>*
#   libmc-dev         dev      headers, libMC.so and libMCHost.so, the CMake package, mc.pc;
#                              depends on the runtime package of exactly its version
#   mccache           tool     bin/mccache and what tools/mccache installs beside it (its
#                              manual page, its bash completion); depends on the runtime
# Each package has /usr/share/doc/<package>/copyright and changelog.Debian.gz. The libraries'
# other dependencies come from dpkg-shlibdeps; the runtime package declares its own shlibs.
if(NOT MC_DEBIAN_PACKAGES)
  return()
endif()
if(NOT CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  message(FATAL_ERROR "MC_DEBIAN_PACKAGES needs -DCMAKE_INSTALL_PREFIX=/usr "
                      "(it is ${CMAKE_INSTALL_PREFIX})")
endif()
find_program(MC_DPKG dpkg REQUIRED)
find_program(MC_GZIP gzip REQUIRED)

set(MC_DEB_SOURCE libmc)
set(MC_DEB_RELEASE 1)
set(MC_DEB_VERSION ${PROJECT_VERSION}-${MC_DEB_RELEASE})
set(MC_DEB_MAINTAINER "MC maintainers <mc-maintainers@example.org>"
    CACHE STRING "The Maintainer field of the Debian packages")
# The day of the release, for the packages' changelog.
set(MC_RELEASE_DATE 2026-12-14)
execute_process(COMMAND date -u -R -d "${MC_RELEASE_DATE}" OUTPUT_VARIABLE MC_DEB_DATE
                OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)

set(MC_DEB_RUNTIME libmc${MC_SOVERSION})
set(MC_DEB_DEV libmc-dev)
set(MC_DEB_TOOL mccache)
set(mc_components runtime dev)
set(mc_packages ${MC_DEB_RUNTIME} ${MC_DEB_DEV})
if(TARGET mccache)
  list(APPEND mc_components tool)
  list(APPEND mc_packages ${MC_DEB_TOOL})
endif()

# The Debian files of every package's documentation folder.
set(mc_deb_dir ${PROJECT_BINARY_DIR}/debian)
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/changelog.Debian.in ${mc_deb_dir}/changelog.Debian
               @ONLY)
# -n: no name or time stamp in the archive, so the file is the same on every build.
execute_process(COMMAND ${MC_GZIP} -9nf ${mc_deb_dir}/changelog.Debian COMMAND_ERROR_IS_FATAL ANY)
foreach(component package IN ZIP_LISTS mc_components mc_packages)
  install(FILES ${CMAKE_CURRENT_LIST_DIR}/debian/copyright ${mc_deb_dir}/changelog.Debian.gz
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${MC_DEB_SOURCE})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "the MC developers")
set(CPACK_PACKAGE_CONTACT "${MC_DEB_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
# Stripped binaries, as Debian ships them (the build tree keeps its symbols).
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL ${mc_components})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${MC_DEB_RELEASE})
set(CPACK_DEBIAN_PACKAGE_SOURCE ${MC_DEB_SOURCE})
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The runtime package, the only one with shared libraries, gets a shlibs file: a package built
# against them depends on this release or a later one of the same soname.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
# dpkg-shlibdeps finds the tool's libMC and libMCHost in the build tree; the tool's package
# names their package itself, below.
get_target_property(mc_lib_dir MC BINARY_DIR)
get_target_property(mc_host_lib_dir MCHost BINARY_DIR)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${mc_lib_dir} ${mc_host_lib_dir})
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
# Manual pages go into the packages compressed, whichever form the install rule gave them.
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/MCPackagingCompressManuals.cmake)

# Descriptions: the summary, then the paragraphs (an empty line between two, lines of 80
# characters at most); cpack indents them as the control file wants.
set(mc_about "MC is a library that a media host application embeds to avoid rendering
the same frame twice: results stay in memory within bounds, expensive ones go
to a disk cache folder and come back after a purge or a restart, and a render
farm may share them.")

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${MC_DEB_RUNTIME})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "render cache for media hosts - shared libraries
${mc_about}

This package holds the shared libraries libMC (the cache module) and libMCHost
(the host services it runs on).")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_LIST_DIR}/debian/triggers)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_DEV_PACKAGE_NAME ${MC_DEB_DEV})
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
# The public headers include Boost's.
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS
    "${MC_DEB_RUNTIME} (= ${MC_DEB_VERSION}), libboost-dev (>= ${MC_BOOST_MIN_VERSION})")
set(CPACK_DEBIAN_DEV_DESCRIPTION "render cache for media hosts - development files
${mc_about}

This package holds what a host builds against: the public headers, the CMake
package (find_package(MC CONFIG), MC::MC) and the pkg-config file mc.pc.")

set(CPACK_DEBIAN_TOOL_PACKAGE_NAME ${MC_DEB_TOOL})
set(CPACK_DEBIAN_TOOL_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_TOOL_PACKAGE_DEPENDS "${MC_DEB_RUNTIME} (= ${MC_DEB_VERSION})")
set(CPACK_DEBIAN_TOOL_DESCRIPTION "render cache for media hosts - command-line tool
${mc_about}

mccache plays a host against a cache folder: it simulates a workload, reports
what a folder and the shared servers hold, and purges.")

include(CPack)
