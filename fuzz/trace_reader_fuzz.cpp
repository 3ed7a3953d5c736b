// libFuzzer entry: every input is read as a trace; a violated check ends the
// process like a sanitizer report does.

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "trace_reader_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string violation = check_trace_bytes(data, size);
    if (!violation.empty()) {
        std::fprintf(stderr, "trace_reader_fuzz: %s\n", violation.c_str());
        std::abort();
    }
    return 0;
}
