# The embedded asset set, generated at build time from the page build's output.
#
# The pages build into dist/ at the top of the source tree; until that folder exists the
# minimal page in cmake/fallback-pages/ stands in. The default window icon comes from
# icons/32x32.rgba when it exists (the tool draws a placeholder otherwise). Any change to
# those files regenerates the source.

add_executable(asset_pack ${CMAKE_SOURCE_DIR}/tools/asset_pack.cpp)
target_link_libraries(asset_pack PRIVATE PkgConfig::SODIUM PkgConfig::BROTLI)

# Globbed with CONFIGURE_DEPENDS so that a page build appearing or changing is seen.
file(GLOB_RECURSE NIMBREL_DIST_FILES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/dist/*)
if(NIMBREL_DIST_FILES)
  set(NIMBREL_PAGES_DIR ${CMAKE_SOURCE_DIR}/dist)
  set(NIMBREL_PAGE_FILES ${NIMBREL_DIST_FILES})
else()
  set(NIMBREL_PAGES_DIR ${CMAKE_SOURCE_DIR}/cmake/fallback-pages)
  file(GLOB_RECURSE NIMBREL_PAGE_FILES CONFIGURE_DEPENDS ${NIMBREL_PAGES_DIR}/*)
endif()
file(GLOB NIMBREL_ICON_FILE CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/icons/32x32.rgba)
if(NIMBREL_ICON_FILE)
  set(NIMBREL_ICON_ARG ${NIMBREL_ICON_FILE})
else()
  set(NIMBREL_ICON_ARG -)
endif()
message(STATUS "Embedded pages from ${NIMBREL_PAGES_DIR}")

set(NIMBREL_ASSETS_CPP ${CMAKE_BINARY_DIR}/generated/embedded_assets.cpp)
add_custom_command(
  OUTPUT ${NIMBREL_ASSETS_CPP}
  COMMAND asset_pack ${NIMBREL_PAGES_DIR} ${NIMBREL_ICON_ARG} ${NIMBREL_ASSETS_CPP}
  DEPENDS asset_pack ${NIMBREL_PAGE_FILES} ${NIMBREL_ICON_FILE}
  COMMENT "Packing the page assets"
  VERBATIM)

add_library(nimbrel_assets STATIC ${NIMBREL_ASSETS_CPP})
target_include_directories(nimbrel_assets PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR})
