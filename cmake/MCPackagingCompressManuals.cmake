# Run by cpack before it makes the packages (CPACK_PRE_BUILD_SCRIPTS): the manual pages
# that an install rule put down uncompressed are compressed, as Debian ships them.
file(GLOB_RECURSE mc_staged LIST_DIRECTORIES false "${CPACK_TEMPORARY_DIRECTORY}/*")
foreach(file IN LISTS mc_staged)
  if(file MATCHES "/share/man/(.+/)?man[1-9]/[^/]+\\.[1-9]$" AND NOT IS_SYMLINK "${file}")
    # -n: no name or time stamp in the archive, so the file is the same on every build.
    execute_process(COMMAND gzip -9nf "${file}" COMMAND_ERROR_IS_FATAL ANY)
  endif()
endforeach()
