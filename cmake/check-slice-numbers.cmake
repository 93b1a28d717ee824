# Fails unless the README and the manual page as built, README and PAGE, give the slice's counts
# as the program has them: each names SKIP and STOP, and every number they write with thousands
# separators, as they write the counts, is SKIP, STOP or FIRST (the slice's first byte).
cmake_minimum_required(VERSION 3.25)
set(counts ${SKIP} ${STOP} ${FIRST})
foreach(document IN ITEMS ${README} ${PAGE})
    file(READ ${document} text)
    string(REGEX MATCHALL "[0-9]+(,[0-9][0-9][0-9])+" numbers "${text}")
    foreach(number IN LISTS numbers)
        if(NOT number IN_LIST counts)
            message(SEND_ERROR "${document} says ${number}, which is none of the program's "
                "counts: it skips ${SKIP} bytes and stops past ${STOP}")
        endif()
    endforeach()
    foreach(count IN ITEMS ${SKIP} ${STOP})
        if(NOT count IN_LIST numbers)
            message(SEND_ERROR "${document} never says ${count}, one of the program's counts")
        endif()
    endforeach()
endforeach()
