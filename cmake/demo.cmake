# Runs zakrilb on a freshly made sample set in FOLDER and tells what it did.
# Called by the demo target with ZAKRILB, MAKE_SAMPLE and FOLDER set.
execute_process(COMMAND "${MAKE_SAMPLE}" "${FOLDER}" RESULT_VARIABLE made)
if(NOT made EQUAL 0)
    message(FATAL_ERROR "make_sample failed: ${made}")
endif()
file(REMOVE "${FOLDER}/ZAKRILB.txt")

execute_process(COMMAND "${ZAKRILB}" WORKING_DIRECTORY "${FOLDER}" RESULT_VARIABLE status)

file(SIZE "${FOLDER}/ZAKRIL102214.txt" input_size)
set(output_size 0)
set(output_lines 0)
if(EXISTS "${FOLDER}/ZAKRILB.txt")
    file(SIZE "${FOLDER}/ZAKRILB.txt" output_size)
    # Every line of the output ends in CR LF: count them, byte-aligned in the hex dump.
    file(READ "${FOLDER}/ZAKRILB.txt" output HEX)
    string(REGEX REPLACE "(..)" "\\1 " output "${output}")
    string(REGEX MATCHALL "0d 0a " breaks "${output}")
    list(LENGTH breaks output_lines)
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files
    "${FOLDER}/ZAKRILB.txt" "${FOLDER}/ZAKRILB.expected" RESULT_VARIABLE differs)
if(differs)
    set(verdict "NO")
else()
    set(verdict "yes")
endif()

message("zakrilb ran in ${FOLDER}
  input  ZAKRIL102214.txt  ${input_size} bytes
  output ZAKRILB.txt       ${output_size} bytes, ${output_lines} lines
  exit status              ${status}
  output as expected       ${verdict}")
if(NOT status EQUAL 0 OR differs)
    message(FATAL_ERROR "the demo run failed")
endif()
