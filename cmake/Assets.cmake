# The page's embedded asset table: which files go in, under which names, and how they are packed.
# Included by src/assets/CMakeLists.txt. The same file also runs with `cmake -P` at build time
# for the few files that are made rather than copied (OT_ASSETS_ACTION picks which).

if(CMAKE_SCRIPT_MODE_FILE AND DEFINED OT_ASSETS_ACTION)
  if(OT_ASSETS_ACTION STREQUAL "sha256sums")
    # Same layout as sha256sum(1), so `sha256sum -c` works in the folder the fonts sit in.
    string(REPLACE "|" ";" files "${FILES}")
    set(by_name "")
    foreach(file IN LISTS files)
      file(SHA256 "${file}" hash)
      get_filename_component(name "${file}" NAME)
      list(APPEND by_name "${name}|${hash}")
    endforeach()
    # Byte order of the names, as `LC_ALL=C sort -k2` gives.
    list(SORT by_name COMPARE STRING)
    set(text "")
    foreach(entry IN LISTS by_name)
      string(REPLACE "|" ";" parts "${entry}")
      list(GET parts 0 name)
      list(GET parts 1 hash)
      string(APPEND text "${hash}  ${name}\n")
    endforeach()
    file(WRITE "${OUTPUT}" "${text}")
  elseif(OT_ASSETS_ACTION STREQUAL "project_license")
    # For an add-on published without a licence file: state what its package.json declares and
    # give the licence of the project it is part of.
    file(READ "${PACKAGE_JSON}" package)
    string(JSON name GET "${package}" name)
    string(JSON version GET "${package}" version)
    string(JSON license ERROR_VARIABLE no_license GET "${package}" license)
    if(no_license)
      set(license "not stated")
    endif()
    file(READ "${PROJECT_LICENSE}" project_text)
    file(WRITE "${OUTPUT}"
      "${name} ${version} ships no licence file of its own. Its package.json declares the licence\n"
      "\"${license}\", and it is published from the xterm.js project, whose licence text follows.\n"
      "\n"
      "${project_text}")
  else()
    message(FATAL_ERROR "Assets.cmake: unknown action \"${OT_ASSETS_ACTION}\"")
  endif()
  return()
endif()

set(_OT_ASSETS_SCRIPT "${CMAKE_CURRENT_LIST_FILE}")

# Vendored files as "<name under the page's vendor/>|<path under ui/node_modules>".
set(_OT_VENDOR_FILES
  "xterm/xterm.js|@xterm/xterm/lib/xterm.js"
  "xterm/xterm.css|@xterm/xterm/css/xterm.css"
  "fonts/JetBrainsMono-Regular.woff2|@fontsource/jetbrains-mono/files/jetbrains-mono-latin-400-normal.woff2"
  "fonts/JetBrainsMono-Italic.woff2|@fontsource/jetbrains-mono/files/jetbrains-mono-latin-400-italic.woff2"
  "fonts/JetBrainsMono-Medium.woff2|@fontsource/jetbrains-mono/files/jetbrains-mono-latin-500-normal.woff2"
  "fonts/JetBrainsMono-SemiBold.woff2|@fontsource/jetbrains-mono/files/jetbrains-mono-latin-600-normal.woff2"
  "fonts/JetBrainsMono-Bold.woff2|@fontsource/jetbrains-mono/files/jetbrains-mono-latin-700-normal.woff2"
  "fonts/JetBrainsMono-BoldItalic.woff2|@fontsource/jetbrains-mono/files/jetbrains-mono-latin-700-italic.woff2"
  "fonts/JetBrainsMono-ExtraBold.woff2|@fontsource/jetbrains-mono/files/jetbrains-mono-latin-800-normal.woff2"
  "licenses/jetbrains-mono.OFL.txt|@fontsource/jetbrains-mono/LICENSE"
  "licenses/inter.OFL.txt|@fontsource/inter/LICENSE"
  "licenses/chakra-petch.OFL.txt|@fontsource/chakra-petch/LICENSE"
  "licenses/xterm.LICENSE|@xterm/xterm/LICENSE")
