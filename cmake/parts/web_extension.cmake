# The web-process extension: WebKit loads every module of the folder "web-extensions" beside
# the executable into each of its web processes. It links nothing of the app.
pkg_check_modules(WEBKIT_EXTENSION REQUIRED IMPORTED_TARGET webkit2gtk-web-extension-4.1)
add_library(ovra-web-extension MODULE src/shell/gtk/web_process/ovra_web_extension.cpp)
target_link_libraries(ovra-web-extension PRIVATE PkgConfig::WEBKIT_EXTENSION)
# Only for the names it shares with the shell (shell/page_api.hpp).
target_include_directories(ovra-web-extension PRIVATE ${CMAKE_SOURCE_DIR}/src)
set_target_properties(ovra-web-extension PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/web-extensions)
add_dependencies(ovra-desktop ovra-web-extension)
if(TARGET ovra-desktop-e2e)
  add_dependencies(ovra-desktop-e2e ovra-web-extension)
endif()
