# Run by cpack after it wrote each package (CPACK_POST_BUILD_SCRIPTS). cpack's .deb is the same
# bytes on every build of a commit, given SOURCE_DATE_EPOCH; its .tar.gz and .zip list their
# members in the order the file system gives them, and the .zip records the builder's user. Each
# .tar.gz and .zip is written again here, its members sorted by name, owned by root, dated
# SOURCE_DATE_EPOCH, with fixed permissions, and compressed with no name or time in its header.
# This needs GNU tar, gzip, find, touch and zip, as a Linux build has them; elsewhere the packages
# stay as cpack wrote them.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
    message(STATUS "No SOURCE_DATE_EPOCH and no git: the packages are dated now")
    return()
endif()
set(epoch "$ENV{SOURCE_DATE_EPOCH}")
set(ENV{LC_ALL} C)
set(ENV{TZ} UTC)
find_program(ZAKRILB_TAR NAMES gtar tar)
find_program(ZAKRILB_GZIP gzip)
find_program(ZAKRILB_FIND find)
find_program(ZAKRILB_TOUCH touch)
find_program(ZAKRILB_ZIP zip)
find_program(ZAKRILB_SORT sort)
set(tar_is_gnu OFF)
if(ZAKRILB_TAR)
    execute_process(COMMAND "${ZAKRILB_TAR}" --version OUTPUT_VARIABLE version ERROR_QUIET)
    if(version MATCHES "GNU tar")
        set(tar_is_gnu ON)
    endif()
endif()

foreach(package IN LISTS CPACK_PACKAGE_FILES)
    if(package MATCHES "\\.tar\\.gz$")
        set(kind tar)
        if(NOT (tar_is_gnu AND ZAKRILB_GZIP))
            message(WARNING "No GNU tar or gzip: ${package} is left as cpack wrote it")
            continue()
        endif()
    elseif(package MATCHES "\\.zip$")
        set(kind zip)
        if(NOT (ZAKRILB_ZIP AND ZAKRILB_FIND AND ZAKRILB_TOUCH AND ZAKRILB_SORT))
            message(WARNING "No zip, find, touch or sort: ${package} is left as cpack wrote it")
            continue()
        endif()
    else()
        continue()
    endif()
    set(work "${package}.repack")
    file(REMOVE_RECURSE "${work}")
    file(MAKE_DIRECTORY "${work}/tree")
    file(ARCHIVE_EXTRACT INPUT "${package}" DESTINATION "${work}/tree")
    file(GLOB top RELATIVE "${work}/tree" "${work}/tree/*")
    list(SORT top)
    if(kind STREQUAL "tar")
        execute_process(COMMAND "${ZAKRILB_TAR}" --sort=name --format=gnu --owner=0 --group=0
                --numeric-owner --mtime=@${epoch} --mode=u+rwX,go+rX,go-w
                -cf "${work}/package.tar" ${top}
            WORKING_DIRECTORY "${work}/tree" COMMAND_ERROR_IS_FATAL ANY)
        execute_process(COMMAND "${ZAKRILB_GZIP}" -9n "${work}/package.tar"
            COMMAND_ERROR_IS_FATAL ANY)
        file(RENAME "${work}/package.tar.gz" "${package}")
    else()
        # zip takes its members' permissions and times from the files, and -X leaves out the owner
        # and the extra time stamps.
        file(CHMOD_RECURSE "${work}/tree" FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ
            WORLD_READ DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
            GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
        execute_process(COMMAND "${ZAKRILB_FIND}" . -exec "${ZAKRILB_TOUCH}" -h -d @${epoch} {} +
            WORKING_DIRECTORY "${work}/tree" COMMAND_ERROR_IS_FATAL ANY)
        execute_process(COMMAND "${ZAKRILB_FIND}" ${top}
            COMMAND "${ZAKRILB_SORT}"
            COMMAND "${ZAKRILB_ZIP}" -q -X -9 -@ "${work}/package.zip"
            WORKING_DIRECTORY "${work}/tree" COMMAND_ERROR_IS_FATAL ANY)
        file(RENAME "${work}/package.zip" "${package}")
    endif()
    file(REMOVE_RECURSE "${work}")
endforeach()
