# The date the man pages carry, the same for every build of the same source:
# SOURCE_DATE_EPOCH when set (a package build sets it from its changelog),
# else the date of the checked-out commit, else the date of CMakeLists.txt
# (a source tree without git history).
function(frame_stats_source_date out_var)
    if(DEFINED ENV{SOURCE_DATE_EPOCH})
        string(TIMESTAMP date "%Y-%m-%d" UTC)
        set(${out_var} "${date}" PARENT_SCOPE)
        return()
    endif()
    set(epoch "")
    find_package(Git QUIET)
    if(Git_FOUND AND EXISTS "${PROJECT_SOURCE_DIR}/.git")
        execute_process(COMMAND "${GIT_EXECUTABLE}" log -1 --format=%ct
                        WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}"
                        OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    endif()
    if(epoch MATCHES "^[0-9]+$")
        # string(TIMESTAMP) reads the time from SOURCE_DATE_EPOCH when it is set.
        set(ENV{SOURCE_DATE_EPOCH} "${epoch}")
        string(TIMESTAMP date "%Y-%m-%d" UTC)
        unset(ENV{SOURCE_DATE_EPOCH})
    else()
        file(TIMESTAMP "${PROJECT_SOURCE_DIR}/CMakeLists.txt" date "%Y-%m-%d" UTC)
    endif()
    set(${out_var} "${date}" PARENT_SCOPE)
endfunction()
