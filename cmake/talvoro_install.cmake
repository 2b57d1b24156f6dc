# `cmake --install` into any prefix with the usual desktop layout, and the Debian package
# made from it by `cpack -G DEB`.
include(GNUInstallDirs)

install(TARGETS talvoro RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/assets/talvoro.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${PROJECT_SOURCE_DIR}/assets/talvoro.metainfo.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
install(FILES ${TALVORO_ICON_SVG}
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
foreach(size IN LISTS TALVORO_ICON_SIZES)
  install(FILES ${TALVORO_ICON_DIR}/talvoro_${size}.png
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps
          RENAME talvoro.png)
endforeach()

set(CPACK_PACKAGE_NAME talvoro)
set(CPACK_PACKAGE_VENDOR Talvoro)
set(CPACK_PACKAGE_CONTACT "Talvoro <support@talvoro.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Desktop BitTorrent client")
set(CPACK_PACKAGE_DESCRIPTION "Adds .torrent files and magnet links, finds data already on disk\n\
and seeds it, keeps a download queue, remembers its torrents between starts\n\
and runs in the system tray.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# What the library scan can't see: Qt's display plugins are loaded at run time, and files
# and addresses are handed to the desktop through xdg-open.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-qpa-plugins")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "xdg-utils")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://talvoro.example/")
include(CPack)
