# What a user installs: the two programs, their man pages, the systemd user units for running
# tunnels in the background, bash completion and the package's documents; and the Debian package
# made from all of it by CPack (`cpack --preset release` or `cmake --workflow --preset package`).
include(GNUInstallDirs)

set(PRAVELLIX_PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging)
set(PRAVELLIX_PACKAGE_MAINTAINER "Pravellix developers <developers@pravellix.com>"
  CACHE STRING "Maintainer named in the Debian package and its changelog")
# Where systemd looks for user units, below the prefix (/usr/lib/systemd/user for the package).
set(PRAVELLIX_SYSTEMD_USER_UNIT_DIR "lib/systemd/user"
  CACHE STRING "Directory of systemd user units, relative to the installation prefix")
set(PRAVELLIX_BASH_COMPLETION_DIR "${CMAKE_INSTALL_DATADIR}/bash-completion/completions"
  CACHE STRING "Directory of bash completion files, relative to the installation prefix")

# Directories made by the installation are world-readable whatever the umask of the one installing.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# Man pages, written in scdoc. The sources are configured first so that the pages state the
# version and the compiled-in defaults of this very build.
find_program(PRAVELLIX_SCDOC scdoc)
set(man_pages pravellix.1 pravellix-server.1)
set(man_outputs "")
if(PRAVELLIX_SCDOC)
  foreach(page IN LISTS man_pages)
    set(source ${PROJECT_BINARY_DIR}/man/${page}.scd)
    set(output ${PROJECT_BINARY_DIR}/man/${page})
    configure_file(${PRAVELLIX_PACKAGING_DIR}/man/${page}.scd.in ${source} @ONLY)
    add_custom_command(OUTPUT ${output}
      # scdoc turns hyphenation off before .TH, which turns it on again; once more after .TH
      # keeps host names, options and paths whole at line ends.
      COMMAND sh -c "\"$0\" < \"$1\" > \"$2.scdoc\" && sed '/^\\.TH /a .nh' \"$2.scdoc\" > \"$2\""
              ${PRAVELLIX_SCDOC} ${source} ${output}
      DEPENDS ${source} ${PRAVELLIX_PACKAGING_DIR}/man/${page}.scd.in
      COMMENT "Writing the man page ${page}"
      VERBATIM)
    list(APPEND man_outputs ${output})
  endforeach()
  add_custom_target(pravellix-man ALL DEPENDS ${man_outputs})
  install(FILES ${man_outputs} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
else()
  message(WARNING "scdoc not found (scripts/install-deps.sh installs it): "
                  "the man pages are neither built nor installed")
endif()

install(TARGETS pravellix pravellix-server RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The units name the installed executable by its absolute path, which is known only when the
# installation runs (`cmake --install --prefix`, or /usr when CPack stages the package), so they are
# written then. file(INSTALL) adds DESTDIR and records the files in the install manifest.
# pravellix-tunnel@.service keeps one project's tunnel running, pravellix-up.service every tunnel
# of the user's config file.
foreach(unit IN ITEMS pravellix-tunnel@.service pravellix-up.service)
  configure_file(${PRAVELLIX_PACKAGING_DIR}/systemd/${unit}.in
    ${PROJECT_BINARY_DIR}/systemd/${unit}.in COPYONLY)
  install(CODE "
    set(PRAVELLIX_INSTALLED_BINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
    configure_file(\"${PROJECT_BINARY_DIR}/systemd/${unit}.in\"
      \"${PROJECT_BINARY_DIR}/systemd/installed/${unit}\" @ONLY)
    file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${PRAVELLIX_SYSTEMD_USER_UNIT_DIR}\"
      TYPE FILE FILES \"${PROJECT_BINARY_DIR}/systemd/installed/${unit}\")
  ")
endforeach()

install(FILES ${PRAVELLIX_PACKAGING_DIR}/completion/pravellix
              ${PRAVELLIX_PACKAGING_DIR}/completion/pravellix-server
        DESTINATION ${PRAVELLIX_BASH_COMPLETION_DIR})

configure_file(${PRAVELLIX_PACKAGING_DIR}/debian/changelog.in ${PROJECT_BINARY_DIR}/doc/changelog @ONLY)
install(FILES ${PROJECT_SOURCE_DIR}/README.md
              ${PRAVELLIX_PACKAGING_DIR}/debian/copyright
              ${PROJECT_BINARY_DIR}/doc/changelog
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The Debian package.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME pravellix)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${PRAVELLIX_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "command-line client of the Pravellix tunnel service")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${PRAVELLIX_PACKAGE_MAINTAINER})
# The run-time dependencies come from the libraries the executables link (dpkg-shlibdeps).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
file(READ ${PRAVELLIX_PACKAGING_DIR}/debian/description CPACK_DEBIAN_PACKAGE_DESCRIPTION)
string(STRIP "${CPACK_DEBIAN_PACKAGE_DESCRIPTION}" CPACK_DEBIAN_PACKAGE_DESCRIPTION)
# Debian compresses man pages and the changelog in a package and strips its executables further
# than CMake does (what dh_compress and dh_strip do); a plain `cmake --install` leaves them alone.
set(CPACK_PRE_BUILD_SCRIPTS ${PRAVELLIX_PACKAGING_DIR}/cmake/DebianStaging.cmake)
set(CPACK_PRAVELLIX_STRIP ${CMAKE_STRIP})
include(CPack)
