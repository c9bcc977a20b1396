# Installs the locked dependencies into DEPS with `npm ci`, unless DEPS already
# holds the same lockfile.
set(lock ${SOURCE}/package-lock.json)
if(EXISTS ${DEPS}/package-lock.json AND EXISTS ${DEPS}/node_modules/koffi)
  file(SHA256 ${lock} want)
  file(SHA256 ${DEPS}/package-lock.json have)
  if(want STREQUAL have)
    return()
  endif()
endif()
file(MAKE_DIRECTORY ${DEPS})
file(COPY ${SOURCE}/package.json ${lock} DESTINATION ${DEPS})
execute_process(COMMAND ${NPM} ci --no-audit --no-fund --omit=dev
  WORKING_DIRECTORY ${DEPS} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  file(REMOVE ${DEPS}/package-lock.json)
  message(FATAL_ERROR "npm ci failed (${rc}) in ${DEPS}")
endif()
