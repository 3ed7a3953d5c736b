#pragma once

// The operating system the tool runs on, as one line: "Linux 6.1.0-18-amd64
// x86_64" (uname's system, release and machine), "Windows 10.0.19045
// x86_64" (the version the system itself reports, which no compatibility
// setting changes). Always terminates `out`.
void describe_host_system(char* out, int size);
