# The system-wide quick-ask shortcut grabs its key through keybinder (X11).
pkg_check_modules(KEYBINDER REQUIRED IMPORTED_TARGET keybinder-3.0)
if(TARGET ovra_gtk)
  target_link_libraries(ovra_gtk PUBLIC PkgConfig::KEYBINDER)
endif()
pkg_check_modules(X11 REQUIRED IMPORTED_TARGET x11)
if(TARGET ovra_gtk)
  target_link_libraries(ovra_gtk PUBLIC PkgConfig::X11)
endif()
