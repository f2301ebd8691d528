# Creates the loopback build's update-signing key pair under ${ZORV_TEST_CA_DIR}
# at configure time (tools/update_key/keygen.cpp, compiled and run here, since
# the public key is compiled into the deployment): minisign.pub, minisign.key
# and minisign.pub.b64, whose text replaces "@update_key@" in the deployment.
# Existing files are kept, as with the test CA.
file(MAKE_DIRECTORY ${ZORV_TEST_CA_DIR})
# The deployment is read by base/, before any module has looked libsodium up.
if(NOT SODIUM_FOUND)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
endif()
if(NOT EXISTS ${ZORV_TEST_CA_DIR}/minisign.pub.b64 OR NOT EXISTS ${ZORV_TEST_CA_DIR}/minisign.key)
  try_run(_key_run _key_compiled ${CMAKE_BINARY_DIR}/update-keygen
          ${CMAKE_SOURCE_DIR}/tools/update_key/keygen.cpp
          CMAKE_FLAGS "-DINCLUDE_DIRECTORIES=${SODIUM_INCLUDE_DIRS}"
          LINK_LIBRARIES ${SODIUM_LINK_LIBRARIES}
          COMPILE_OUTPUT_VARIABLE _key_compile_out
          RUN_OUTPUT_VARIABLE _key_run_out
          ARGS ${ZORV_TEST_CA_DIR})
  if(NOT _key_compiled)
    message(FATAL_ERROR "the update key generator does not compile: ${_key_compile_out}")
  endif()
  if(NOT _key_run EQUAL 0)
    message(FATAL_ERROR "the update key generator failed: ${_key_run_out}")
  endif()
endif()
file(READ ${ZORV_TEST_CA_DIR}/minisign.pub.b64 ZORV_UPDATE_KEY_B64)
string(STRIP "${ZORV_UPDATE_KEY_B64}" ZORV_UPDATE_KEY_B64)
