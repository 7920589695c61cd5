# Runs a program test suite once for each implementation of a kernel table that this processor
# runs, VOXA_KERNEL naming it: the programs then run every one of them, without an emulator.
#
#   cmake -DREPORT=voxa_cpu_report -DTABLE=copier|kernels -DSUITE=program_tests
#         [-DEMULATOR=word|word...] -P each_kernel.cmake
string(REPLACE "|" ";" emulator "${EMULATOR}")
execute_process(COMMAND ${emulator} "${REPORT}" OUTPUT_VARIABLE report RESULT_VARIABLE status)
string(REPLACE "\r" "" report "${report}")
if(NOT status EQUAL 0 OR NOT report MATCHES "(^|\n)${TABLE}:([^\n]*)")
  message(FATAL_ERROR "${REPORT} gave no list of ${TABLE}: ${status}\n${report}")
endif()
separate_arguments(names NATIVE_COMMAND "${CMAKE_MATCH_2}")
set(failed "")
foreach(name IN LISTS names)
  message(STATUS "VOXA_KERNEL=${name}")
  execute_process(COMMAND "${CMAKE_COMMAND}" -E env "VOXA_KERNEL=${name}" ${emulator} "${SUITE}"
                          --gtest_brief=1
                  RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    list(APPEND failed "${name}")
  endif()
endforeach()
if(failed)
  message(FATAL_ERROR "${SUITE} failed with VOXA_KERNEL=${failed}")
endif()
