// Reading a trace back: what is not a trace, a cut trace, and every
// impossible or changed record refused with its byte offset.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "process_io.h"
#include "trace/trace_format.h"
#include "trace/trace_reader.h"
#include "trace_runs.h"

namespace {

std::vector<std::uint8_t> bytes_of(const std::string& text) {
    return {text.begin(), text.end()};
}

TEST(TraceReader, RejectsWhatItCannotReadAndKeepsACutTraceUpToItsLastRecord) {
    trace::recording r;
    std::string error;
    // Only versions 1 and 2 are read; version 3 is refused from its first line.
    EXPECT_FALSE(trace::parse_trace(bytes_of("frame_stats trace 3\n"), r, error));
    EXPECT_EQ(error, "trace format version 3 is not supported (this reader knows 1 and 2)");
    // A CR LF after the first line shows that the file went through a text copy, which changes its
    // bytes.
    EXPECT_FALSE(trace::parse_trace(bytes_of("frame_stats trace 1\r\n"), r, error));
    EXPECT_EQ(error,
              "its first line ends in CR LF: the trace was copied as text, which changes its "
              "bytes; copy it as a binary file");
    EXPECT_FALSE(trace::parse_trace(bytes_of("FRAME 0 type0 mean=7\n"), r, error));
    EXPECT_EQ(error, "not a frame_stats trace (its first line is not \"frame_stats trace N\")");
    // "frame_stats trace 1\n" is 20 bytes, so byte 20 is the first record's kind byte; the rest of
    // the head stays zero.
    std::vector<std::uint8_t> unknown = bytes_of("frame_stats trace 1\n");
    unknown.resize(unknown.size() + trace_record_head_size);
    unknown[20] = 'Z';
    EXPECT_FALSE(trace::parse_trace(unknown, r, error));
    EXPECT_EQ(error, "byte 20: unknown record kind 0x5a");
#ifndef _WIN32
    // An endless file is refused by its first line, not read whole first.
    EXPECT_FALSE(trace::read_trace("/dev/zero", r, error));
    // An endless stream of zero bytes is refused on its first line, and read_trace prefixes the
    // path.
    EXPECT_EQ(error,
              "/dev/zero: not a frame_stats trace (its first line is not \"frame_stats "
              "trace N\")");
#endif

    in_temp_dir cwd;
    tool_run recorded;
    const trace::recording whole = record_run(scripted_camera().settings, {"3", "r.txt"}, recorded);
    // record_run leaves its trace as recorded.trace, read back here as raw bytes.
    std::vector<std::uint8_t> bytes = bytes_of(process_io::read_bytes("recorded.trace"));
    // Cut inside the last payload: the records before it are all there.
    std::size_t last_payload = 0;
    // Index of the last call carrying more than 1000 data bytes.
    for (std::size_t i = 0; i < whole.calls.size(); ++i) {
        if (whole.calls[i].data.size() > 1000) last_payload = i;
    }
    // The cut falls 100 bytes into that record, inside its payload.
    bytes.resize(whole.calls[last_payload].offset + 100);
    ASSERT_TRUE(trace::parse_trace(bytes, r, error)) << error;
    EXPECT_FALSE(r.complete);
    // cut_at is where the cut record began.
    EXPECT_EQ(r.cut_at, whole.calls[last_payload].offset);
    EXPECT_EQ(r.arguments, whole.arguments);
    // Every call before the cut record is kept, so their count equals its index.
    ASSERT_EQ(r.calls.size(), last_payload);
    EXPECT_EQ(r.calls.back().offset, whole.calls[last_payload - 1].offset);

    // A replay refuses it: what the run did after it is unknown.
    std::ofstream("cut.trace", std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    // A replay needs the end record, so read_replayable_trace refuses a cut trace and prefixes the
    // path.
    EXPECT_FALSE(trace::read_replayable_trace("cut.trace", r, error));
    EXPECT_EQ(error, "cut.trace: byte " + std::to_string(r.cut_at) +
                         ": the trace ends without its end record (the recorded run was cut "
                         "short)");
}

// A record's head, for changing one field of a recorded trace.
struct head_field {
    // Byte offset of the field within the record head.
    int at;
    // Width in bytes, written little-endian. The offsets follow the head layout: kind and endpoint
    // bytes, the 2-byte device, then 4-byte start, duration, value, result, transferred, timeout
    // and size.
    int bytes;
};
constexpr head_field device_field{2, 2};
constexpr head_field result_field{16, 4};
constexpr head_field transferred_field{20, 4};
constexpr head_field size_field{28, 4};

// record is the byte offset where the record starts; value goes low byte first.
void put_field(std::vector<std::uint8_t>& bytes, std::size_t record, head_field f,
               std::uint32_t value) {
    for (int i = 0; i < f.bytes; ++i) {
        bytes[record + static_cast<std::size_t>(f.at + i)] =
            static_cast<std::uint8_t>(value >> (8 * i));
    }
}

TEST(TraceReader, RefusesEveryImpossibleOrChangedRecordNamingItsOffset) {
    in_temp_dir cwd;
    tool_run recorded;
    const trace::recording whole = record_run(scripted_camera().settings, {"3", "r.txt"}, recorded);
    const std::vector<std::uint8_t> original = bytes_of(process_io::read_bytes("recorded.trace"));
    // Gives the byte offset of the first recorded call that `is` accepts.
    const auto first = [&](auto is) {
        return std::find_if(whole.calls.begin(), whole.calls.end(), is)->offset;
    };
    const std::size_t payload = first(
        [](const trace::entry& e) { return e.kind == trace_kind::bulk && e.data.size() > 1000; });
    const std::size_t claim =
        first([](const trace::entry& e) { return e.kind == trace_kind::claim; });
    const std::size_t open =
        first([](const trace::entry& e) { return e.kind == trace_kind::open; });

    struct damage {
        const char* name;
        std::size_t record;
        head_field field;
        std::uint32_t value;
        std::string error;
    };
    // Each case changes one head field of one record, and the error must name that record's start
    // offset.
    const damage cases[] = {
        {"size 0xFFFFFFFF", payload, size_field, 0xFFFFFFFF,
         "bulk_transfer record: size 4294967295 is larger than any record"},
        {"longer than asked", payload, transferred_field, 1U << 16,
         "bulk_transfer record: 65536 bytes transferred, 40000 asked"},
        {"unknown status", claim, result_field, static_cast<std::uint32_t>(-57),
         "claim_interface record: unknown status -57"},
        {"device out of range", open, device_field, 7,
         "open record: device index 7 is out of range (the device list holds 1)"},
    };
    trace::recording r;
    std::string error;
    for (const damage& d : cases) {
        SCOPED_TRACE(d.name);
        // Copied per case, so only one damage is present at a time.
        std::vector<std::uint8_t> bytes = original;
        put_field(bytes, d.record, d.field, d.value);
        EXPECT_FALSE(trace::parse_trace(bytes, r, error));
        EXPECT_EQ(error, "byte " + std::to_string(d.record) + ": " + d.error);
    }

    // One flipped bit in a payload: the record's checksum no longer holds.
    std::vector<std::uint8_t> flipped = original;
    std::size_t size = 0;
    for (const auto& e : whole.calls) {
        if (e.offset == payload) size = e.data.size();
    }
    // Flips one bit of payload byte 100. The checksum sits right after the payload, so the
    // mismatch is reported at head size plus payload size.
    flipped[payload + trace_record_head_size + 100] ^= 0x04;
    EXPECT_FALSE(trace::parse_trace(flipped, r, error));
    EXPECT_EQ(error, "byte " + std::to_string(payload + trace_record_head_size + size) +
                         ": checksum mismatch (this record or one before it is damaged)");
    std::vector<std::uint8_t> longer = original;
    // One byte past the end record, reported at the original length.
    longer.push_back('x');
    EXPECT_FALSE(trace::parse_trace(longer, r, error));
    EXPECT_EQ(error, "byte " + std::to_string(original.size()) + ": data after the end record");
}

}  // namespace
