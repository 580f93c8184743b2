# Project functions: one library target per folder with its rank in the layer order, test
# executables registered with ctest, benchmarks, and the configure-time checks of the layering.
#
# Ranks: common 0, model 1, core 2, platform layers 3, library 4, stores 5, runtime 6,
# catalog 7, server 8, ui 9, lifecycle 10. A target links only targets of a lower rank;
# platform layers may also link each other. Only targets flagged QT may link Qt.

set(BRENNIX_PLATFORM_RANK 3)

function(brennix_target_defaults target)
    target_compile_options(${target} PRIVATE -Wall -Wextra)
    # GCC 12 at -O3 reports overlapping copies inside std::string concatenation that cannot
    # happen (GCC bug 105329); the check is off for GCC until its analysis is fixed.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
        target_compile_options(${target} PRIVATE -Wno-restrict)
    endif()
    # Test code (the test programs, their support libraries and helper programs) compiles at
    # -O1: a third less compile time than -O2 for code that mostly calls the application's
    # libraries, which keep the release's flags. A Debug build keeps -O0.
    get_target_property(targetDir ${target} SOURCE_DIR)
    string(FIND "${targetDir}/" "${PROJECT_SOURCE_DIR}/tests/" testCode)
    if(testCode EQUAL 0)
        target_compile_options(${target} PRIVATE $<$<NOT:$<CONFIG:Debug>>:-O1>)
        # GoogleTest's printers take their additions from this folder (before the system's):
        # a compared value prints by what its type is, never as the bytes of its object.
        target_include_directories(${target} BEFORE PRIVATE
            ${PROJECT_SOURCE_DIR}/tests/support/printers)
    endif()
    # Batched once the whole tree is read (sources may still be added from other folders).
    set_property(GLOBAL APPEND PROPERTY BRENNIX_BATCH_TARGETS ${target})
endfunction()

# brennix_add_library(<target> RANK <n> SOURCES ... [DEPS ...] [QT])
function(brennix_add_library target)
    cmake_parse_arguments(ARG "QT" "RANK" "SOURCES;DEPS" ${ARGN})
    if(NOT DEFINED ARG_RANK)
        message(FATAL_ERROR "brennix_add_library(${target}): RANK is required")
    endif()
    # The test build links them shared: dozens of test programs then hold only their own code.
    if(BRENNIX_SHARED_LIBS)
        add_library(${target} SHARED ${ARG_SOURCES})
        # No export macro: the objects must compile exactly as the release's do.
        set_target_properties(${target} PROPERTIES DEFINE_SYMBOL "")
    else()
        add_library(${target} STATIC ${ARG_SOURCES})
    endif()
    file(RELATIVE_PATH relative ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
    if(relative MATCHES "^app(/|$)")
        target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/app)
    else()
        target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
    endif()
    if(ARG_DEPS)
        target_link_libraries(${target} PUBLIC ${ARG_DEPS})
    endif()
    if(ARG_QT)
        # moc reads only our headers (and configure-time ones): it need not wait until every
        # library this one links is built, which would hold the whole target's compile back.
        set_target_properties(${target} PROPERTIES AUTOMOC ON AUTOGEN_ORIGIN_DEPENDS OFF)
    endif()
    set_target_properties(${target} PROPERTIES BRENNIX_RANK ${ARG_RANK} BRENNIX_QT ${ARG_QT})
    set_property(GLOBAL APPEND PROPERTY BRENNIX_TARGETS ${target})
    brennix_target_defaults(${target})
endfunction()

# The direct link items of a target, generator-expression wrappers of static linking removed.
function(brennix_link_items target out)
    set(items)
    foreach(property LINK_LIBRARIES INTERFACE_LINK_LIBRARIES)
        get_target_property(values ${target} ${property})
        if(values)
            foreach(value IN LISTS values)
                string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" value "${value}")
                list(APPEND items "${value}")
            endforeach()
        endif()
    endforeach()
    list(REMOVE_DUPLICATES items)
    set(${out} ${items} PARENT_SCOPE)
endfunction()

