# Release settings of the application context. The defaults are reserved test values: the
# update host is under the ".test" domain, and the update key is a placeholder (an all-zero
# Ed25519 key, which verifies no signature) that a release build replaces with the public half
# of its signing key: -DOVRA_UPDATER_PUBKEY=<Base64 of the minisign .pub file>.
set(OVRA_UPDATER_ENDPOINT "https://downloads.kavrin.test/desktop/linux/latest.json"
    CACHE STRING "Release manifest address of the updater")
# Build folders configured before the address named its platform carry the old template.
if(OVRA_UPDATER_ENDPOINT STREQUAL "https://downloads.kavrin.test/desktop/{{target}}/latest.json")
  set(OVRA_UPDATER_ENDPOINT "https://downloads.kavrin.test/desktop/linux/latest.json"
      CACHE STRING "Release manifest address of the updater" FORCE)
endif()
set(OVRA_UPDATER_PUBKEY
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgMDAwMDAwMDAwMDAwMDAwMApSV1FBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQQo="
    CACHE STRING "Base64 of the minisign public-key file that update signatures are checked against")
set_source_files_properties(${CMAKE_SOURCE_DIR}/src/config/app_context.cpp PROPERTIES COMPILE_DEFINITIONS
  "OVRA_UPDATER_ENDPOINT=\"${OVRA_UPDATER_ENDPOINT}\";OVRA_UPDATER_PUBKEY=\"${OVRA_UPDATER_PUBKEY}\"")
