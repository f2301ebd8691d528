# Creates the loopback test PKI under ${ZORV_TEST_CA_DIR} at configure time:
#   ca.pem / ca.key            root trusted by the loopback build (first extra root)
#   ca2.pem / ca2.key          second extra root, so both table entries are exercised
#   server.pem / server.key    leaf for 127.0.0.1, ::1 and localhost, signed by ca
#   server2.pem / server2.key  the same names, signed by ca2
#   rogue-ca.pem, rogue.pem / rogue.key  a leaf from a CA nobody trusts
# Existing files are kept so that a re-configure does not invalidate a running demo.
find_program(OPENSSL_BIN openssl REQUIRED)
file(MAKE_DIRECTORY ${ZORV_TEST_CA_DIR})

function(_zorv_ssl)
  execute_process(COMMAND ${OPENSSL_BIN} ${ARGN} WORKING_DIRECTORY ${ZORV_TEST_CA_DIR}
                  RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "openssl ${ARGN} failed: ${err}")
  endif()
endfunction()

function(_zorv_make_ca name cn)
  if(EXISTS ${ZORV_TEST_CA_DIR}/${name}.pem)
    return()
  endif()
  _zorv_ssl(req -x509 -newkey rsa:2048 -nodes -days 3650 -subj "/CN=${cn}"
            -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign"
            -keyout ${name}.key -out ${name}.pem)
endfunction()

function(_zorv_make_leaf name ca)
  if(EXISTS ${ZORV_TEST_CA_DIR}/${name}.pem)
    return()
  endif()
  file(WRITE ${ZORV_TEST_CA_DIR}/${name}.ext
    "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\nsubjectAltName=IP:127.0.0.1,IP:::1,DNS:localhost\n")
  _zorv_ssl(req -newkey rsa:2048 -nodes -subj "/CN=localhost" -keyout ${name}.key -out ${name}.csr)
  _zorv_ssl(x509 -req -in ${name}.csr -CA ${ca}.pem -CAkey ${ca}.key -CAcreateserial -days 3650
            -extfile ${name}.ext -out ${name}.pem)
endfunction()

_zorv_make_ca(ca "ZorvVpn loopback test CA")
_zorv_make_ca(ca2 "ZorvVpn loopback test CA 2")
_zorv_make_ca(rogue-ca "Untrusted test CA")
_zorv_make_leaf(server ca)
_zorv_make_leaf(server2 ca2)
_zorv_make_leaf(rogue rogue-ca)
