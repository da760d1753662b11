# Signs one Windows program in place with osslsigncode (see signing.cmake).
# -DTOOL -DFILE and either -DPKCS12 or -DCERT with -DKEY; optional -DPASSWORD_FILE,
# -DTIMESTAMP_URL, -DSIGN_TIME. On failure the unsigned file is deleted, so that
# the next build links and signs it again instead of shipping it unsigned.
set(args sign -h sha256 -n VOLMAR)
if(PKCS12)
  list(APPEND args -pkcs12 "${PKCS12}")
else()
  list(APPEND args -certs "${CERT}" -key "${KEY}")
endif()
if(PASSWORD_FILE)
  list(APPEND args -readpass "${PASSWORD_FILE}")
endif()
if(TIMESTAMP_URL)
  list(APPEND args -ts "${TIMESTAMP_URL}")
elseif(SIGN_TIME)
  list(APPEND args -time "${SIGN_TIME}")
endif()
set(signed "${FILE}.signed")
file(REMOVE "${signed}")
execute_process(COMMAND "${TOOL}" ${args} -in "${FILE}" -out "${signed}"
                RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT result EQUAL 0)
  file(REMOVE "${FILE}" "${signed}")
  message(FATAL_ERROR "Signing ${FILE} failed:\n${output}")
endif()
file(RENAME "${signed}" "${FILE}")
