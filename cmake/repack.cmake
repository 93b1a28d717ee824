# Run by cpack after it wrote each package (CPACK_POST_BUILD_SCRIPTS). cpack's packages take their
# folders' permissions from the builder's umask, and list their members in the order the file
# system gives them; the .zip records the builder's user, and the .deb's Installed-Size counts each
# folder at its size on the builder's disk (4 KiB on ext4, less on tmpfs). Each package is written
# again here, its members sorted by name, owned by root, dated SOURCE_DATE_EPOCH, with fixed
# permissions, and compressed with no name or time in its header; the .deb's control file gives
# the size that Debian's policy asks for, the bytes of its files divided by 1024 and rounded up. This needs GNU tar, gzip, ar, find, touch and zip, as a Linux build has
# them; elsewhere the packages stay as cpack wrote them.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
    message(STATUS "No SOURCE_DATE_EPOCH and no git: the packages are dated now")
    return()
endif()
set(epoch "$ENV{SOURCE_DATE_EPOCH}")
# How GNU tar writes every archive here: members in order, owned by root, dated by the commit, with
# fixed permissions.
set(tar_fixed --sort=name --format=gnu --owner=0 --group=0 --numeric-owner --mtime=@${epoch}
    --mode=u+rwX,go+rX,go-w)
set(ENV{LC_ALL} C)
set(ENV{TZ} UTC)
find_program(ZAKRILB_TAR NAMES gtar tar)
find_program(ZAKRILB_GZIP gzip)
find_program(ZAKRILB_FIND find)
find_program(ZAKRILB_TOUCH touch)
find_program(ZAKRILB_ZIP zip)
find_program(ZAKRILB_SORT sort)
find_program(ZAKRILB_AR ar)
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
    elseif(package MATCHES "\\.deb$")
        set(kind deb)
        if(NOT (tar_is_gnu AND ZAKRILB_GZIP AND ZAKRILB_AR))
            message(WARNING "No GNU tar, gzip or ar: ${package}'s Installed-Size is the builder's")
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
    if(kind STREQUAL "deb")
        # The members keep their order (debian-binary, control.tar.gz, data.tar.gz), and ar's
        # deterministic mode dates them 0 and gives them to root.
        execute_process(COMMAND "${ZAKRILB_AR}" t "${package}" OUTPUT_VARIABLE members
            COMMAND_ERROR_IS_FATAL ANY)
        string(STRIP "${members}" members)
        string(REPLACE "\n" ";" members "${members}")
        execute_process(COMMAND "${ZAKRILB_AR}" x "${package}" WORKING_DIRECTORY "${work}"
            COMMAND_ERROR_IS_FATAL ANY)
        list(FILTER members INCLUDE REGEX "^(debian-binary|control\\.tar\\.gz|data\\.tar\\.gz)$")
        list(LENGTH members count)
        if(NOT count EQUAL 3)
            message(FATAL_ERROR "${package} has members that cannot be written again: ${members}")
        endif()
        file(ARCHIVE_EXTRACT INPUT "${work}/data.tar.gz" DESTINATION "${work}/data")
        file(GLOB data_top RELATIVE "${work}/data" "${work}/data/*")
        list(SORT data_top)
        list(TRANSFORM data_top PREPEND "./")
        file(REMOVE "${work}/data.tar.gz")
        execute_process(COMMAND "${ZAKRILB_TAR}" ${tar_fixed} -cf "${work}/data.tar" ${data_top}
            WORKING_DIRECTORY "${work}/data" COMMAND_ERROR_IS_FATAL ANY)
        execute_process(COMMAND "${ZAKRILB_GZIP}" -9n "${work}/data.tar" COMMAND_ERROR_IS_FATAL ANY)
        file(GLOB_RECURSE files LIST_DIRECTORIES false "${work}/data/*")
        set(bytes 0)
        foreach(file IN LISTS files)
            if(NOT IS_SYMLINK "${file}")
                file(SIZE "${file}" size)
                math(EXPR bytes "${bytes} + ${size}")
            endif()
        endforeach()
        math(EXPR kibibytes "(${bytes} + 1023) / 1024")
        file(MAKE_DIRECTORY "${work}/control")
        execute_process(COMMAND "${ZAKRILB_TAR}" -xzf "${work}/control.tar.gz"
            WORKING_DIRECTORY "${work}/control" COMMAND_ERROR_IS_FATAL ANY)
        execute_process(COMMAND "${ZAKRILB_TAR}" -tzf "${work}/control.tar.gz"
            OUTPUT_VARIABLE entries COMMAND_ERROR_IS_FATAL ANY)
        string(STRIP "${entries}" entries)
        string(REPLACE "\n" ";" entries "${entries}")
        file(READ "${work}/control/control" control)
        string(REGEX REPLACE "\nInstalled-Size: [0-9]+\n" "\nInstalled-Size: ${kibibytes}\n"
            control "${control}")
        file(WRITE "${work}/control/control" "${control}")
        execute_process(COMMAND "${ZAKRILB_TAR}" ${tar_fixed} --no-recursion
                -cf "${work}/control.tar" ${entries}
            WORKING_DIRECTORY "${work}/control" COMMAND_ERROR_IS_FATAL ANY)
        file(REMOVE "${work}/control.tar.gz")
        execute_process(COMMAND "${ZAKRILB_GZIP}" -9n "${work}/control.tar" COMMAND_ERROR_IS_FATAL ANY)
        file(REMOVE "${package}")
        execute_process(COMMAND "${ZAKRILB_AR}" rcD "${package}" ${members}
            WORKING_DIRECTORY "${work}" COMMAND_ERROR_IS_FATAL ANY)
    elseif(kind STREQUAL "tar")
        execute_process(COMMAND "${ZAKRILB_TAR}" ${tar_fixed} -cf "${work}/package.tar" ${top}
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
