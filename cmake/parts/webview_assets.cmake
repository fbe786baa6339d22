# The asset table: webview/ bundled with esbuild, Brotli-compressed into one generated C++
# source with the scripts' CSP hashes. The step reruns only when a page source, the generator
# or the pinned esbuild changes; unchanged outputs keep their timestamps.
find_program(OVRA_NODE node REQUIRED)
set(OVRA_WEBVIEW_DIR ${CMAKE_SOURCE_DIR}/webview)
set(OVRA_ASSETS_CPP ${CMAKE_BINARY_DIR}/generated/config/asset_data.cpp)
file(GLOB_RECURSE OVRA_WEBVIEW_SOURCES CONFIGURE_DEPENDS
  ${OVRA_WEBVIEW_DIR}/pages/* ${OVRA_WEBVIEW_DIR}/bridges/* ${OVRA_WEBVIEW_DIR}/shared/*
  ${OVRA_WEBVIEW_DIR}/styles/* ${OVRA_WEBVIEW_DIR}/images/*)
add_custom_command(
  OUTPUT ${OVRA_ASSETS_CPP}
  COMMAND ${OVRA_NODE} ${OVRA_WEBVIEW_DIR}/tools/build-assets.mjs ${OVRA_WEBVIEW_DIR}
          ${CMAKE_BINARY_DIR}/webview-dist ${OVRA_ASSETS_CPP}
  DEPENDS ${OVRA_WEBVIEW_SOURCES} ${OVRA_WEBVIEW_DIR}/tools/build-assets.mjs ${OVRA_WEBVIEW_DIR}/tools/bundle-options.mjs
          ${OVRA_WEBVIEW_DIR}/package-lock.json
  COMMENT "Bundling and compressing the local pages"
  VERBATIM)
target_sources(ovra_lib PRIVATE ${OVRA_ASSETS_CPP})
