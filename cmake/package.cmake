# The installer as a Debian package: `cpack -G DEB` in a build tree (scripts/package runs it
# on the release build). The installer and the release tool are installed; the sample
# launcher and the demo release are development tools.
include(GNUInstallDirs)
# Installing (and so packaging) needs only what is installed, not the tests and the demo.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

set(PACKAGING_DIR ${CMAKE_SOURCE_DIR}/packaging)
set(PACKAGE_GEN ${CMAKE_BINARY_DIR}/packaging)
set(VELMAR_DESKTOP_ID ${VELMAR_APP_ID})

configure_file(${PACKAGING_DIR}/${VELMAR_DESKTOP_ID}.metainfo.xml.in
               ${PACKAGE_GEN}/${VELMAR_DESKTOP_ID}.metainfo.xml @ONLY)
configure_file(${PACKAGING_DIR}/changelog ${PACKAGE_GEN}/changelog @ONLY)
configure_file(${PACKAGING_DIR}/velmar-installer.1 ${PACKAGE_GEN}/velmar-installer.1 @ONLY)
configure_file(${PACKAGING_DIR}/velmar-release.1 ${PACKAGE_GEN}/velmar-release.1 @ONLY)
# The removal script that reminds of a Studio installation the package's removal leaves.
configure_file(${PACKAGING_DIR}/prerm ${PACKAGE_GEN}/prerm COPYONLY
               FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                WORLD_READ WORLD_EXECUTE)

# Debian wants the changelog and manual page compressed with gzip -9n (no name, no time),
# so that the same sources give the same package.
find_program(GZIP gzip REQUIRED)
foreach(doc changelog velmar-installer.1 velmar-release.1)
  add_custom_command(
    OUTPUT ${PACKAGE_GEN}/${doc}.gz
    COMMAND ${GZIP} -9nf -k ${PACKAGE_GEN}/${doc}
    DEPENDS ${PACKAGE_GEN}/${doc}
    VERBATIM)
  list(APPEND PACKAGE_DOCS ${PACKAGE_GEN}/${doc}.gz)
endforeach()
add_custom_target(package-docs ALL DEPENDS ${PACKAGE_DOCS})

install(TARGETS velmar-installer velmar-release RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PACKAGING_DIR}/${VELMAR_DESKTOP_ID}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${PACKAGE_GEN}/${VELMAR_DESKTOP_ID}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
set(HICOLOR ${CMAKE_INSTALL_DATADIR}/icons/hicolor)
install(FILES ${CMAKE_SOURCE_DIR}/resources/icons/32x32.png DESTINATION ${HICOLOR}/32x32/apps
        RENAME ${VELMAR_DESKTOP_ID}.png)
install(FILES ${CMAKE_SOURCE_DIR}/resources/icons/128x128.png DESTINATION ${HICOLOR}/128x128/apps
        RENAME ${VELMAR_DESKTOP_ID}.png)
install(FILES ${CMAKE_SOURCE_DIR}/resources/icons/128x128@2x.png DESTINATION ${HICOLOR}/256x256/apps
        RENAME ${VELMAR_DESKTOP_ID}.png)
install(FILES ${CMAKE_SOURCE_DIR}/resources/icon.svg DESTINATION ${HICOLOR}/scalable/apps
        RENAME ${VELMAR_DESKTOP_ID}.svg)
install(FILES ${PACKAGING_DIR}/copyright ${PACKAGE_GEN}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/velmar-installer)
install(FILES ${PACKAGE_GEN}/velmar-installer.1.gz ${PACKAGE_GEN}/velmar-release.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME velmar-installer)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR Velmar)
set(CPACK_PACKAGE_CONTACT "Velmar <packages@velmar.studio>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE https://velmar.studio/)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Velmar <packages@velmar.studio>")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PACKAGE_GEN}/prerm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
# Depends from the binary's libraries, as dpkg-shlibdeps reads them.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "installer and updater of Velmar Studio")
# CPack puts the summary first and indents these lines itself; an empty line is a paragraph break.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Velmar Studio is a locally run product for agentic workflows. This installer
fetches its newest release, verifies it, installs or updates it in the user's
home folder, sets up the agent tools and the AI provider key, and starts it.

It runs as a small window, or in a terminal with --headless on machines
without a display.

It also holds velmar-release, which makes the files a release is published
as: archives, file index and pack, and the signed manifest installers read.")
include(CPack)
