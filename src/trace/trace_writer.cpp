#include "trace/trace_writer.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "platform/clock.h"
#include "platform/output_file.h"
#include "platform/output_write.h"
#include "platform/stop_signal.h"
#include "text/escape.h"
#include "trace/trace_checksum.h"

namespace {
struct trace_state {
    std::FILE* file = nullptr;
    const char* path = nullptr;
    bool on = false;  // records are being written
    int create_error = 0;
    int write_error = 0;
    std::int64_t origin_ms = 0;
    std::uint32_t crc = 0;    // of every byte written so far
    bool stop_noted = false;  // the stop signal has its record
};
trace_state g_trace;

// Records are written through this fixed buffer; payloads larger than it go
// straight to the file.
char g_write_buffer[1 << 16];

void put(const void* bytes, std::size_t size) {
    if (!g_trace.on || size == 0) return;
    g_trace.crc = crc32_update(g_trace.crc, bytes, size);
    if (std::fwrite(bytes, 1, size, g_trace.file) != size) {
        // Nothing more is written; the run goes on and the end says why.
        g_trace.write_error = errno != 0 ? errno : EIO;
        g_trace.on = false;
    }
}

void write_record(const trace_record& r, const void* data = nullptr, std::size_t size = 0) {
    std::uint8_t head[trace_record_head_size];
    put_record_head(r, static_cast<std::uint32_t>(size), head);
    put(head, sizeof head);
    put(data, size);
    std::uint8_t checksum[trace_checksum_size];
    put_le(checksum, g_trace.crc, trace_checksum_size);
    put(checksum, sizeof checksum);
}

// Milliseconds since the trace began; the format keeps 32 bits of them.
std::uint32_t trace_ms() {
    return static_cast<std::uint32_t>(monotonic_ms() - g_trace.origin_ms);
}

// A stop signal goes into the conversation where the run first sees it:
// after the call it arrived in, or before the next one.
void note_stop() {
    const int signal = stop_requested();
    if (signal == 0 || g_trace.stop_noted) return;
    g_trace.stop_noted = true;
    trace_record r;
    r.kind = trace_kind::stop;
    r.start_ms = trace_ms();
    r.value = signal;
    write_record(r);
}

void write_text_record(char kind, const char* text) {
    trace_record r;
    r.kind = kind;
    write_record(r, text, std::min<std::size_t>(std::strlen(text), trace_max_record_data));
}
}  // namespace

void trace_start(const char* path, int argc, char** argv, int skip_first, int skip_count) {
    g_trace = trace_state{};
    g_trace.path = path;
    g_trace.file = open_output_file(path, output_kind::binary);
    if (g_trace.file == nullptr) {
        // A stop signal ended the wait for a FIFO's reader: the run ends.
        if (errno == EINTR && stop_requested() != 0) return;
        g_trace.create_error = errno != 0 ? errno : EIO;
        return;
    }
    std::setvbuf(g_trace.file, g_write_buffer, _IOFBF, sizeof g_write_buffer);
    g_trace.on = true;
    g_trace.origin_ms = monotonic_ms();
    char line[32];
    const int length =
        std::snprintf(line, sizeof line, "%s%d\n", trace_magic_line, trace_format_version);
    put(line, static_cast<std::size_t>(length));
    write_text_record(trace_kind::version, "frame_stats " FRAME_STATS_VERSION);
    for (int i = 1; i < argc; ++i) {
        if (i >= skip_first && i < skip_first + skip_count) continue;
        write_text_record(trace_kind::argument, argv[i]);
    }
}

void trace_finish(char* problem, int size) {
    problem[0] = '\0';
    if (g_trace.file != nullptr) {
        // After the stop signal, if one came. The end record's duration
        // field holds 2^32 - start, as traces have always carried it.
        trace_record end = trace_begin(trace_kind::end);
        end.duration_ms = 0U - end.start_ms;
        write_record(end);
        if (g_trace.on && std::fflush(g_trace.file) != 0) g_trace.write_error = errno;
        if (output_write_error(g_trace.file) != 0) {
            g_trace.write_error = output_write_error(g_trace.file);
        }
        if (std::fclose(g_trace.file) != 0 && g_trace.write_error == 0) {
            g_trace.write_error = errno;
        }
    }
    const int error = g_trace.create_error != 0 ? g_trace.create_error : g_trace.write_error;
    if (error != 0) {
        char path[1024];
        escape_for_message(g_trace.path, path, sizeof path, 200);
        std::snprintf(problem, static_cast<std::size_t>(size),
                      "trace incomplete: cannot %s '%s': %s",
                      g_trace.create_error != 0 ? "create" : "write", path,
                      g_trace.create_error != 0 ? std::strerror(error) : write_failure_text(error));
    }
    g_trace = trace_state{};
}

bool trace_writing() {
    return g_trace.on;
}

trace_record trace_begin(char kind) {
    note_stop();
    trace_record r;
    r.kind = kind;
    r.start_ms = trace_ms();
    return r;
}

void trace_end(trace_record& r, const void* data, std::size_t size) {
    r.duration_ms = trace_ms() - r.start_ms;
    write_record(r, data, size);
    note_stop();
}
