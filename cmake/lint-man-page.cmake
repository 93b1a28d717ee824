# Reads the manual page PAGE as man would: with MANDOC at every level, its notes on style included,
# else with GROFF. Any message fails but one: the footer's program and VERSION, given to .Os,
# which mandoc's style for the BSDs' own pages leaves to the system; and the footer, as shown,
# must name them. With neither tool the check is skipped, or fails where ZAKRILB_NO_SKIPS says
# that nothing may be skipped.
set(footer "zakrilb ${VERSION}")
string(REPLACE "." "\\." footer_pattern "${footer}")
if(MANDOC)
    set(reader ${MANDOC})
    execute_process(COMMAND ${MANDOC} -T lint -W all ${PAGE}
        RESULT_VARIABLE status OUTPUT_VARIABLE said ERROR_VARIABLE said)
    string(REGEX REPLACE
        "[^\n]*: STYLE: operating system explicitly specified: Os zakrilb \\([^\n]*\n?"
        "" said "${said}")
    execute_process(COMMAND ${MANDOC} -T ascii ${PAGE} OUTPUT_VARIABLE shown)
    # mandoc's status is 1 where it had notes on style alone, more for anything worse.
    set(passed OFF)
    if(status MATCHES "^[01]$" AND said STREQUAL "")
        set(passed ON)
    endif()
elseif(GROFF)
    set(reader ${GROFF})
    execute_process(COMMAND ${GROFF} -mandoc -ww -z ${PAGE}
        RESULT_VARIABLE status OUTPUT_VARIABLE said ERROR_VARIABLE said)
    execute_process(COMMAND ${GROFF} -mandoc -T ascii -P -c -P -b -P -u ${PAGE}
        OUTPUT_VARIABLE shown ERROR_QUIET)
    set(passed OFF)
    if(status EQUAL 0 AND said STREQUAL "")
        set(passed ON)
    endif()
elseif(DEFINED ENV{ZAKRILB_NO_SKIPS})
    message(FATAL_ERROR "Neither mandoc nor groff is here to read the manual page")
else()
    message("Skipped: neither mandoc nor groff is here to read the manual page")
    return()
endif()
if(NOT passed)
    message(FATAL_ERROR "${reader} (status ${status}):\n${said}")
endif()
string(STRIP "${shown}" shown)
string(REGEX REPLACE ".*\n" "" last_line "${shown}")
if(NOT last_line MATCHES "^${footer_pattern} .* ${footer_pattern}$")
    message(FATAL_ERROR "The manual page's footer reads '${last_line}', not '${footer}'")
endif()
