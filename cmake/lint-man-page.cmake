# Lints the manual page PAGE with MANDOC at every level, its notes on style included, and fails on
# any message but one: the footer's program and version, given to .Os, which mandoc's style for
# the BSDs' own pages leaves to the system.
execute_process(COMMAND ${MANDOC} -T lint -W all ${PAGE}
    RESULT_VARIABLE status OUTPUT_VARIABLE said ERROR_VARIABLE said)
string(REGEX REPLACE "[^\n]*: STYLE: operating system explicitly specified: Os zakrilb[^\n]*\n?" ""
    said "${said}")
# mandoc's status is 1 where it had notes on style alone, more for anything worse.
if(NOT status MATCHES "^[01]$" OR NOT said STREQUAL "")
    message(FATAL_ERROR "mandoc (status ${status}):\n${said}")
endif()
