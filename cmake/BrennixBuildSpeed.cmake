# Build speed: compiler cache, linker, debug information and batched compilation. Nothing here
# changes what is built, only how fast; every piece steps aside when its tool is missing.

macro(brennix_build_speed)
    # One set of compile flags for the test build (RelWithDebInfo) and the release (Release):
    # optimised at -O2 with line tables only (-g1), so that the compiler cache serves the release
    # from the test build and the other way round. Line tables give backtraces, sanitizer reports
    # and debugger stops files, lines and inlined frames; inspecting locals needs a Debug build.
    # Full type and variable information cost a third of the compile time and most of the disk.
    # A value set by hand is kept.
    foreach(lang C CXX)
        if(CMAKE_${lang}_FLAGS_RELWITHDEBINFO STREQUAL "-O2 -g -DNDEBUG")
            set(CMAKE_${lang}_FLAGS_RELWITHDEBINFO "-O2 -g1 -DNDEBUG" CACHE STRING
                "Flags used by the compiler during RelWithDebInfo builds." FORCE)
        endif()
        if(CMAKE_${lang}_FLAGS_RELEASE STREQUAL "-O3 -DNDEBUG")
            set(CMAKE_${lang}_FLAGS_RELEASE "-O2 -g1 -DNDEBUG" CACHE STRING
                "Flags used by the compiler during Release builds." FORCE)
        endif()
    endforeach()

    # Warnings are errors where engineers build (the test build and CI), not in the build a user
    # runs, where a newer or older compiler must not stop it. The check is a compiler launcher
    # rather than -Werror, so that both builds compile with the same command and share the cache.
    option(BRENNIX_WARNINGS_AS_ERRORS "Fail the build on a compiler warning" ON)
    set(launcher)
    if(BRENNIX_WARNINGS_AS_ERRORS)
        list(APPEND launcher ${PROJECT_SOURCE_DIR}/cmake/warnings-as-errors)
    endif()

    # Compiler cache. BRENNIX_CCACHE=OFF at configure time, or CCACHE_DISABLE=1 at build time,
    # compiles without it. The settings make two clones in different folders share entries:
    # paths under the source tree are hashed relative to it, and the working folder is not
    # hashed. Headers are not refused for being newer than the compile's start (a fresh clone
    # and the generated batch files are new).
    option(BRENNIX_CCACHE "Compile through ccache when it is installed" ON)
    find_program(BRENNIX_CCACHE_PROGRAM ccache)
    if(BRENNIX_CCACHE AND BRENNIX_CCACHE_PROGRAM)
        list(APPEND launcher /usr/bin/env
            CCACHE_BASEDIR=${PROJECT_SOURCE_DIR}
            CCACHE_NOHASHDIR=true
            CCACHE_SLOPPINESS=include_file_mtime,include_file_ctime
            ${BRENNIX_CCACHE_PROGRAM})
        message(STATUS "Compiler cache: ${BRENNIX_CCACHE_PROGRAM}")
    else()
        message(STATUS "Compiler cache: none")
    endif()
    if(launcher)
        set(CMAKE_C_COMPILER_LAUNCHER ${launcher})
        set(CMAKE_CXX_COMPILER_LAUNCHER ${launcher})
    endif()

    # Our libraries are position-independent in every build, so that the test build can link
    # them as shared libraries (BRENNIX_SHARED_LIBS) from the same objects the release links
    # statically. Calls between a library's own functions stay direct.
    set(CMAKE_POSITION_INDEPENDENT_CODE ON)
    add_compile_options(-fno-semantic-interposition)
    option(BRENNIX_SHARED_LIBS
        "Link the application's libraries as shared libraries (the test build)" OFF)

    # Linker: mold, else lld, else the default.
    find_program(BRENNIX_MOLD_PROGRAM mold)
    find_program(BRENNIX_LLD_PROGRAM ld.lld)
    if(BRENNIX_MOLD_PROGRAM)
        add_link_options(-fuse-ld=mold)
        message(STATUS "Linker: mold")
    elseif(BRENNIX_LLD_PROGRAM)
        add_link_options(-fuse-ld=lld)
        message(STATUS "Linker: lld")
    endif()
endmacro()

# Batched compilation: the sources of a target are compiled a few at a time as one translation
# unit each, which parses the shared headers and instantiates the shared templates once per
# batch instead of once per file. The batch files include the sources by their path inside the
# tree, so that two clones in different folders produce the same batch files and share cache
# entries. BRENNIX_UNITY=OFF compiles every file on its own.
option(BRENNIX_UNITY "Compile the sources of a target in batches" ON)
set(BRENNIX_UNITY_BATCH 6 CACHE STRING "Sources per batch")

