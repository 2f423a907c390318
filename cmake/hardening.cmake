# The hardening Debian builds its packages with, as dpkg-buildflags gives it
# (with bindnow, which Debian leaves to each package): stack protector, format
# checks and fortified functions when compiling, full RELRO when linking. The
# build type keeps its own optimisation and debug flags; fortified functions
# need optimisation, so a Debug build is refused.
if(CMAKE_BUILD_TYPE STREQUAL "Debug")
    message(FATAL_ERROR "GLIX_HARDEN needs an optimised build (Release or RelWithDebInfo): "
                        "the fortified functions are only used with optimisation")
endif()
find_program(GLIX_DPKG_BUILDFLAGS dpkg-buildflags)
if(NOT GLIX_DPKG_BUILDFLAGS)
    message(FATAL_ERROR "GLIX_HARDEN needs dpkg-buildflags (Debian: dpkg-dev)")
endif()

function(glix_dpkg_buildflags flag out)
    execute_process(
        COMMAND ${CMAKE_COMMAND} -E env
            "DEB_BUILD_MAINT_OPTIONS=hardening=+all reproducible=-fixfilepath,-fixdebugpath"
            "DEB_${flag}_MAINT_STRIP=-g -O2"
            ${GLIX_DPKG_BUILDFLAGS} --get ${flag}
        OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE
        COMMAND_ERROR_IS_FATAL ANY)
    separate_arguments(flags UNIX_COMMAND "${flags}")
    set(${out} ${flags} PARENT_SCOPE)
endfunction()

glix_dpkg_buildflags(CPPFLAGS glix_cppflags)
glix_dpkg_buildflags(CXXFLAGS glix_cxxflags)
glix_dpkg_buildflags(LDFLAGS glix_ldflags)
list(JOIN glix_cppflags " " glix_shown_cppflags)
list(JOIN glix_cxxflags " " glix_shown_cxxflags)
list(JOIN glix_ldflags " " glix_shown_ldflags)
message(STATUS "Hardening (dpkg-buildflags): ${glix_shown_cppflags} ${glix_shown_cxxflags}; linking: ${glix_shown_ldflags}")
target_compile_options(glix_options INTERFACE ${glix_cppflags} ${glix_cxxflags})
target_link_options(glix_options INTERFACE ${glix_ldflags})
