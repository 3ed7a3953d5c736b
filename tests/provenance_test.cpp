// The frames' provenance record as text: every field in its order, null
// until known, strings valid JSON and UTF-8 whatever they hold, times in UTC.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frames_out/provenance.h"
#include "text/escape.h"

namespace {

// Calls quote_json into a buffer of size bytes and returns the quoted text; when quote_json
// reports that the result does not fit, returns a marker around whatever the buffer then holds, so
// a test can check that no partial text is left behind.
std::string quoted(const std::string& text, int size = 256) {
    std::vector<char> out(static_cast<std::size_t>(size));
    const bool fits = quote_json(text.c_str(), out.data(), size);
    return fits ? std::string(out.data()) : "(does not fit: '" + std::string(out.data()) + "')";
}

TEST(RecordText, StringsAreValidJsonAndUtf8) {
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"FS1-0042", "\"FS1-0042\""},
        {"", "\"\""},
        {R"(a"b\c)", R"("a\"b\\c")"},
        {"tab\there\nCR\r", R"("tab\u0009here\u000aCR\u000d")"},
        {"\x01\x1f\x7f", R"("\u0001\u001f\u007f")"},
        // Valid UTF-8 is kept as it is, 2, 3 and 4 bytes.
        {"\xc2\xb5 \xe2\x82\xac \xf0\x9d\x84\x9e", "\"\xc2\xb5 \xe2\x82\xac \xf0\x9d\x84\x9e\""},
        // Bytes that are no UTF-8: a stray byte, a cut character, a
        // surrogate, an overlong form, each byte replaced by U+FFFD.
        {"a\xff", "\"a\xef\xbf\xbd\""},
        {"\xe2\x82", "\"\xef\xbf\xbd\xef\xbf\xbd\""},
        {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
        {"\xc0\xaf", "\"\xef\xbf\xbd\xef\xbf\xbd\""},
    };
    for (const auto& c : cases) EXPECT_EQ(quoted(c.in), c.out) << c.in;
    // Quoted, abcdef takes 8 characters plus the terminating zero, 9 bytes for a buffer of 8, so
    // it fails and must leave the buffer empty; abcde needs exactly 8 and fits.
    EXPECT_EQ(quoted("abcdef", 8), "(does not fit: '')");
    EXPECT_EQ(quoted("abcde", 8), "\"abcde\"");
}

TEST(RecordText, TimesAreUtcWithMilliseconds) {
    // Milliseconds always print as three digits, .001 included; the cases span zero, the last
    // millisecond of a second and a leap day's final millisecond.
    const struct {
        std::int64_t ms;
        const char* text;
    } cases[] = {{0, "1970-01-01T00:00:00.000Z"},
                 {946684799001, "1999-12-31T23:59:59.001Z"},
                 {1709251199999, "2024-02-29T23:59:59.999Z"},
                 {1767225600000, "2026-01-01T00:00:00.000Z"}};
    for (const auto& c : cases) {
        // format_utc is given no length, so the buffer is sized by utc_text_size.
        char text[utc_text_size];
        format_utc(c.ms, text);
        EXPECT_STREQ(text, c.text);
    }
}

provenance running_record() {
    provenance p;
    p.tool_version = "1.0.0";
    p.os = "Linux 6.1.0-18-amd64 x86_64";
    p.camera = {0x833c, 0x0100, 1, "1-2", "FS1-0042"};
    p.frames_file = "run.npy";
    p.npy = true;
    p.report = "r.txt";
    p.started_utc_ms = 1767225600123;
    return p;
}

// format_provenance returns the length written, or a negative value when out is too small; the
// string is cut by that length. The static buffer is reused by every call.
std::string text_of(const provenance& p) {
    static char out[provenance_size];
    const int length = format_provenance(p, out, sizeof out);
    return length < 0 ? "(does not fit)" : std::string(out, static_cast<std::size_t>(length));
}

