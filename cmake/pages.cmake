# Embedded pages: compresses every file of dist/ (plus the npm vendor files) into the page
# table source. Sets KOVA_GENERATED_CONTEXT_SOURCES.
#
# The vendor files come from a locked install (npm ci) done by the build in ${CMAKE_BINARY_DIR}/npm;
# tools/pagegen turns the staged list (generated/page_table_manifest.txt, "path<TAB>file" per line)
# into generated/page_table_data.cpp.

find_program(KOVA_NPM npm REQUIRED)

set(KOVA_NPM_DIR ${CMAKE_BINARY_DIR}/npm)
set(KOVA_NPM_STAMP ${KOVA_NPM_DIR}/npm-ci.stamp)
set(KOVA_PAGE_MANIFEST ${CMAKE_BINARY_DIR}/generated/page_table_manifest.txt)
set(KOVA_PAGE_TABLE_SOURCE ${CMAKE_BINARY_DIR}/generated/page_table_data.cpp)
file(MAKE_DIRECTORY ${KOVA_NPM_DIR} ${CMAKE_BINARY_DIR}/generated)

# Table path and file inside node_modules, for each vendor file.
set(KOVA_VENDOR_PAGES
    "/vendor/xterm.js|@xterm/xterm/lib/xterm.js"
    "/vendor/xterm.css|@xterm/xterm/css/xterm.css"
    "/vendor/addon-fit.js|@xterm/addon-fit/lib/addon-fit.js"
    "/vendor/addon-web-links.js|@xterm/addon-web-links/lib/addon-web-links.js"
    "/jsQR.js|jsqr/dist/jsQR.js")

set(_kova_manifest "")
set(_kova_page_files "")

# Pages: every file below dist/, under its path relative to dist/.
file(GLOB_RECURSE _kova_dist_files LIST_DIRECTORIES false CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/dist/*)
list(SORT _kova_dist_files)
foreach(_file IN LISTS _kova_dist_files)
  file(RELATIVE_PATH _relative ${CMAKE_SOURCE_DIR}/dist ${_file})
  if(_relative MATCHES "[\t\n\r]")
    message(FATAL_ERROR "dist/${_relative}: page file names cannot hold tabs or line breaks")
  endif()
  string(APPEND _kova_manifest "/${_relative}\t${_file}\n")
  list(APPEND _kova_page_files ${_file})
endforeach()

# Vendor files: produced by the locked install below.
set(_kova_vendor_files "")
foreach(_pair IN LISTS KOVA_VENDOR_PAGES)
  string(REPLACE "|" ";" _pair "${_pair}")
  list(GET _pair 0 _path)
  list(GET _pair 1 _module_file)
  set(_file ${KOVA_NPM_DIR}/node_modules/${_module_file})
  string(APPEND _kova_manifest "${_path}\t${_file}\n")
  list(APPEND _kova_vendor_files ${_file})
endforeach()

# Rewritten only when the list changes, so an unchanged list does not regenerate the table.
set(KOVA_PAGE_MANIFEST_TEXT "${_kova_manifest}")
file(CONFIGURE OUTPUT ${KOVA_PAGE_MANIFEST} CONTENT "@KOVA_PAGE_MANIFEST_TEXT@" @ONLY)

# npm stamps the files it unpacks with an old fixed time, so the install is tracked by a stamp.
add_custom_command(
  OUTPUT ${KOVA_NPM_STAMP}
  BYPRODUCTS ${_kova_vendor_files}
  COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_SOURCE_DIR}/package.json ${CMAKE_SOURCE_DIR}/package-lock.json
          ${KOVA_NPM_DIR}
  COMMAND ${KOVA_NPM} ci --ignore-scripts --no-audit --no-fund
  COMMAND ${CMAKE_COMMAND} -E touch ${KOVA_NPM_STAMP}
  WORKING_DIRECTORY ${KOVA_NPM_DIR}
  DEPENDS ${CMAKE_SOURCE_DIR}/package.json ${CMAKE_SOURCE_DIR}/package-lock.json
  COMMENT "Installing the locked npm packages of the embedded pages"
  VERBATIM)

add_executable(pagegen ${CMAKE_SOURCE_DIR}/tools/pagegen.cpp)
target_link_libraries(pagegen PRIVATE PkgConfig::BROTLI)

add_custom_command(
  OUTPUT ${KOVA_PAGE_TABLE_SOURCE}
  COMMAND pagegen ${KOVA_PAGE_MANIFEST} ${KOVA_PAGE_TABLE_SOURCE}
  DEPENDS pagegen ${KOVA_PAGE_MANIFEST} ${_kova_page_files} ${_kova_vendor_files} ${KOVA_NPM_STAMP}
  COMMENT "Compressing the embedded pages"
  VERBATIM)
add_custom_target(kova_pages DEPENDS ${KOVA_PAGE_TABLE_SOURCE})

set(KOVA_GENERATED_CONTEXT_SOURCES ${KOVA_PAGE_TABLE_SOURCE})
# kova_context is defined later (context/); order it after the generator once it exists.
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL add_dependencies kova_context kova_pages)
