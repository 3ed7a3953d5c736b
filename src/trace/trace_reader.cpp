/*
 * Reads a frame_stats trace from a file or from bytes in memory into a recording and refuses it at
 * the first impossible byte. parse reads the first line, then loops: take fills a fixed head,
 * fault checks its fields against its kind, then the data and, from version 2 on, the running
 * CRC-32 follow. Version and argument records fill tool and arguments, the end record stops the
 * loop, and every other record goes to calls. A trace cut short is accepted with complete false;
 * read_replayable_trace refuses that. kind_name, status_name and describe turn entries into text.
 */
#include "trace/trace_reader.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "trace/trace_checksum.h"
#include "trace/trace_format.h"

namespace trace {

namespace {

// strchr also finds the terminator when asked for '\0', so a zero kind byte would pass without the
// first test.
bool known_kind(char kind) {
    return kind != '\0' && std::strchr("VAIXLFDOUNPGQCSKMHBWTE", kind) != nullptr;
}

// Only fault calls this, and parse hands fault only kinds that known_kind accepted, so the '\0'
// case does not arise.
bool is(char kind, const char* kinds) {
    return std::strchr(kinds, kind) != nullptr;
}

// 0 and libusb's LIBUSB_ERROR_* values: -1 to -12, and -99.
bool known_status(std::int32_t s) {
    return (s <= 0 && s >= -12) || s == -99;
}

// Up to at_most bytes as space-separated hex, with " ..." when there are more: {0x01, 0xab} gives
// "01 ab". Each piece is at most three characters, which fits b.
std::string hex(const std::vector<std::uint8_t>& bytes, std::size_t at_most) {
    std::string out;
    char b[4];
    for (std::size_t i = 0; i < bytes.size() && i < at_most; ++i) {
        std::snprintf(b, sizeof b, i == 0 ? "%02x" : " %02x", bytes[i]);
        out += b;
    }
    if (bytes.size() > at_most) out += " ...";
    return out;
}

// Where the bytes come from: a file, read as it goes, or bytes in memory.
struct source {
    std::FILE* file = nullptr;
    const std::vector<std::uint8_t>* bytes = nullptr;
    std::size_t at = 0;  // bytes consumed so far
};

// Returns fewer than n bytes at the end of the input; at counts what was consumed, which gives the
// byte offsets in errors and keeps the memory case from reading past the vector.
std::size_t take(source& s, void* out, std::size_t n) {
    std::size_t got = 0;
    if (s.file != nullptr) {
        got = std::fread(out, 1, n, s.file);
    } else {
        got = std::min(n, s.bytes->size() - s.at);
        if (got > 0) std::memcpy(out, s.bytes->data() + s.at, got);
    }
    s.at += got;
    return got;
}

// Devices named by their index in the list, by the device of an open
// handle, or by none.
constexpr const char* listed_device = "DOUNP";
// Listed kinds must always name a device in the list; handle kinds may instead name none with
// trace_no_device.
constexpr const char* handle_device = "QGCSKMHB";

// What is impossible in a record's head, or "" when nothing is. The checks
// follow what the tool writes for each kind (docs/trace-format.md).
// One check per field and kind, in the order the format gives them: split up,
// the rules would no longer read as the format's table.
// NOLINTNEXTLINE(readability-function-cognitive-complexity)
std::string fault(const entry& e, std::uint32_t size, std::int64_t device_count) {
    const char k = e.kind;
    char text[128];
    // An endpoint address keeps bits 0x70 clear: 0x81 passes, 0x91 is refused. Records of any
    // other kind must carry endpoint 0.
    if (is(k, "BH")) {
        if ((e.endpoint & 0x70) != 0) {
            std::snprintf(text, sizeof text, "endpoint 0x%02x is not an endpoint address",
                          e.endpoint);
            return text;
        }
    } else if (e.endpoint != 0) {
        std::snprintf(text, sizeof text, "endpoint 0x%02x on a record that has none", e.endpoint);
        return text;
    }
    // device_count is the largest count that a get_device_list record before this one answered, so
    // a listed-kind record before any list is refused with count 0.
    if (is(k, listed_device) || (is(k, handle_device) && e.device != trace_no_device)) {
        if (e.device >= device_count) {
            return "device index " + std::to_string(e.device) +
                   " is out of range (the device list holds " + std::to_string(device_count) + ")";
        }
    } else if (e.device != trace_no_device) {
        return "device index " + std::to_string(e.device) + " on a record that names none";
    }
    // Only bulk transfers carry a time-out.
    if (k != trace_kind::bulk && e.timeout != 0) {
        return "time-out " + std::to_string(e.timeout) + " on a record that has none";
    }

    // get_port_numbers gives its room in value and get_string_descriptor_ascii in transferred;
    // either bounds a non-negative result.
    const std::int32_t room = k == trace_kind::port_numbers ? e.value : e.transferred;
    // Calls that answer only a status need a known libusb code; version, argument, wait, stop,
    // free_list, close, exit and end need 0; a device list answers an error or a count below
    // 0xFFFF; bus and address answer 0 to 255; ports and strings answer an error or a length
    // within room. For example, a list answering 3 passes and one answering -100 does not.
    bool result_ok = known_status(e.result);
    if (is(k, "VAWTFCXE")) {
        result_ok = e.result == 0;
    } else if (k == trace_kind::device_list) {
        result_ok = (result_ok && e.result < 0) || (e.result >= 0 && e.result < trace_no_device);
    } else if (is(k, "UN")) {
        result_ok = e.result >= 0 && e.result <= 255;
    } else if (is(k, "PG")) {
        result_ok = (result_ok && e.result < 0) || (e.result >= 0 && e.result <= room);
    }
    if (!result_ok) {
        // Kinds that only answer a status say "unknown status"; the rest say "impossible answer".
        return (is(k, "IDOQSKMHB") ? "unknown status " : "impossible answer ") +
               std::to_string(e.result);
    }

    // Value must be 0 unless the kind sets a rule: set_configuration, auto_detach and claim take
    // any value; bulk 0 to trace_max_record_data; wait and ports non-negative; stop 1 to 64;
    // string index 0 to 255; free_list 0 or 1.
    bool value_ok = e.value == 0 || is(k, "SKM");
    if (k == trace_kind::bulk) {
        value_ok = e.value >= 0 && static_cast<std::uint32_t>(e.value) <= trace_max_record_data;
    } else if (k == trace_kind::wait || k == trace_kind::port_numbers) {
        value_ok = e.value >= 0;
    } else if (k == trace_kind::stop) {
        value_ok = e.value >= 1 && e.value <= 64;
    } else if (k == trace_kind::string) {
        value_ok = e.value >= 0 && e.value <= 255;
    } else if (k == trace_kind::free_list) {
        value_ok = e.value == 0 || e.value == 1;
    }
    if (!value_ok) return "value " + std::to_string(e.value) + " is impossible here";

    // Transferred must be 0 except for bulk (0 to the length asked), get_configuration (0 to 255
    // on success, else 0) and strings (non-negative).
    bool transferred_ok = e.transferred == 0;
    if (k == trace_kind::bulk) {
        transferred_ok = e.transferred >= 0 && e.transferred <= e.value;
    } else if (k == trace_kind::get_configuration) {
        transferred_ok =
            e.result == 0 ? e.transferred >= 0 && e.transferred <= 255 : e.transferred == 0;
    } else if (k == trace_kind::string) {
        transferred_ok = e.transferred >= 0;
    }
    if (!transferred_ok) {
        if (k == trace_kind::bulk) {
            // For example "20 bytes transferred, 16 asked".
            return std::to_string(e.transferred) + " bytes transferred, " +
                   std::to_string(e.value) + " asked";
        }
        return "transferred " + std::to_string(e.transferred) + " is impossible here";
    }

    // The data a record must carry: a bulk IN transfer carries what was received and an OUT one
    // what was sent, so IN 0x81 asking 512 and getting 100 carries 100 bytes; a descriptor carries
    // 18 bytes on success; ports and strings carry result bytes; version and argument may carry
    // any size.
    std::uint32_t wanted = 0;
    if (k == trace_kind::bulk) {
        wanted = static_cast<std::uint32_t>(e.is_in() ? e.transferred : e.value);
    } else if (k == trace_kind::descriptor) {
        wanted = e.result == 0 ? 18 : 0;
    } else if (is(k, "PG")) {
        wanted = static_cast<std::uint32_t>(std::max(e.result, 0));
    } else if (is(k, "VA")) {
        wanted = size;
    }
    if (size != wanted) {
        return std::to_string(size) + " bytes of data where " + std::to_string(wanted) + " belong";
    }
    // The empty string means the head passed every check.
    return "";
}

// One pass over the records, each checked before it is kept; the checksum,
// the order of start times and the closing record are tracked across them.
// NOLINTNEXTLINE(readability-function-cognitive-complexity)
bool parse(source& in, recording& out, std::string& error) {
    // Starts from an empty recording, so nothing from an earlier call to parse remains in out.
    out = recording{};
    // The first line, read on its own: anything else is refused before more
    // of the file is read.
    char first[64];
    std::size_t line_length = 0;
    bool line_ended = false;
    // One byte at a time, so nothing past the newline is consumed; "frame_stats trace 2\n" takes
    // 20 bytes, and a line longer than 64 bytes is refused.
    while (line_length < sizeof first && take(in, first + line_length, 1) == 1) {
        if (first[line_length++] == '\n') {
            line_ended = true;
            break;
        }
    }
    const std::size_t magic_length = std::strlen(trace_magic_line);
    // A line of just the magic and a newline gets past this test; its empty version is refused
    // below.
    if (!line_ended || line_length < magic_length + 1 ||
        std::memcmp(first, trace_magic_line, magic_length) != 0) {
        error = "not a frame_stats trace (its first line is not \"frame_stats trace N\")";
        return false;
    }
    // line_length is at least 19 here, so the index is at least 17 and stays within the line.
    if (first[line_length - 2] == '\r') {
        // Only a conversion to text line breaks on the way makes a CR here.
        error =
            "its first line ends in CR LF: the trace was copied as text, which changes its "
            "bytes; copy it as a binary file";
        return false;
    }
    const std::string version(first + magic_length, first + line_length - 1);
    // The version is compared as text, so "02" is refused.
    if (version != "1" && version != std::to_string(trace_format_version)) {
        error = "trace format version " + version + " is not supported (this reader knows 1 and " +
                std::to_string(trace_format_version) + ")";
        return false;
    }
    out.version = version == "1" ? 1 : trace_format_version;
    const bool checked = out.version >= 2;
    // The checksum covers every byte of the file before it, so it starts with the first line,
    // newline included.
    std::uint32_t crc = crc32_update(0, first, line_length);

    // cut_at moves past each whole record, so a trace cut short reports where its last whole
    // record ended.
    out.cut_at = line_length;
    std::int64_t device_count = 0;
    std::int64_t previous_start = 0;
    const auto refuse = [&](std::size_t at, const std::string& what) {
        error = "byte " + std::to_string(at) + ": " + what;
        return false;
    };
    for (;;) {
        const std::size_t at = in.at;
        std::uint8_t head[trace_record_head_size];
        // A short head, data or checksum ends the loop without error: the trace was cut short, and
        // complete stays false.
        if (take(in, head, sizeof head) != sizeof head) break;  // cut short
        std::uint32_t size = 0;
        entry e{get_record_head(head, size), {}, at};
        if (!known_kind(e.kind)) {
            char text[48];
            std::snprintf(text, sizeof text, "unknown record kind 0x%02x", head[0]);
            return refuse(at, text);
        }
        // Checked before the resize below, so a damaged size field cannot make it allocate more
        // than 1 MiB.
        if (size > trace_max_record_data) {
            return refuse(at, std::string(kind_name(e.kind)) + " record: size " +
                                  std::to_string(size) + " is larger than any record");
        }
        std::string what = fault(e, size, device_count);
        // Start times may repeat but not go back.
        if (what.empty() && e.start_ms < previous_start) {
            what = "start " + std::to_string(e.start_ms) + " ms is before the previous record's " +
                   std::to_string(previous_start) + " ms";
        }
        if (!what.empty()) return refuse(at, std::string(kind_name(e.kind)) + " record: " + what);
        e.data.resize(size);
        if (take(in, e.data.data(), size) != size) break;
        if (checked) {
            // Head and data are added to the running CRC and compared with the stored value. The
            // stored bytes are then added too, since the next checksum also covers this one.
            crc = crc32_update(crc32_update(crc, head, sizeof head), e.data.data(), size);
            std::uint8_t stored[trace_checksum_size];
            if (take(in, stored, sizeof stored) != sizeof stored) break;
            if (get_le(stored, trace_checksum_size) != crc) {
                return refuse(in.at - sizeof stored,
                              "checksum mismatch (this record or one before it is damaged)");
            }
            crc = crc32_update(crc, stored, sizeof stored);
        }
        // Updated only after the record passed every check.
        previous_start = e.start_ms;
        // Error answers are negative, so they never lower the count.
        if (e.kind == trace_kind::device_list && e.result > device_count) {
            device_count = e.result;
        }

        if (e.kind == trace_kind::version) {
            out.tool.assign(e.data.begin(), e.data.end());
        } else if (e.kind == trace_kind::argument) {
            out.arguments.emplace_back(e.data.begin(), e.data.end());
        } else if (e.kind == trace_kind::end) {
            // In version 2, any byte after the end record is refused; a version 1 trace is not
            // read past it.
            out.complete = true;
            std::uint8_t more = 0;
            if (checked && take(in, &more, 1) == 1) {
                return refuse(in.at - 1, "data after the end record");
            }
            return true;
        } else {
            out.calls.push_back(std::move(e));
        }
        out.cut_at = in.at;
    }
    return true;
}

}  // namespace

// The same checks as read_trace, over bytes already in memory.
bool parse_trace(const std::vector<std::uint8_t>& bytes, recording& out, std::string& error) {
    source in;
    in.bytes = &bytes;
    return parse(in, out, error);
}

bool read_trace(const std::string& path, recording& out, std::string& error) {
    // Opened as binary, so that no text conversion alters the bytes the checksums cover.
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        error = "cannot read " + path + ": " + std::strerror(errno);
        return false;
    }
    source in;
    in.file = file;
    const bool ok = parse(in, out, error);
    // A read error looks to parse like a trace cut short, so it is checked here and reported at
    // the offset where reading stopped.
    const bool read_error = std::ferror(file) != 0;
    std::fclose(file);
    if (ok && read_error) {
        error = "cannot read " + path + " at byte " + std::to_string(in.at);
        return false;
    }
    // Every parse error is prefixed with the path.
    if (!ok) error = path + ": " + error;
    return ok;
}

