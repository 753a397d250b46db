# Runs the demo briefly and checks that it finished, wrote its plot, and that
# its summary and trace hold measured series only. SIMULATOR, when set, is
# the simulator it drives in place of the one of its build tree.
#
# A starved machine (a sanitizer build beside other work) can hold a robot's
# states back long enough for the library to judge the robot not operational
# and stop the pair, as it must; the demo then fails with that reason. Such
# a run says nothing of the demo: it is tried again, and said so, up to three
# runs. Any other failure, and every judgement of a run that went through,
# counts at once.
set(simulator "")
if(SIMULATOR)
  set(simulator --simulator ${SIMULATOR})
endif()
set(tries 3)
foreach(attempt RANGE 1 ${tries})
  file(REMOVE ${PLOT})
  execute_process(COMMAND ${DEMO} --seconds 2 --plot ${PLOT} ${simulator}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  message("${out}")
  if(rc EQUAL 1 AND err MATCHES "tavrel_demo: error: [^\n]*not operational" AND attempt LESS tries)
    string(STRIP "${err}" said)
    message("run ${attempt} of ${tries} ended by itself as a starved one does (${said}): tried again")
  else()
    break()
  endif()
endforeach()
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the demo failed (${rc}): ${err}")
endif()
foreach(expected "plot: ${PLOT}" "trace: ${TRACE}" "demo finished")
  string(FIND "${out}" "${expected}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the demo did not print \"${expected}\"")
  endif()
endforeach()
if(NOT EXISTS ${PLOT})
  message(FATAL_ERROR "the demo wrote no plot at ${PLOT}")
endif()
file(READ ${PLOT} head LIMIT 8 HEX)
if(NOT head STREQUAL "89504e470d0a1a0a")
  message(FATAL_ERROR "${PLOT} is not a PNG file")
endif()
get_filename_component(dir ${PLOT} DIRECTORY)
file(WRITE ${dir}/smoke_output.txt "${out}")
execute_process(COMMAND ${PYTHON} ${CHECK} ${dir}/smoke_output.txt ${TRACE} RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${err}")
endif()
