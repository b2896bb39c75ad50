# Run by cpack before it makes the packages (CPACK_PRE_BUILD_SCRIPTS): the manual pages
# that an install rule put down uncompressed are compressed, as Debian ships them.
file(GLOB_RECURSE mc_manuals LIST_DIRECTORIES false
     "${CPACK_TEMPORARY_DIRECTORY}/*/share/man/*")
foreach(page IN LISTS mc_manuals)
  if(page MATCHES "/man[1-9]/[^/]+\\.[1-9]$" AND NOT IS_SYMLINK "${page}")
    execute_process(COMMAND gzip -9nf "${page}" COMMAND_ERROR_IS_FATAL ANY)
  endif()
endforeach()