bool read_replayable_trace(const std::string& path, recording& out, std::string& error) {
    if (!read_trace(path, out, error)) return false;
    if (out.complete) return true;
    // A trace without its end record passes read_trace but cannot be replayed; cut_at says where
    // it stops.
    error = path + ": byte " + std::to_string(out.cut_at) +
            ": the trace ends without its end record (the recorded run was cut short)";
    return false;
}

// The libusb function names without their prefix, the non-call kinds in words, and "unknown" for
// any other letter.
const char* kind_name(char kind) {
    switch (kind) {
        case trace_kind::init:
            return "init";
        case trace_kind::exit:
            return "exit";
        case trace_kind::device_list:
            return "get_device_list";
        case trace_kind::free_list:
            return "free_device_list";
        case trace_kind::descriptor:
            return "get_device_descriptor";
        case trace_kind::open:
            return "open";
        case trace_kind::close:
            return "close";
        case trace_kind::bus_number:
            return "get_bus_number";
        case trace_kind::port_numbers:
            return "get_port_numbers";
        case trace_kind::address:
            return "get_device_address";
        case trace_kind::get_configuration:
            return "get_configuration";
        case trace_kind::string:
            return "get_string_descriptor_ascii";
        case trace_kind::configuration:
            return "set_configuration";
        case trace_kind::auto_detach:
            return "set_auto_detach_kernel_driver";
        case trace_kind::claim:
            return "claim_interface";
        case trace_kind::clear_halt:
            return "clear_halt";
        case trace_kind::bulk:
            return "bulk_transfer";
        case trace_kind::wait:
            return "wait";
        case trace_kind::stop:
            return "stop signal";
        case trace_kind::version:
            return "version";
        case trace_kind::argument:
            return "argument";
        case trace_kind::end:
            return "end";
        default:
            return "unknown";
    }
}