function(brennix_check_layers)
    get_property(targets GLOBAL PROPERTY BRENNIX_TARGETS)
    foreach(target IN LISTS targets)
        get_target_property(rank ${target} BRENNIX_RANK)
        get_target_property(qt ${target} BRENNIX_QT)
        brennix_link_items(${target} items)
        foreach(item IN LISTS items)
            if(item MATCHES "^Qt6?::" AND NOT qt)
                message(FATAL_ERROR
                    "Layering: ${target} links ${item}, but only targets flagged QT may link Qt")
            endif()
            if(NOT TARGET ${item})
                continue()
            endif()
            get_target_property(itemRank ${item} BRENNIX_RANK)
            if(NOT itemRank)
                continue()
            endif()
            if(itemRank GREATER rank)
                message(FATAL_ERROR
                    "Layering: ${target} (rank ${rank}) links ${item} (rank ${itemRank}); "
                    "an earlier folder reaches a later one only through an interface it owns")
            endif()
            if(itemRank EQUAL rank AND NOT rank EQUAL BRENNIX_PLATFORM_RANK)
                message(FATAL_ERROR
                    "Layering: ${target} links ${item} of the same rank ${rank}")
            endif()
        endforeach()
    endforeach()
endfunction()

# zelk shares only brennix_common with the application: walk its whole link closure.
function(brennix_check_cli_closure root)
    set(pending ${root})
    set(seen)
    while(pending)
        list(POP_FRONT pending target)
        if(target IN_LIST seen OR NOT TARGET ${target})
            continue()
        endif()
        list(APPEND seen ${target})
        get_target_property(imported ${target} IMPORTED)
        if(imported)
            continue()
        endif()
        brennix_link_items(${target} items)
        foreach(item IN LISTS items)
            if(item MATCHES "^brennix_" AND NOT item STREQUAL "brennix_common")
                message(FATAL_ERROR
                    "Layering: ${root} reaches ${item} through ${target}; "
                    "the command-line client links no application code but brennix_common")
            endif()
            list(APPEND pending ${item})
        endforeach()
    endwhile()
endfunction()

# brennix_add_test(<name> LABEL <unit|qemu|ui|e2e> [GUEST] SOURCES ... [DEPS ...]): GUEST gives a
# test of any label the test guest (its fixture and BRENNIX_TEST_GUEST_DIR), as qemu tests have.
function(brennix_add_test name)
    cmake_parse_arguments(ARG "GUEST;PROPERTY_TESTS" "LABEL;ENVIRONMENT" "SOURCES;DEPS" ${ARGN})
    # Property tests run with RapidCheck's fixed seed unless the test sets its own parameters.
    if(ARG_PROPERTY_TESTS AND NOT ARG_ENVIRONMENT)
        set(ARG_ENVIRONMENT "RC_PARAMS=seed=20261217")
    endif()
    set(labels unit qemu ui e2e)
    if(NOT ARG_LABEL IN_LIST labels)
        message(FATAL_ERROR "brennix_add_test(${name}): LABEL must be one of ${labels}")
    endif()
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
    # Property tests (RapidCheck) run with a fixed seed, so that every run tries the same cases.
    if(ARG_PROPERTY_TESTS)
        target_link_libraries(${name} PRIVATE rapidcheck rapidcheck_gtest)
    endif()
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    brennix_target_defaults(${name})

    # A hang guard, not a speed goal.
    if(ARG_LABEL STREQUAL "unit")
        set(timeout 120)
    else()
        set(timeout 600)
    endif()
    set(properties LABELS ${ARG_LABEL} TIMEOUT ${timeout})
    # The test guest: every qemu test, and tests of other labels that ask for it with GUEST.
    if(ARG_LABEL STREQUAL "qemu" OR ARG_GUEST)
        if(ARG_PROPERTY_TESTS)
            message(FATAL_ERROR "brennix_add_test(${name}): property tests boot no guest")
        endif()
        list(APPEND properties FIXTURES_REQUIRED guest
            ENVIRONMENT "BRENNIX_TEST_GUEST_DIR=${BRENNIX_TEST_GUEST_DIR}")
    elseif(ARG_ENVIRONMENT)
        # One variable for every test of the executable (RapidCheck's fixed seed, for one).
        list(APPEND properties ENVIRONMENT "${ARG_ENVIRONMENT}")
    endif()
    # A parameterised case is named by its suite's name generator; NO_PRETTY_VALUES keeps the
    # printed parameter (an address, for some) out of the name.
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES PROPERTIES ${properties})
endfunction()

# brennix_add_benchmark(<name> SOURCES ... [DEPS ...]): built by the test build, not run by ctest.
function(brennix_add_benchmark name)
    cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark_main)
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
    brennix_target_defaults(${name})
endfunction()
