# The pages: build the front end (npm, offline once scripts/setup has installed its packages), turn
# the output into the embedded asset table with tools/embed_assets, and compile that into tulor_app.
set(TULOR_FRONTEND_DIR ${CMAKE_SOURCE_DIR}/frontend)
set(TULOR_FRONTEND_DIST "" CACHE PATH
  "Prebuilt front-end output to embed when TULOR_BUILD_FRONTEND is OFF (default: frontend/dist)")

set(_assets_out ${CMAKE_BINARY_DIR}/generated/embedded)
set(_assets_cpp ${_assets_out}/asset_table_data.cpp)
set(_assets_blob ${_assets_out}/asset_blob.bin)
file(MAKE_DIRECTORY ${_assets_out})

if(TULOR_BUILD_FRONTEND)
  find_program(TULOR_NPM npm REQUIRED)
  if(NOT EXISTS ${TULOR_FRONTEND_DIR}/node_modules/.bin/vite)
    message(FATAL_ERROR "The front end's npm packages are missing: run scripts/setup")
  endif()
  set(_dist ${CMAKE_BINARY_DIR}/frontend/dist)
  file(GLOB_RECURSE _frontend_sources CONFIGURE_DEPENDS
    ${TULOR_FRONTEND_DIR}/src/* ${TULOR_FRONTEND_DIR}/public/*)
  # The pages' build settings, in a file that changes only when they do, so a new value rebuilds them.
  set(_frontend_settings ${CMAKE_BINARY_DIR}/frontend/build_settings.txt)
  file(CONFIGURE OUTPUT ${_frontend_settings}
    CONTENT "version=${PROJECT_VERSION}\ncrash_report_dsn=${TULOR_CRASH_REPORT_DSN}\n")
  set(_frontend_inputs ${_frontend_sources} ${_frontend_settings}
    ${TULOR_FRONTEND_DIR}/index.html ${TULOR_FRONTEND_DIR}/home.html
    ${TULOR_FRONTEND_DIR}/package.json ${TULOR_FRONTEND_DIR}/package-lock.json
    ${TULOR_FRONTEND_DIR}/vite.config.ts ${TULOR_FRONTEND_DIR}/tsconfig.json
    ${TULOR_FRONTEND_DIR}/scripts/icon_font.py)
  add_custom_command(
    OUTPUT ${_dist}.stamp
    COMMAND ${CMAKE_COMMAND} -E echo "-- building the pages (npm run build)"
    COMMAND ${CMAKE_COMMAND} -E chdir ${TULOR_FRONTEND_DIR}
            ${CMAKE_COMMAND} -E env TULOR_APP_VERSION=${PROJECT_VERSION} TULOR_CRASH_REPORT_DSN=${TULOR_CRASH_REPORT_DSN}
            ${TULOR_NPM} run build --silent -- --outDir ${_dist} --emptyOutDir --logLevel warn
    COMMAND ${CMAKE_COMMAND} -E touch ${_dist}.stamp
    DEPENDS ${_frontend_inputs}
    COMMENT "Building the front end"
    VERBATIM)
  set(_dist_deps ${_dist}.stamp)
else()
  if(TULOR_FRONTEND_DIST)
    set(_dist ${TULOR_FRONTEND_DIST})
  else()
    set(_dist ${TULOR_FRONTEND_DIR}/dist)
  endif()
  if(NOT EXISTS ${_dist}/index.html)
    message(FATAL_ERROR "TULOR_BUILD_FRONTEND is OFF but ${_dist} holds no built pages (index.html)")
  endif()
  file(GLOB_RECURSE _dist_deps CONFIGURE_DEPENDS ${_dist}/*)
endif()

add_custom_command(
  OUTPUT ${_assets_cpp} ${_assets_blob}
  COMMAND embed_assets --dist ${_dist} --out-cpp ${_assets_cpp} --out-blob ${_assets_blob}
  DEPENDS embed_assets ${_dist_deps}
  COMMENT "Embedding the front end"
  VERBATIM)
# The .incbin'd blob is not seen by the compiler's dependency scan: name it here.
set_source_files_properties(${_assets_cpp} PROPERTIES GENERATED TRUE OBJECT_DEPENDS ${_assets_blob})
target_sources(tulor_app PRIVATE ${_assets_cpp})
# Tests compare the table with the files it was made from.
file(WRITE ${_assets_out}/dist_path.txt "${_dist}")
