/*
 * Reads the binary trace format into a recording and turns its entries into text for messages.
 * parse_trace checks the first text line for the magic and version, then walks fixed-size record
 * heads, each followed by its data: version and argument records fill the recording's tool and
 * arguments, an end record marks it complete, and every other known record becomes a call.
 * kind_name, status_name and describe render one entry for messages.
 */
#include "trace/trace_file.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "device/usb_trace_format.h"

namespace trace {

namespace {

// Little-endian read of `bytes` bytes, taken from the highest byte down: for p = {0x34, 0x12} and
// bytes 2, value becomes 0x12, then 0x1234.
std::uint32_t le(const std::uint8_t* p, int bytes) {
    std::uint32_t value = 0;
    for (int i = bytes - 1; i >= 0; --i) value = value << 8 | p[i];
    return value;
}

bool known_kind(char kind) {
    // strchr also finds the string's terminating NUL, so without the second test a zero byte would
    // count as a known kind.
    return std::strchr("VAIXLFDOUNPGQCSKMHBWE", kind) != nullptr && kind != '\0';
}

// At most `at_most` bytes as space-separated two-digit hex, then " ..." when some were left out:
// bytes 0a ff 01 with at_most 2 give "0a ff ...". b holds a space, two digits and the NUL.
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

}  // namespace

bool parse_trace(const std::vector<std::uint8_t>& bytes, recording& out, std::string& error) {
    out = recording{};
    const std::size_t magic_length = std::strlen(trace_magic_line);
    // Only the first 64 bytes are searched for the newline; without one there, line_end stops at
    // 64 and the check below refuses the trace.
    std::size_t line_end = 0;
    while (line_end < bytes.size() && line_end < 64 && bytes[line_end] != '\n') ++line_end;
    const std::string first(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(line_end));
    if (line_end >= bytes.size() || bytes[line_end] != '\n' ||
        first.compare(0, magic_length, trace_magic_line) != 0) {
        error = "not a frame_stats trace (its first line is not \"frame_stats trace N\")";
        return false;
    }
    if (first.back() == '\r') {
        // Only a conversion to text line breaks on the way makes a CR here.
        error =
            "its first line ends in CR LF: the trace was copied as text, which changes its "
            "bytes; copy it as a binary file";
        return false;
    }
    // What follows the magic must be exactly the supported version's decimal digits, so a leading
    // zero or a trailing space is refused too.
    const std::string version = first.substr(magic_length);
    if (version != std::to_string(trace_format_version)) {
        error = "trace format version " + version + " is not supported (this reader knows " +
                std::to_string(trace_format_version) + ")";
        return false;
    }
    out.version = trace_format_version;

    // A tail shorter than a record head ends the loop without an error, leaving out.complete
    // false.
    std::size_t at = line_end + 1;
    while (at + trace_record_head_size <= bytes.size()) {
        const std::uint8_t* head = bytes.data() + at;
        const std::size_t size = le(head + 28, 4);
        // The size is compared with what remains instead of being added to `at`, so a huge size
        // cannot wrap around; a record cut short ends the parse as a success with complete still
        // false.
        if (size > bytes.size() - at - trace_record_head_size) break;  // cut short
        entry e;
        e.kind = static_cast<char>(head[0]);
        if (!known_kind(e.kind)) {
            char text[96];
            std::snprintf(text, sizeof text, "unknown record kind 0x%02x at byte %zu", head[0], at);
            error = text;
            return false;
        }
        e.endpoint = head[1];
        const std::uint32_t device = le(head + 2, 2);
        // The stored no-device value becomes -1, which describe takes as no device to show.
        e.device = device == trace_no_device ? -1 : static_cast<int>(device);
        e.start_ms = le(head + 4, 4);
        e.duration_ms = le(head + 8, 4);
        e.value = static_cast<std::int32_t>(le(head + 12, 4));
        e.result = static_cast<std::int32_t>(le(head + 16, 4));
        e.transferred = static_cast<std::int32_t>(le(head + 20, 4));
        e.timeout = le(head + 24, 4);
        e.offset = at;
        const auto data = bytes.begin() + static_cast<std::ptrdiff_t>(at + trace_record_head_size);
        e.data.assign(data, data + static_cast<std::ptrdiff_t>(size));
        at += trace_record_head_size + size;

        // Version and argument records fill the recording's header fields and are not calls; an
        // end record marks the trace complete, and any bytes after it are not read.
        if (e.kind == trace_kind::version) {
            out.tool.assign(e.data.begin(), e.data.end());
        } else if (e.kind == trace_kind::argument) {
            out.arguments.emplace_back(e.data.begin(), e.data.end());
        } else if (e.kind == trace_kind::end) {
            out.complete = true;
            break;
        } else {
            out.calls.push_back(std::move(e));
        }
    }
    return true;
}

// Reads the whole file as bytes; a parse error gets the path put in front of it.
bool read_trace(const std::string& path, recording& out, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot read " + path;
        return false;
    }
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                          std::istreambuf_iterator<char>());
    if (!parse_trace(bytes, out, error)) {
        error = path + ": " + error;
        return false;
    }
    return true;
}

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
    // The table is indexed by the negated status: -4 gives names[4], LIBUSB_ERROR_NO_DEVICE, and 0
    // gives LIBUSB_SUCCESS. Positive values, and codes past the table other than -99, come out as
    // plain numbers.
    if (status <= 0 && -status < static_cast<int>(std::size(names))) return names[-status];
    if (status == -99) return "LIBUSB_ERROR_OTHER";
    return std::to_string(status);
}