std::string status_name(int status) {
    static const char* const names[] = {"LIBUSB_SUCCESS",
                                        "LIBUSB_ERROR_IO",
                                        "LIBUSB_ERROR_INVALID_PARAM",
                                        "LIBUSB_ERROR_ACCESS",
                                        "LIBUSB_ERROR_NO_DEVICE",
                                        "LIBUSB_ERROR_NOT_FOUND",
                                        "LIBUSB_ERROR_BUSY",
                                        "LIBUSB_ERROR_TIMEOUT",
                                        "LIBUSB_ERROR_OVERFLOW",
                                        "LIBUSB_ERROR_PIPE",
                                        "LIBUSB_ERROR_INTERRUPTED",
                                        "LIBUSB_ERROR_NO_MEM",
                                        "LIBUSB_ERROR_NOT_SUPPORTED"};
    // Indexed by the negated status: 0 gives LIBUSB_SUCCESS and -7 gives names[7],
    // LIBUSB_ERROR_TIMEOUT. -99 has its own name, and anything else, such as 5, is shown as a
    // number.
    if (status <= 0 && -status < static_cast<int>(std::size(names))) return names[-status];
    if (status == -99) return "LIBUSB_ERROR_OTHER";
    return std::to_string(status);
}

// answer adds what the call answered and timeout adds a bulk transfer's time-out. For example, a
// bulk IN record gives "bulk_transfer 0x81 length 512 -> LIBUSB_SUCCESS, 512 bytes", while an OUT
// one also shows up to 16 of its bytes in hex.
std::string describe(const entry& e, bool answer, bool timeout) {
    char text[160];
    std::string out = kind_name(e.kind);
    switch (e.kind) {
        case trace_kind::bulk:
            std::snprintf(text, sizeof text, " 0x%02x length %d", e.endpoint, e.value);
            out += text;
            if (timeout) out += " timeout " + std::to_string(e.timeout);
            if (!e.is_in()) out += " [" + hex(e.data, 16) + "]";
            if (answer) {
                out += " -> " + status_name(e.result) + ", " + std::to_string(e.transferred) +
                       " bytes";
            }
            return out;
        case trace_kind::clear_halt:
            std::snprintf(text, sizeof text, " 0x%02x", e.endpoint);
            out += text;
            break;
        case trace_kind::wait:
            return out + " " + std::to_string(e.value) + " ms";
        case trace_kind::stop:
            return out + " " + std::to_string(e.value);
        case trace_kind::configuration:
        case trace_kind::auto_detach:
        case trace_kind::claim:
        case trace_kind::free_list:
        case trace_kind::string:
            out += " " + std::to_string(e.value);
            break;
        default:
            break;
    }
    // The same kinds as listed_device: only these name a device by its index in the list.
    if (e.device != trace_no_device && std::strchr("DOUNP", e.kind) != nullptr) {
        out += " (device " + std::to_string(e.device) + ")";
    }
    // exit, close and free_list answer nothing.
    const bool has_result = e.kind != trace_kind::exit && e.kind != trace_kind::close &&
                            e.kind != trace_kind::free_list;
    if (answer && has_result) {
        // These answer a number (or text of that length) when they succeed.
        const bool counts = std::strchr("LUNPG", e.kind) != nullptr && e.result >= 0;
        // For example a list answering 3 reads "-> 3 devices", a string answering 5 is followed by
        // its text in quotes, and a successful get_configuration adds the configuration from
        // transferred.
        out += " -> " + (counts ? std::to_string(e.result) : status_name(e.result));
        if (counts && e.kind == trace_kind::device_list) out += " devices";
        if (e.kind == trace_kind::get_configuration && e.result == 0) {
            out += ", " + std::to_string(e.transferred);
        }
        if (counts && e.kind == trace_kind::string) {
            out += " \"" + std::string(e.data.begin(), e.data.end()) + "\"";
        }
    }
    return out;
}

}  // namespace trace
