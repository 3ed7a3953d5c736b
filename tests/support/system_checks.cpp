/*
 * Helpers that read an emulated run. parse_summary takes the summary line from standard output.
 * index_of, count_between, last_frame_read and sends_anything scan the device log by position.
 * expect_clean_stop combines them to check a stop. Positions are log indices, and "not found" is
 * the log's size, which compares after any real index.
 */
#include "system_checks.h"

#include <gtest/gtest.h>

#include <regex>

summary parse_summary(const std::string& out) {
    // regex_search takes the first matching line anywhere in the output. Without a match every
    // count stays -1 and the path stays empty.
    static const std::regex line(R"(captured (\d+) frames \(type0=(\d+) type1=(\d+)\) -> (.*)\n)");
    std::smatch m;
    summary s;
    if (std::regex_search(out, m, line)) {
        s = {std::stoi(m[1]), std::stoi(m[2]), std::stoi(m[3]), m[4]};
    }
    return s;
}

std::size_t index_of(const emulated_run& run, const std::string& device, const std::string& text,
                     std::size_t from) {
    for (std::size_t i = from; i < run.log.size(); ++i) {
        if (run.log[i].device == device && run.log[i].text == text) return i;
    }
    return run.log.size();
}

int count_between(const emulated_run& run, std::size_t from, std::size_t to,
                  const std::string& text) {
    int n = 0;
    for (std::size_t i = from; i < to && i < run.log.size(); ++i) n += run.log[i].text == text;
    return n;
}

std::size_t last_frame_read(const emulated_run& run, std::size_t before) {
    // The loop condition i-- > 0 visits before − 1 down to 0 with no unsigned wrap, so a `before`
    // of 0 checks nothing.
    for (std::size_t i = before; i-- > 0;) {
        // rfind with position 0 is a prefix test: it matches only text that begins with "in 81 ".
        if (run.log[i].text.rfind("in 81 ", 0) == 0) return i;
    }
    return run.log.size();
}

bool sends_anything(const emulated_run& run, std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to && i < run.log.size(); ++i) {
        const std::string& t = run.log[i].text;
        if (t.rfind("command", 0) == 0 || t.rfind("clear_halt", 0) == 0) return true;
    }
    return false;
}

void expect_clean_stop(const emulated_run& r, const std::string& report) {
    const summary s = parse_summary(r.out);
    EXPECT_EQ(r.out, "captured " + std::to_string(s.frames) +
                         " frames (type0=" + std::to_string(s.type0) +
                         " type1=" + std::to_string(s.type1) + ") -> r.txt\n");
    EXPECT_GT(s.frames, 0);
    EXPECT_LT(s.frames, 100000);
    expect_complete_report(report, s.type0);

    // The synchronisation took ten type-1 frames and, after the nudge, one
    // type-0 frame; the capture took the rest.
    const int delivered = static_cast<int>(events(r, "1-1", payload_ok).size());
    // For example, 61 whole payloads mean 50 captured frames.
    EXPECT_EQ(delivered - 11, s.frames);

    const std::size_t halt_03 = index_of(r, "1-1", "clear_halt 03 ok");
    const std::size_t halt_82 = index_of(r, "1-1", "clear_halt 82 ok");
    const std::size_t stop = index_of(r, "1-1", "command 03 74b6b66b ok");
    // ASSERT ends the check when no stop command was logged. Otherwise the order checks below
    // would compare against the log's size.
    ASSERT_LT(stop, r.log.size());
    EXPECT_LT(last_frame_read(r, r.log.size()), halt_03);
    EXPECT_LT(halt_03, halt_82);
    EXPECT_LT(halt_82, stop);
}
