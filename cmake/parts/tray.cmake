# The tray icon: AppIndicator over StatusNotifierItem, its menu exported through dbusmenu.
pkg_check_modules(APPINDICATOR REQUIRED IMPORTED_TARGET ayatana-appindicator3-0.1)
if(TARGET ovra_gtk)
  target_link_libraries(ovra_gtk PUBLIC PkgConfig::APPINDICATOR)
endif()
