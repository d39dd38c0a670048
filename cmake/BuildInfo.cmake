# Build-time metadata for the Version command: the version document (version.json at the
# project root), the build time in RFC 1123 form with a numeric zone, and the source revision.
# They are written to a generated source at configure time and refreshed on every build.
set(VMWP_BUILDINFO_DIR ${PROJECT_BINARY_DIR}/generated)
file(MAKE_DIRECTORY ${VMWP_BUILDINFO_DIR})
add_custom_target(vmwp_buildinfo_gen
  COMMAND ${CMAKE_COMMAND}
          -DSRC=${PROJECT_SOURCE_DIR}
          -DOUT=${VMWP_BUILDINFO_DIR}/buildinfo.cpp
          -P ${PROJECT_SOURCE_DIR}/cmake/GenBuildInfo.cmake
  BYPRODUCTS ${VMWP_BUILDINFO_DIR}/buildinfo.cpp
  COMMENT "Embedding build metadata")
