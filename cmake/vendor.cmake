# The libraries the web pages load (frontend/vendor: npm packages pinned in
# its lock file, `npm ci --prefix frontend/vendor` installs them). The files
# frontend/vendor/vendor.json names are copied into one folder of the build,
# which the desktop and the server embed under "vendor/".
set(VANTREL_VENDOR_DIR "${CMAKE_BINARY_DIR}/vendor")
set(VANTREL_VENDOR_STAMP "${CMAKE_BINARY_DIR}/vendor.stamp")
set(vantrel_vendor_src "${PROJECT_SOURCE_DIR}/frontend/vendor")
add_custom_command(
  OUTPUT "${VANTREL_VENDOR_STAMP}"
  COMMAND "${CMAKE_COMMAND}" "-DSRC=${vantrel_vendor_src}" "-DOUT=${VANTREL_VENDOR_DIR}"
          "-DSTAMP=${VANTREL_VENDOR_STAMP}" -P "${PROJECT_SOURCE_DIR}/cmake/vendor_stage.cmake"
  DEPENDS "${vantrel_vendor_src}/vendor.json" "${vantrel_vendor_src}/package-lock.json"
          "${PROJECT_SOURCE_DIR}/cmake/vendor_stage.cmake"
  COMMENT "Copying the web pages' libraries"
  VERBATIM)
add_custom_target(vantrel_vendor DEPENDS "${VANTREL_VENDOR_STAMP}")
