# The asset table: webview/ bundled with esbuild, Brotli-compressed into one generated C++
# source with the scripts' CSP hashes. The step reruns only when a page source, the generator
# or the pinned esbuild changes; unchanged outputs keep their timestamps.
find_program(OVRA_NODE node REQUIRED)
set(OVRA_WEBVIEW_DIR ${CMAKE_SOURCE_DIR}/webview)
set(OVRA_ASSETS_CPP ${CMAKE_BINARY_DIR}/generated/config/asset_data.cpp)
file(GLOB_RECURSE OVRA_WEBVIEW_SOURCES CONFIGURE_DEPENDS
  ${OVRA_WEBVIEW_DIR}/pages/* ${OVRA_WEBVIEW_DIR}/bridges/* ${OVRA_WEBVIEW_DIR}/shared/*
  ${OVRA_WEBVIEW_DIR}/styles/* ${OVRA_WEBVIEW_DIR}/images/*)
# The untracked OAuth client registrations (see webview/tools/bundle-options.mjs) rebuild the
# pages when they change.
if(DEFINED ENV{OVRA_OAUTH_CLIENTS_FILE})
  set(OVRA_OAUTH_CLIENTS_FILE $ENV{OVRA_OAUTH_CLIENTS_FILE})
else()
  set(OVRA_OAUTH_CLIENTS_FILE ${OVRA_WEBVIEW_DIR}/oauth-clients.local.json)
endif()
set(OVRA_WEBVIEW_BUILD_CONFIG)
if(EXISTS ${OVRA_OAUTH_CLIENTS_FILE})
  list(APPEND OVRA_WEBVIEW_BUILD_CONFIG ${OVRA_OAUTH_CLIENTS_FILE})
endif()
add_custom_command(
  OUTPUT ${OVRA_ASSETS_CPP}
  COMMAND ${CMAKE_COMMAND} -E env OVRA_MAKER_DOMAIN=${OVRA_MAKER_DOMAIN}
          ${OVRA_NODE} ${OVRA_WEBVIEW_DIR}/tools/build-assets.mjs ${OVRA_WEBVIEW_DIR}
          ${CMAKE_BINARY_DIR}/webview-dist ${OVRA_ASSETS_CPP}
  DEPENDS ${OVRA_WEBVIEW_SOURCES} ${OVRA_WEBVIEW_DIR}/tools/build-assets.mjs ${OVRA_WEBVIEW_DIR}/tools/bundle-options.mjs
          ${OVRA_WEBVIEW_DIR}/package-lock.json ${OVRA_WEBVIEW_BUILD_CONFIG}
  COMMENT "Bundling and compressing the local pages"
  VERBATIM)
target_sources(ovra_lib PRIVATE ${OVRA_ASSETS_CPP})
