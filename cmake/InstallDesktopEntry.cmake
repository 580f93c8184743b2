# Run by `cmake --install`: writes the desktop entry for the installed brennix, with its icons,
# under <prefix>/share and registers it as the handler of "brennix:" URLs, through
# scripts/install-desktop-entry. The install step sets BRENNIX_SOURCE_DIR and BRENNIX_BINARY_DIR
# before this file runs.
#
# - A staged install (DESTDIR set, for a package) writes the files only: the package's own
#   triggers update the desktop's caches on the target system.
# - A per-user install (<prefix>/share is the user's data folder, as with --prefix ~/.local)
#   also names the entry as the user's default handler in mimeapps.list.
# - Any other prefix (/usr/local as root) updates that folder's cache of entries, which the
#   desktop reads for every user, and leaves every user's mimeapps.list alone.

set(prefix "${CMAKE_INSTALL_PREFIX}")
set(destdir "$ENV{DESTDIR}")
set(share "${destdir}${prefix}/share")
set(arguments --data-dir "${share}")

if(destdir)
    list(APPEND arguments --no-default --no-cache)
else()
    if(DEFINED ENV{XDG_DATA_HOME} AND NOT "$ENV{XDG_DATA_HOME}" STREQUAL "")
        set(userData "$ENV{XDG_DATA_HOME}")
    else()
        set(userData "$ENV{HOME}/.local/share")
    endif()
    file(REAL_PATH "${share}" shareReal)
    file(REAL_PATH "${userData}" userDataReal)
    if(NOT shareReal STREQUAL userDataReal)
        list(APPEND arguments --no-default)
    endif()
endif()

set(list "${BRENNIX_BINARY_DIR}/brennix-desktop-files.txt")
file(REMOVE "${list}")
execute_process(
    COMMAND sh "${BRENNIX_SOURCE_DIR}/scripts/install-desktop-entry" ${arguments}
        --list "${list}" -- "${prefix}/bin/brennix"
    RESULT_VARIABLE result)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "Writing the desktop entry failed (${result})")
endif()
# The files join the install manifest, so that the manifest lists everything to remove.
file(STRINGS "${list}" written)
list(APPEND CMAKE_INSTALL_MANIFEST_FILES ${written})
file(REMOVE "${list}")
