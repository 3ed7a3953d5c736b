#pragma once

// Reads a trace that `frame_stats --trace FILE` wrote: the run's arguments,
// the tool's version, and every libusb call and wait in order, with the
// bytes each transfer moved (layout: trace/trace_format.h and
// docs/trace-format.md).

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "trace/trace_format.h"

namespace trace {

// A record as read: its head, its data and where it stands in the file.
struct entry : trace_record {
    std::vector<std::uint8_t> data;
    std::size_t offset = 0;  // of the record in the file
};

struct recording {
    int version = 0;
    std::string tool;                    // e.g. "frame_stats 1.0.0"
    std::vector<std::string> arguments;  // argv[1] on, without --trace FILE
    std::vector<entry> calls;            // every call and wait, in order
    bool complete = false;               // the run ended and the trace was written whole
    std::size_t cut_at = 0;              // where a trace that is not complete ends
};

// Reads the trace at `path` record by record. False, with one line in
// `error`, when the file cannot be read, is not a trace, is of a version this
// reader does not know, or is damaged: a record that fails its checksum or
// holds an impossible value is named by its byte offset and what is wrong
// ("byte 1234: bulk_transfer record: 40000 bytes transferred, 64 asked").
// A trace cut short (a killed run, a full disk) is read up to its last whole
// record, with `complete` false.
bool read_trace(const std::string& path, recording& out, std::string& error);
bool parse_trace(const std::vector<std::uint8_t>& bytes, recording& out, std::string& error);

// A replay refuses a trace it cannot trust with this status.
constexpr int status_refused = 122;
// As read_trace, and a trace cut short is refused too: what the run did
// after its last record is unknown.
bool read_replayable_trace(const std::string& path, recording& out, std::string& error);

// The libusb function a kind stands for ("bulk_transfer", "wait", ...), or
// the record ("version", "argument", "end").
const char* kind_name(char kind);
// libusb's name of a status ("LIBUSB_ERROR_TIMEOUT"), or the number.
std::string status_name(int status);
// A call as one line of text, e.g.
// "bulk_transfer 0x81 length 64 timeout 200 -> LIBUSB_ERROR_TIMEOUT, 0 bytes".
// With `answer` false, only what the call asked for; with `timeout` false,
// without a transfer's time-out.
std::string describe(const entry& e, bool answer = true, bool timeout = true);

}  // namespace trace
