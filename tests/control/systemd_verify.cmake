# cmake -DUNIT=<unit file> -DBINARY=<tavrixd> -DOUT=<dir> -P systemd_verify.cmake
# Copies the unit with ExecStart naming BINARY and runs systemd-analyze
# verify on the copy. A missing systemd-analyze fails: the systemd package is
# one of the project's dependencies.
find_program(ANALYZE systemd-analyze)
if(NOT ANALYZE)
  message(FATAL_ERROR "systemd-analyze not found (tools/install-deps.sh installs the systemd package)")
endif()
file(READ "${UNIT}" text)
string(REGEX MATCH "\nExecStart=[^\n]*" exec "${text}")
if(NOT exec)
  message(FATAL_ERROR "${UNIT} has no ExecStart line")
endif()
string(REGEX REPLACE "\nExecStart=[^ \n]*" "\nExecStart=${BINARY}" text "${text}")
file(MAKE_DIRECTORY "${OUT}")
get_filename_component(name "${UNIT}" NAME)
file(WRITE "${OUT}/${name}" "${text}")
execute_process(COMMAND "${ANALYZE}" verify "${OUT}/${name}" RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0 OR NOT err STREQUAL "")
  message(FATAL_ERROR "systemd-analyze verify ${OUT}/${name} failed (${rc}):\n${out}${err}")
endif()
message(STATUS "systemd-analyze verify: ${name} passed")
