# Run by CPack on the staged files before it builds the Debian package: compresses the man pages
# and the changelog with `gzip -9n` (maximum compression, no name or time stamp inside, so the
# same files give the same bytes), as Debian's policy asks.
file(GLOB_RECURSE docs "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*")
list(FILTER docs INCLUDE REGEX "/share/man/man[1-9]/[^/]+\\.[1-9]$|/share/doc/pravellix/changelog$")
if(NOT docs)
  message(FATAL_ERROR "no man pages or changelog staged below ${CPACK_TEMPORARY_INSTALL_DIRECTORY}")
endif()
foreach(doc IN LISTS docs)
  execute_process(COMMAND gzip -9nf "${doc}" RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "gzip failed on ${doc}")
  endif()
endforeach()