# Sources compiled on their own: each defines file-local helpers or constants under the same
# names as a neighbour of its target, which one batch cannot hold twice.
set(BRENNIX_UNITY_ALONE
    app/library/BrennixManager+Snapshot.cpp
    app/library/MachineIdentifier.cpp
    app/platform/diskimage/DiskStack.cpp
    app/platform/virt/QemuCommandLine.cpp
    app/server/access/RequestHandler+Auth.cpp
    app/server/access/SessionRoutes.cpp
    app/server/access/TokenRoutes.cpp
    app/server/access/TotpRoutes.cpp
    app/server/http/HTTPServer.cpp
    app/server/http/RequestHandler.cpp
    app/server/routes/RouteDispatch.cpp
    app/server/routes/VMUSBRoutes.cpp
    app/stores/LinkedCloneManager.cpp
    app/stores/NetworkManager.cpp
    cli/api/APIClient+Helpers.cpp
    cli/commands/CommandTable+Completion.cpp
    cli/utils/OutputFormatter+VMList.cpp
    common/UUID.cpp
    tests/cli/DetailPrintersTest.cpp
    tests/cli/WatchMonitorTest.cpp
    tests/core/LogEntryTest.cpp
    tests/library/CreateTest.cpp
    tests/library/ExportTest.cpp
    tests/library/SearchTest.cpp
    tests/lifecycle/WhatsNewParserTest.cpp
    tests/model/JSONTest.cpp
    tests/model/LinkedCloneTest.cpp
    tests/model/SnapshotTest.cpp
    tests/model/StatsTest.cpp
    tests/platform/fs/TreeCopyTest.cpp
    tests/platform/virt/QemuMachineTest.cpp
    tests/runtime/qemu/VirtualMachineHeadlessBootTest.cpp
    tests/server/routes/AccessValuesPropertyTest.cpp
    tests/server/routes/MachineRouteTestSupport.cpp
    tests/server/routes/SessionRoutesTest.cpp
    tests/server/routes/TokenRoutesTest.cpp
    tests/server/routes/TotpRoutesTest.cpp
    tests/server/routes/VMDeviceRoutesTest.cpp
    tests/stores/LinkedCloneCreationTest.cpp
)

# brennix_batch_sources(<target>): replaces the target's C++ sources with batch files. Called for
# every target of ours once the whole tree is read, so that sources added to a target from other
# folders are batched too. A file that declares a Qt object or includes moc output compiles on its
# own; for targets scanned by Qt's moc the headers beside the batched sources are listed in the
# target, so that moc still finds the objects they declare.
function(brennix_batch_sources target)
    if(NOT BRENNIX_UNITY)
        return()
    endif()
    get_target_property(automoc ${target} AUTOMOC)
    get_target_property(sources ${target} SOURCES)
    get_target_property(sourceDir ${target} SOURCE_DIR)
    get_target_property(binaryDir ${target} BINARY_DIR)
    set(kept)
    set(batched)
    set(headers)
    foreach(source IN LISTS sources)
        get_filename_component(path ${source} ABSOLUTE BASE_DIR ${sourceDir})
        file(RELATIVE_PATH relative ${PROJECT_SOURCE_DIR} ${path})
        # Only the tree's own sources: generated ones (Qt resources, moc output) stay as they are,
        # whether or not an earlier build has made them yet.
        string(FIND "${path}" "${PROJECT_BINARY_DIR}/" inBuildTree)
        if(NOT source MATCHES "\\.cpp$" OR NOT EXISTS ${path} OR relative MATCHES "^\\.\\./"
                OR inBuildTree EQUAL 0 OR relative IN_LIST BRENNIX_UNITY_ALONE)
            list(APPEND kept ${source})
            continue()
        endif()
        file(STRINGS ${path} qtObject REGEX "Q_OBJECT|Q_GADGET|Q_NAMESPACE|#include.*moc"
            LIMIT_COUNT 1)
        if(qtObject)
            list(APPEND kept ${source})
            continue()
        endif()
        list(APPEND batched ${relative})
        if(automoc)
            get_filename_component(directory ${path} DIRECTORY)
            get_filename_component(base ${path} NAME_WE)
            foreach(header ${directory}/${base}.h ${directory}/${base}_p.h)
                if(EXISTS ${header} AND NOT header IN_LIST sources)
                    list(APPEND headers ${header})
                endif()
            endforeach()
        endif()
    endforeach()
    list(LENGTH batched count)
    if(count LESS 2)
        return()
    endif()
    math(EXPR lastBatch "(${count} - 1) / ${BRENNIX_UNITY_BATCH}")
    set(batchFiles)
    foreach(index RANGE ${lastBatch})
        math(EXPR first "${index} * ${BRENNIX_UNITY_BATCH}")
        list(SUBLIST batched ${first} ${BRENNIX_UNITY_BATCH} members)
        set(content "// Generated by the build: these sources compile as one translation unit.\n")
        foreach(member IN LISTS members)
            string(APPEND content "#include \"${member}\"\n")
        endforeach()
        set(batchFile ${binaryDir}/${target}.batch/batch${index}.cpp)
        file(CONFIGURE OUTPUT ${batchFile} CONTENT "${content}")
        list(APPEND batchFiles ${batchFile})
    endforeach()
    set_property(TARGET ${target} PROPERTY SOURCES ${kept} ${headers} ${batchFiles})
    target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
endfunction()

# Batches every target that passed brennix_target_defaults; the top-level list file calls it last.
function(brennix_batch_all_sources)
    get_property(targets GLOBAL PROPERTY BRENNIX_BATCH_TARGETS)
    foreach(target IN LISTS targets)
        brennix_batch_sources(${target})
    endforeach()
endfunction()