// One line for an entry: the call and its arguments, then " -> " and its answer when `answer` is
// set; `timeout` adds a bulk transfer's timeout. An entry with endpoint 0x81, value 512, result 0
// and transferred 512 gives "bulk_transfer 0x81 length 512 -> LIBUSB_SUCCESS, 512 bytes", assuming
// is_in() holds for it.
std::string describe(const entry& e, bool answer, bool timeout) {
    char text[160];
    std::string out = kind_name(e.kind);
    switch (e.kind) {
        case trace_kind::bulk:
            std::snprintf(text, sizeof text, " 0x%02x length %d", e.endpoint, e.value);
            out += text;
            if (timeout) out += " timeout " + std::to_string(e.timeout);
            // An OUT transfer also shows what was sent, at most its first 16 bytes.
            if (!e.is_in()) out += " [" + hex(e.data, 16) + "]";
            if (answer) {
                out += " -> " + status_name(e.result) + ", " + std::to_string(e.transferred) +
                       " bytes";
            }
            // Bulk and wait entries return here, so they never get the device suffix or the
            // general answer below.
            return out;
        case trace_kind::clear_halt:
            std::snprintf(text, sizeof text, " 0x%02x", e.endpoint);
            out += text;
            break;
        case trace_kind::wait:
            return out + " " + std::to_string(e.value) + " ms";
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
    // Only the kinds in this letter set name their device, and only when one was recorded.
    if (e.device >= 0 && std::strchr("DOUNP", e.kind) != nullptr) {
        out += " (device " + std::to_string(e.device) + ")";
    }
    const bool has_result = e.kind != trace_kind::exit && e.kind != trace_kind::close &&
                            e.kind != trace_kind::free_list;
    if (answer && has_result) {
        // These answer a number (or text of that length) when they succeed.
        const bool counts = std::strchr("LUNPG", e.kind) != nullptr && e.result >= 0;
        // A counting kind with a non-negative result shows that number; a negative result, and the
        // result of every other kind, is shown as a status name.
        out += " -> " + (counts ? std::to_string(e.result) : status_name(e.result));
        if (counts && e.kind == trace_kind::device_list) out += " devices";
        if (e.kind == trace_kind::get_configuration && e.result == 0) {
            out += ", " + std::to_string(e.transferred);
        }
        // A successful string entry shows its recorded text in quotes, as many bytes as its data
        // holds.
        if (counts && e.kind == trace_kind::string) {
            out += " \"" + std::string(e.data.begin(), e.data.end()) + "\"";
        }
    }
    return out;
}

}  // namespace trace
