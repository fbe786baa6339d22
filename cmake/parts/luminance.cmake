# The Luminance operations table is one JSON document, compiled in as it is shipped
# (regenerate it with scripts/generate-luminance-operations.py).
set(OVRA_LUMINANCE_OPERATIONS ${CMAKE_SOURCE_DIR}/src/tools/connectors/luminance/operations.json)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${OVRA_LUMINANCE_OPERATIONS})
file(READ ${OVRA_LUMINANCE_OPERATIONS} OVRA_LUMINANCE_OPERATIONS_TEXT)
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/generated/luminance/operations.inc
     CONTENT "R\"ovra_lum_ops(@OVRA_LUMINANCE_OPERATIONS_TEXT@)ovra_lum_ops\"\n" @ONLY)

# Every customer instance lives under this domain. A reserved test name (RFC 2606 ".test")
# until a release build sets the real one.
set(OVRA_LUMINANCE_INSTANCE_DOMAIN "luminance.test" CACHE STRING "Host name that every Luminance instance lies under")
set_source_files_properties(${CMAKE_SOURCE_DIR}/src/tools/connectors/luminance/config.cpp PROPERTIES
  COMPILE_DEFINITIONS "OVRA_LUMINANCE_INSTANCE_DOMAIN=\"${OVRA_LUMINANCE_INSTANCE_DOMAIN}\"")