foreach(weight 400 500 600)
  list(APPEND _OT_VENDOR_FILES
    "fonts/inter-latin-${weight}-normal.woff2|@fontsource/inter/files/inter-latin-${weight}-normal.woff2")
endforeach()
foreach(weight 500 600 700)
  list(APPEND _OT_VENDOR_FILES
    "fonts/chakra-petch-latin-${weight}-normal.woff2|@fontsource/chakra-petch/files/chakra-petch-latin-${weight}-normal.woff2")
endforeach()
# The plain-script builds (they set globals); the .mjs builds need a module loader.
set(_OT_XTERM_ADDONS fit webgl web-links unicode11 search serialize)
foreach(addon IN LISTS _OT_XTERM_ADDONS)
  list(APPEND _OT_VENDOR_FILES
    "xterm/addon-${addon}.js|@xterm/addon-${addon}/lib/addon-${addon}.js")
endforeach()

# Every file under UI_DIR that the page serves as it is, as paths relative to it: everything but
# node_modules/, the npm files, dotfiles and the module source under src/, which is served only
# as its bundles. Sets <out_var> in the caller.
function(_ot_page_files ui_dir out_var)
  file(GLOB top LIST_DIRECTORIES true CONFIGURE_DEPENDS RELATIVE "${ui_dir}" "${ui_dir}/*")
  set(files "")
  foreach(entry IN LISTS top)
    if(entry MATCHES "^\\." OR entry STREQUAL "node_modules" OR entry STREQUAL "package.json"
       OR entry STREQUAL "package-lock.json" OR entry STREQUAL "src")
      continue()
    endif()
    if(IS_DIRECTORY "${ui_dir}/${entry}")
      # One glob per folder, so node_modules' thousands of files are never walked on rebuilds.
      file(GLOB_RECURSE nested LIST_DIRECTORIES false CONFIGURE_DEPENDS RELATIVE "${ui_dir}"
        "${ui_dir}/${entry}/*")
      foreach(file IN LISTS nested)
        if(NOT file MATCHES "(^|/)\\.")
          list(APPEND files "${file}")
        endif()
      endforeach()
    else()
      list(APPEND files "${entry}")
    endif()
  endforeach()
  set(${out_var} "${files}" PARENT_SCOPE)
endfunction()

# The page's own script files built from ES modules: each ui/src/<name>.js is the entry of one
# bundle served as /<name>.js (one plain script, as index.html loads it), and the modules it
# imports sit in folders under ui/src/. Adds the esbuild rules; sets <out_var> to the bundles
# and <manifest_var> to their manifest lines.
function(_ot_page_bundles ui_dir page_dir served out_var manifest_var)
  set(esbuild "${ui_dir}/node_modules/.bin/esbuild")
  set(esbuild_package "${ui_dir}/node_modules/esbuild/package.json")
  if(NOT EXISTS "${esbuild}" OR NOT EXISTS "${esbuild_package}")
    message(FATAL_ERROR
      "${esbuild} is missing (it builds the page's scripts from ui/src/).\n"
      "ui/node_modules does not match ui/package-lock.json: run ./scripts/deps, then configure again.")
  endif()
  file(GLOB entries CONFIGURE_DEPENDS RELATIVE "${ui_dir}/src" "${ui_dir}/src/*.js")
  # Any module may be part of any bundle, so an edit under src/ rebuilds them all; esbuild takes
  # milliseconds for the lot.
  file(GLOB_RECURSE modules CONFIGURE_DEPENDS "${ui_dir}/src/*.js")
  set(bundles "")
  set(manifest "")
  foreach(entry IN LISTS entries)
    if(entry IN_LIST served)
      message(FATAL_ERROR "ui/${entry} and ui/src/${entry} would both be served as /${entry}: keep one.")
    endif()
    set(bundle "${page_dir}/${entry}")
    # The map stays in the build tree for reading stack traces; the page never asks for it.
    # ES modules are strict code, and the banner keeps the bundle so.
    add_custom_command(OUTPUT "${bundle}" "${bundle}.map"
      COMMAND "${esbuild}" "${ui_dir}/src/${entry}" --bundle --format=iife --platform=browser
        --sourcemap=external "--banner:js=\"use strict\";" --log-level=warning
        "--outfile=${bundle}"
      DEPENDS ${modules} "${esbuild_package}" "${ui_dir}/package.json"
      WORKING_DIRECTORY "${ui_dir}"
      COMMENT "Bundling ui/src/${entry} into page/${entry}"
      VERBATIM)
    list(APPEND bundles "${bundle}")
    string(APPEND manifest "/${entry}\t${bundle}\n")
  endforeach()
  set(${out_var} "${bundles}" PARENT_SCOPE)
  set(${manifest_var} "${manifest}" PARENT_SCOPE)
