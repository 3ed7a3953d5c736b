# The Windows build (cross-compiled with MinGW-w64): libusb-1.0 and GoogleTest
# built for Windows outside the source tree by scripts/windows-deps, and Wine
# to run what was built.
execute_process(
    COMMAND ${PROJECT_SOURCE_DIR}/scripts/windows-deps
    OUTPUT_VARIABLE windows_deps
    RESULT_VARIABLE windows_deps_failed)
if(windows_deps_failed)
    message(FATAL_ERROR "scripts/windows-deps failed: libusb and GoogleTest for Windows are missing")
endif()
string(REGEX MATCH "libusb ([^\n]+)" _ "${windows_deps}")
set(FRAME_STATS_WINDOWS_LIBUSB ${CMAKE_MATCH_1})
string(REGEX MATCH "googletest ([^\n]+)" _ "${windows_deps}")
set(FRAME_STATS_WINDOWS_GTEST ${CMAKE_MATCH_1})
list(APPEND CMAKE_FIND_ROOT_PATH ${FRAME_STATS_WINDOWS_LIBUSB} ${FRAME_STATS_WINDOWS_GTEST})
# pkg-config reads the Windows libusb's file only, never the build machine's.
set(ENV{PKG_CONFIG_LIBDIR} ${FRAME_STATS_WINDOWS_LIBUSB}/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# The DLL the executable needs beside it.
set(FRAME_STATS_LIBUSB_DLL ${FRAME_STATS_WINDOWS_LIBUSB}/bin/libusb-1.0.dll)

# Test programs run under Wine, with a Wine prefix of this build tree's own.
set(CMAKE_CROSSCOMPILING_EMULATOR
    ${CMAKE_COMMAND} -E env WINEPREFIX=${PROJECT_BINARY_DIR}/wineprefix
    ${PROJECT_SOURCE_DIR}/scripts/wine-run)
