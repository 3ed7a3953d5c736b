/*
 * Writes a one-line description of the host system into the caller's buffer, cut by snprintf to
 * `size`. On Windows it looks up RtlGetVersion in ntdll at run time and gives only the
 * architecture when that fails; elsewhere it joins uname's system, release and machine.
 */
#include "platform/host_system.h"

#include <cstdio>

#ifdef _WIN32
#include <windows.h>

namespace {
using rtl_get_version = LONG(WINAPI*)(OSVERSIONINFOW*);

// Maps the native processor architecture, not an emulated one, to a short name; any architecture
// not listed is "unknown".
const char* machine_name() {
    SYSTEM_INFO info{};
    GetNativeSystemInfo(&info);
    switch (info.wProcessorArchitecture) {
        case PROCESSOR_ARCHITECTURE_AMD64:
            return "x86_64";
        case PROCESSOR_ARCHITECTURE_ARM64:
            return "arm64";
        case PROCESSOR_ARCHITECTURE_INTEL:
            return "x86";
        default:
            return "unknown";
    }
}
}  // namespace

void describe_host_system(char* out, int size) {
    // GetVersionEx answers what the program's manifest claims to support;
    // ntdll's RtlGetVersion answers the real version.
    OSVERSIONINFOW version{};
    version.dwOSVersionInfoSize = sizeof version;
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    const FARPROC found = ntdll != nullptr ? GetProcAddress(ntdll, "RtlGetVersion") : nullptr;
    const auto get = reinterpret_cast<rtl_get_version>(reinterpret_cast<void (*)()>(found));
    // RtlGetVersion answers 0 (STATUS_SUCCESS) when it filled `version`; any other status, or a
    // missing entry point, leaves only the architecture.
    if (get == nullptr || get(&version) != 0) {
        std::snprintf(out, static_cast<std::size_t>(size), "Windows %s", machine_name());
        return;
    }
    std::snprintf(out, static_cast<std::size_t>(size), "Windows %lu.%lu.%lu %s",
                  static_cast<unsigned long>(version.dwMajorVersion),
                  static_cast<unsigned long>(version.dwMinorVersion),
                  static_cast<unsigned long>(version.dwBuildNumber), machine_name());
}

#else

#include <sys/utsname.h>

void describe_host_system(char* out, int size) {
    utsname name{};
    if (uname(&name) != 0) {
        std::snprintf(out, static_cast<std::size_t>(size), "%s", "unknown");
        return;
    }
    std::snprintf(out, static_cast<std::size_t>(size), "%s %s %s", name.sysname, name.release,
                  name.machine);
}

#endif
