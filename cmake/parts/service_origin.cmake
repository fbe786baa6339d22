# The hosted web app's origin and the maker's environment domains. Reserved test names
# (RFC 2606 ".test") until a release build sets the real ones.
set(OVRA_URL "https://ovra.kavrin.test" CACHE STRING "Service origin of the hosted web app")
set(OVRA_PRODUCTION_DOMAIN "kavrin.test" CACHE STRING "")
set(OVRA_DEVELOPMENT_DOMAIN "kavrin-dev.test" CACHE STRING "")
set(OVRA_STAGING_DOMAIN "kavrin-staging.test" CACHE STRING "")
set(OVRA_MAKER_DOMAIN "kavrin.test" CACHE STRING "The maker's main web site, trusted for external links")
set_source_files_properties(${CMAKE_SOURCE_DIR}/src/core/service_origin.cpp PROPERTIES COMPILE_DEFINITIONS
  "OVRA_URL=\"${OVRA_URL}\";OVRA_PRODUCTION_DOMAIN=\"${OVRA_PRODUCTION_DOMAIN}\";OVRA_DEVELOPMENT_DOMAIN=\"${OVRA_DEVELOPMENT_DOMAIN}\";OVRA_STAGING_DOMAIN=\"${OVRA_STAGING_DOMAIN}\";OVRA_MAKER_DOMAIN=\"${OVRA_MAKER_DOMAIN}\"")
