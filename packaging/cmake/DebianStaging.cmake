# Run by CPack on the staged files before it builds the Debian package; does what Debian's
# packaging helpers do to a package's files:
# - the man pages and the changelog are compressed with `gzip -9n` (maximum compression, no name
#   or time stamp inside, so the same files give the same bytes);
# - the executables, already stripped of their symbols (CPACK_STRIP_FILES), also lose the
#   .comment and .note sections, which only name the compiler.
file(GLOB_RECURSE staged "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*")

set(docs ${staged})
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

set(programs ${staged})
list(FILTER programs INCLUDE REGEX "/bin/[^/]+$")
foreach(program IN LISTS programs)
  execute_process(COMMAND "${CPACK_PRAVELLIX_STRIP}" --remove-section=.comment --remove-section=.note
                          "${program}" RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "strip failed on ${program}")
  endif()
endforeach()
