# The tray icon: AppIndicator over StatusNotifierItem, its menu exported through dbusmenu.
pkg_check_modules(APPINDICATOR REQUIRED IMPORTED_TARGET ayatana-appindicator3-0.1)
if(TARGET ovra_gtk)
  target_link_libraries(ovra_gtk PUBLIC PkgConfig::APPINDICATOR)
endif()

# The tray icon's theme folder, beside the executables as the app and install-user.sh expect it:
# icons/hicolor/ with the symbolic icon that panels recolour for their background.
file(GLOB_RECURSE OVRA_TRAY_ICON_FILES RELATIVE ${CMAKE_SOURCE_DIR}/src/tray/icons
     CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/tray/icons/*)
foreach(icon_file ${OVRA_TRAY_ICON_FILES})
  configure_file(${CMAKE_SOURCE_DIR}/src/tray/icons/${icon_file} ${CMAKE_BINARY_DIR}/icons/${icon_file} COPYONLY)
endforeach()
