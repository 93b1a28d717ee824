# Read by cpack before each generator runs (CPACK_PROJECT_CONFIG_FILE).

# The parts each package takes (see the install rules in CMakeLists.txt).
if(CPACK_GENERATOR STREQUAL "DEB")
    set(CPACK_COMPONENTS_ALL program docs debian)
    # Without dpkg-shlibdeps cpack only says so, and makes a .deb that depends on nothing.
    find_program(ZAKRILB_SHLIBDEPS dpkg-shlibdeps)
    if(NOT ZAKRILB_SHLIBDEPS)
        message(FATAL_ERROR "The .deb needs dpkg-shlibdeps to learn the libraries it depends on "
            "(Debian: apt-get install dpkg-dev)")
    endif()
elseif(CPACK_GENERATOR STREQUAL "TGZ")
    set(CPACK_COMPONENTS_ALL program docs archive)
    # Everything in one folder named after the package, as without parts.
    set(CPACK_COMPONENT_INCLUDE_TOPLEVEL_DIRECTORY ON)
endif()

# Every date in the packages is the last commit's, unless SOURCE_DATE_EPOCH says otherwise, so that
# two builds of one commit give the same bytes (cmake/repack.cmake does the rest).
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
    find_program(ZAKRILB_GIT git)
    if(ZAKRILB_GIT)
        execute_process(COMMAND "${ZAKRILB_GIT}" -C "${CPACK_ZAKRILB_SOURCE_DIR}" log -1 --format=%ct
            OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE failed
            ERROR_QUIET)
        if(NOT failed AND epoch MATCHES "^[0-9]+$")
            set(ENV{SOURCE_DATE_EPOCH} "${epoch}")
        endif()
    endif()
endif()