endfunction()

# ot_page_assets(UI_DIR <ui> PAGE_DIR <build copy> MANIFEST <file> BLOB <file> SOURCE <file.cpp>
#                [THIRD_PARTY_LIST <file>])
# Copies the vendored files into PAGE_DIR under the page's names, bundles the page's module
# source there, makes the checksum list, writes the manifest (page files from UI_DIR, vendored
# files and bundles from PAGE_DIR), adds the ot_page target that makes PAGE_DIR whole and the
# rule that runs asset_pack to produce BLOB and SOURCE. THIRD_PARTY_LIST, when given, gets the
# third-party files copied in, one path relative to the source tree a line: what the package's
# copyright file has to account for.
function(ot_page_assets)
  cmake_parse_arguments(PARSE_ARGV 0 arg "" "UI_DIR;PAGE_DIR;MANIFEST;BLOB;SOURCE;THIRD_PARTY_LIST"
    "")
  set(modules "${arg_UI_DIR}/node_modules")
  if(NOT IS_DIRECTORY "${modules}")
    message(FATAL_ERROR
      "${modules} is missing: the page's third-party files (xterm.js, fonts) and esbuild, which\n"
      "builds the page's scripts, come from npm.\n"
      "Run ./scripts/deps (it runs `npm ci` in ui/), then configure again.")
  endif()
  # A fresh `npm ci` rewrites node_modules/.package-lock.json; configure again then, so the
  # checks below see the new packages.
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${arg_UI_DIR}/package-lock.json")
  if(EXISTS "${modules}/.package-lock.json")
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${modules}/.package-lock.json")
  endif()

  set(vendored "")      # build-tree copies
  set(manifest "")
  set(font_copies "")
  set(third_party "")

  foreach(pair IN LISTS _OT_VENDOR_FILES)
    string(REPLACE "|" ";" pair "${pair}")
    list(GET pair 0 name)
    list(GET pair 1 from)
    if(NOT EXISTS "${modules}/${from}")
      message(FATAL_ERROR
        "${modules}/${from} is missing (needed for /vendor/${name}).\n"
        "ui/node_modules does not match ui/package-lock.json: run ./scripts/deps, then configure again.")
    endif()
    set(copy "${arg_PAGE_DIR}/vendor/${name}")
    add_custom_command(OUTPUT "${copy}"
      COMMAND "${CMAKE_COMMAND}" -E copy "${modules}/${from}" "${copy}"
      DEPENDS "${modules}/${from}"
      COMMENT "Copying ui/node_modules/${from} to page/vendor/${name}"
      VERBATIM)
    list(APPEND vendored "${copy}")
    string(APPEND manifest "/vendor/${name}\t${copy}\n")
    file(RELATIVE_PATH from_source "${CMAKE_SOURCE_DIR}" "${modules}/${from}")
    string(APPEND third_party "${from_source}\n")
    if(name MATCHES "^fonts/.*\\.woff2$")
      list(APPEND font_copies "${copy}")
    endif()
  endforeach()

  # Add-ons published without a licence file get one made from the xterm.js licence.
  foreach(addon IN LISTS _OT_XTERM_ADDONS)
    set(package "${modules}/@xterm/addon-${addon}")
    set(copy "${arg_PAGE_DIR}/vendor/licenses/xterm-addon-${addon}.LICENSE")
    if(EXISTS "${package}/LICENSE")
      add_custom_command(OUTPUT "${copy}"
        COMMAND "${CMAKE_COMMAND}" -E copy "${package}/LICENSE" "${copy}"
        DEPENDS "${package}/LICENSE"
        COMMENT "Copying the licence of @xterm/addon-${addon}"
        VERBATIM)
      file(RELATIVE_PATH from_source "${CMAKE_SOURCE_DIR}" "${package}/LICENSE")
      string(APPEND third_party "${from_source}\n")
    else()
      add_custom_command(OUTPUT "${copy}"
        COMMAND "${CMAKE_COMMAND}" -DOT_ASSETS_ACTION=project_license
          "-DPACKAGE_JSON=${package}/package.json"
          "-DPROJECT_LICENSE=${modules}/@xterm/xterm/LICENSE" "-DOUTPUT=${copy}"
          -P "${_OT_ASSETS_SCRIPT}"
        DEPENDS "${package}/package.json" "${modules}/@xterm/xterm/LICENSE" "${_OT_ASSETS_SCRIPT}"
        COMMENT "Writing the licence note of @xterm/addon-${addon}"
        VERBATIM)
    endif()
    list(APPEND vendored "${copy}")
    string(APPEND manifest "/vendor/licenses/xterm-addon-${addon}.LICENSE\t${copy}\n")
  endforeach()

  set(sums "${arg_PAGE_DIR}/vendor/fonts/SHA256SUMS")
  list(JOIN font_copies "|" font_list)
  add_custom_command(OUTPUT "${sums}"
    COMMAND "${CMAKE_COMMAND}" -DOT_ASSETS_ACTION=sha256sums "-DFILES=${font_list}"
      "-DOUTPUT=${sums}" -P "${_OT_ASSETS_SCRIPT}"
    DEPENDS ${font_copies} "${_OT_ASSETS_SCRIPT}"
    COMMENT "Writing page/vendor/fonts/SHA256SUMS"
    VERBATIM)
  list(APPEND vendored "${sums}")
  string(APPEND manifest "/vendor/fonts/SHA256SUMS\t${sums}\n")

  _ot_page_files("${arg_UI_DIR}" page_files)
  set(page_sources "")
  foreach(file IN LISTS page_files)
    list(APPEND page_sources "${arg_UI_DIR}/${file}")
    string(APPEND manifest "/${file}\t${arg_UI_DIR}/${file}\n")
  endforeach()

  _ot_page_bundles("${arg_UI_DIR}" "${arg_PAGE_DIR}" "${page_files}" bundles bundle_manifest)
  string(APPEND manifest "${bundle_manifest}")

  # Rewritten only when its text changes, so a plain reconfigure does not repack the page.
  file(WRITE "${arg_MANIFEST}.new" "${manifest}")
  configure_file("${arg_MANIFEST}.new" "${arg_MANIFEST}" COPYONLY)
  if(arg_THIRD_PARTY_LIST)
    file(WRITE "${arg_THIRD_PARTY_LIST}" "${third_party}")
  endif()

  add_custom_command(OUTPUT "${arg_BLOB}" "${arg_SOURCE}"
    COMMAND asset_pack "${arg_MANIFEST}" "${arg_BLOB}" "${arg_SOURCE}"
    DEPENDS asset_pack "${arg_MANIFEST}" ${vendored} ${bundles} ${page_sources}
    COMMENT "Packing the page's files into the asset table"
    VERBATIM)
  # Everything the page needs in the build tree, without packing it: what the page tests load.
  add_custom_target(ot_page DEPENDS ${vendored} ${bundles})

  # The blob enters the object through .incbin, which the compiler's own dependency scan
  # cannot see.
  set_source_files_properties("${arg_SOURCE}" PROPERTIES GENERATED TRUE
    OBJECT_DEPENDS "${arg_BLOB}")
endfunction()
