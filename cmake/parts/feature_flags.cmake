# The experimental connector presets are one data file shared with the page scripts; the
# native side compiles its text in, so both always read the same list.
set(OVRA_PRESETS_JSON ${CMAKE_SOURCE_DIR}/webview/shared/experimental-connector-presets.json)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${OVRA_PRESETS_JSON})
file(READ ${OVRA_PRESETS_JSON} OVRA_PRESETS_TEXT)
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/generated/feature_flags/experimental_connector_presets.inc
     CONTENT "R\"ovra_presets(@OVRA_PRESETS_TEXT@)ovra_presets\"\n" @ONLY)
