// Trace fields at their exact edges (tests/trace_edges.txt, which the Python
// reader's tests read too): each crafted trace is refused where and as the
// table says, or read whole. A trace the reader takes is then set up as
// replay devices, with no table indexed past its end (ASan watches).

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "model/scenarios.h"
#include "replay/replay_device.h"
#include "trace/trace_checksum.h"
#include "trace/trace_reader.h"

namespace {

struct edge_case {
    std::string name;
    std::vector<std::uint8_t> bytes;   // the whole trace
    std::vector<std::size_t> offsets;  // where each record starts
    int refused_record = -1;           // -1: read whole
    std::string message;
    std::int64_t last_start = 0;  // of the last record, where the end record starts
};

void put_le(std::vector<std::uint8_t>& out, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// One record from "KIND field=value ...", its checksum after it.
void add_record(edge_case& c, const std::string& line, std::uint32_t& crc) {
    std::istringstream words(line);
    std::string kind;
    words >> kind;
    std::int64_t fields[9] = {0, 0xFFFF, 0, 0, 0, 0, 0, 0, 0};
    const char* const names[] = {"endpoint", "device",      "start",   "duration", "value",
                                 "result",   "transferred", "timeout", "data"};
    for (std::string word; words >> word;) {
        const std::size_t equals = word.find('=');
        bool known = false;
        for (int i = 0; i < 9; ++i) {
            if (word.compare(0, equals, names[i]) != 0) continue;
            fields[i] = std::strtoll(word.c_str() + equals + 1, nullptr, 0);
            known = true;
        }
        if (!known) ADD_FAILURE() << "unknown field in: " << line;
    }
    std::vector<std::uint8_t> record;
    record.push_back(static_cast<std::uint8_t>(kind.at(0)));
    put_le(record, static_cast<std::uint32_t>(fields[0]), 1);
    put_le(record, static_cast<std::uint32_t>(fields[1]), 2);
    for (int i = 2; i < 9; ++i) put_le(record, static_cast<std::uint32_t>(fields[i]), 4);
    record.resize(record.size() + static_cast<std::size_t>(fields[8]), 0);
    c.last_start = fields[2];
    c.offsets.push_back(c.bytes.size());
    c.bytes.insert(c.bytes.end(), record.begin(), record.end());
    crc = crc32_update(crc, record.data(), record.size());
    std::vector<std::uint8_t> checksum;
    put_le(checksum, crc, 4);
    c.bytes.insert(c.bytes.end(), checksum.begin(), checksum.end());
    crc = crc32_update(crc, checksum.data(), checksum.size());
}

std::vector<edge_case> read_cases() {
    std::vector<edge_case> cases;
    std::ifstream table(TRACE_EDGES);
    std::uint32_t crc = 0;
    const std::string first = "frame_stats trace 2\n";
    for (std::string line; std::getline(table, line);) {
        if (line.empty() || line[0] == '#') continue;
        if (line.rfind("case ", 0) == 0) {
            edge_case c;
            c.name = line.substr(5);
            c.bytes.assign(first.begin(), first.end());
            cases.push_back(c);
            crc = crc32_update(0, first.data(), first.size());
        } else if (line == "read" || line.rfind("refused ", 0) == 0) {
            edge_case& c = cases.back();
            add_record(c, "E start=" + std::to_string(c.last_start), crc);
            if (line != "read") {
                std::istringstream words(line.substr(8));
                words >> c.refused_record;
                std::getline(words >> std::ws, c.message);
            }
        } else {
            add_record(cases.back(), line, crc);
        }
    }
    return cases;
}

TEST(TraceEdges, EachFieldAtItsEdgeIsRefusedOrReadAsTheTableSays) {
    const std::vector<edge_case> cases = read_cases();
    ASSERT_GE(cases.size(), 10u) << "the table at " << TRACE_EDGES;
    for (const edge_case& c : cases) {
        SCOPED_TRACE(c.name);
        trace::recording recording;
        std::string error;
        const bool read = trace::parse_trace(c.bytes, recording, error);
        if (c.refused_record >= 0) {
            EXPECT_FALSE(read);
            EXPECT_EQ(error,
                      "byte " + std::to_string(c.offsets.at(c.refused_record)) + ": " + c.message);
            continue;
        }
        ASSERT_TRUE(read) << error;
        EXPECT_TRUE(recording.complete);
        EXPECT_EQ(recording.calls.size(), c.offsets.size() - 1);  // all but the end record
        // Set up as the replays set it up: on the recorded places and
        // renumbered for usbfs.
        model::scenario devices;
        int used = -1;
        replay::recorded_devices(recording, replay::device_places::as_recorded, devices, used);
        model::scenario usbfs;
        replay::make_replay_scenario(recording, usbfs, used, error);
    }
}

}  // namespace