// The record as the capture begins, whole: every key in its order, what is
// not known yet null.
TEST(RecordText, RunningRecordHasEveryFieldInOrder) {
    // Fields left at their defaults print as null (times, rate, exit status) or 0 (counts); npy
    // true prints format npy, and width, height and dtype appear though running_record sets none
    // of them.
    EXPECT_EQ(text_of(running_record()),
              "{\n"
              "  \"format\": \"frame_stats provenance\",\n"
              "  \"version\": 1,\n"
              "  \"state\": \"running\",\n"
              "  \"tool\": {\"name\": \"frame_stats\", \"version\": \"1.0.0\", \"os\": \"Linux "
              "6.1.0-18-amd64 x86_64\"},\n"
              "  \"camera\": {\"vendor_id\": \"0x833c\", \"product_id\": \"0x0100\", \"serial\": "
              "\"FS1-0042\", \"bus\": 1, \"port_path\": \"1-2\"},\n"
              "  \"frames\": {\"file\": \"run.npy\", \"format\": \"npy\", \"width\": 160, "
              "\"height\": 120, \"dtype\": \"<u2\"},\n"
              "  \"report\": \"r.txt\",\n"
              "  \"started_utc\": \"2026-01-01T00:00:00.123Z\",\n"
              "  \"ended_utc\": null,\n"
              "  \"frames_written\": 0,\n"
              "  \"type0_frames\": 0,\n"
              "  \"type1_frames\": 0,\n"
              "  \"frame_rate_hz\": null,\n"
              "  \"exit_status\": null\n"
              "}\n");
}

// Each change from the running record, and the line it must give.
TEST(RecordText, EndsCountsAndUnknownsAsTheyAre) {
    // Each case checks only that its lines occur somewhere in the text, so fields it does not
    // touch are left to the whole-record test above.
    const struct {
        const char* name;
        void (*change)(provenance&);
        std::vector<std::string> lines;
    } cases[] = {
        {"complete",
         [](provenance& p) {
             p.state = capture_state::complete;
             // 5000 ms after the start prints five seconds on, keeping the .123 milliseconds.
             p.ended_utc_ms = p.started_utc_ms + 5000;
             p.frames_written = p.type0_frames = 196;
             p.type1_frames = 4;
             // The rate prints with three decimals: 39.2 gives 39.200.
             p.frame_rate_hz = 39.2;
             p.exit_status = 0;
         },
         {"  \"state\": \"complete\",\n", "  \"ended_utc\": \"2026-01-01T00:00:05.123Z\",\n",
          "  \"frames_written\": 196,\n  \"type0_frames\": 196,\n  \"type1_frames\": 4,\n",
          "  \"frame_rate_hz\": 39.200,\n", "  \"exit_status\": 0\n"}},
        {"stopped",
         [](provenance& p) {
             p.state = capture_state::stopped;
             p.exit_status = 130;
         },
         {"  \"state\": \"stopped\",\n", "  \"exit_status\": 130\n"}},
        {"failed",
         [](provenance& p) {
             p.state = capture_state::failed;
             p.exit_status = 5;
         },
         {"  \"state\": \"failed\",\n", "  \"exit_status\": 5\n"}},
        {"raw", [](provenance& p) { p.npy = false; }, {R"("format": "raw")"}},
        {"no serial, port path or bus",
         [](provenance& p) {
             // Bus 0 and empty strings count as unknown: all three print as null while vendor and
             // product stay.
             p.camera = {0x833c, 0x0100, 0, "", ""};
         },
         {R"("serial": null, "bus": null, "port_path": null})"}},
        {"names escaped",
         [](provenance& p) {
             p.camera.serial = "A\"\n\xff";
             p.frames_file = "dir\\f\x1b.npy";
         },
         {"\"serial\": \"A\\\"\\u000a\xef\xbf\xbd\"", R"("file": "dir\\f\u001b.npy")"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        provenance p = running_record();
        c.change(p);
        const std::string text = text_of(p);
        for (const std::string& line : c.lines) {
            EXPECT_NE(text.find(line), std::string::npos) << line << "\nin:\n" << text;
        }
    }
}

// Paths as long as the system allows, every byte escaped at worst, fit.
TEST(RecordText, LongestNamesFit) {
    const std::string name(4095, '\x01');
    provenance p = running_record();
    p.frames_file = name.c_str();
    p.report = name.c_str();
    EXPECT_NE(text_of(p), "(does not fit)");
}

}  // namespace
