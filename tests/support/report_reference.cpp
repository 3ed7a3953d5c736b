/*
 * Builds the script a scripted camera streams and, apart from that, the report text a run over
 * that script should write. frame_script gives the camera its transfers. analysed_frames replays
 * how the tool's reused payload buffer decodes each captured frame. expected_report folds those
 * frames into per-frame lines, row and column profiles and per-pixel deviations, and
 * first_difference locates where a report departs from it. The grid is a fixed 160 by 120, so
 * every pixel vector must hold 19,200 values.
 */
#include "report_reference.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>

namespace {
constexpr int width = 160;
constexpr int height = 120;
constexpr int pixels = width * height;
// This is the payload buffer the decode model keeps between frames. payload_bytes writes at most
// 28 + 2 × 19,200 = 38,428 bytes into it.
constexpr int buffer_size = 40000;

template <typename... Args>
std::string print(const char* format, Args... args) {
    char text[128];
    // The string takes the length that snprintf reports, so each formatted line must fit in 127
    // characters.
    const int n = std::snprintf(text, sizeof text, format, args...);
    return std::string(text, static_cast<std::size_t>(n));
}

// The bytes of a payload transfer: a 28-byte lead, then the samples
// little-endian, cut to the transfer's length.
std::vector<unsigned char> payload_bytes(const planned_frame& frame) {
    // The bytes are built at full size and then cut or zero-padded to payload_length. A length of
    // 38,399 drops the high byte of the last pixel, and a length above 38,428 adds zero bytes.
    std::vector<unsigned char> bytes(28 + 2 * pixels, 0);
    for (int i = 0; i < pixels; ++i) {
        bytes[28 + 2 * i] = static_cast<unsigned char>(frame.pixels[i] & 0xFF);
        bytes[29 + 2 * i] = static_cast<unsigned char>(frame.pixels[i] >> 8);
    }
    bytes.resize(static_cast<std::size_t>(frame.payload_length), 0);
    return bytes;
}
}  // namespace

std::vector<model::in_item> frame_script(const std::vector<planned_frame>& frames) {
    std::vector<model::in_item> script;
    // The synchronisation frame gets sequence 1 and each planned frame the next value, so two
    // planned frames carry 2 and 3.
    std::uint32_t sequence = 1;
    model::add_frame(script, sequence++, 0, std::vector<std::uint16_t>(pixels, sync_pixel_value));
    for (const planned_frame& frame : frames) {
        script.push_back({model::make_header(sequence++, frame.type), model::in_end::ok});
        script.push_back(
            {model::make_payload(frame.pixels, frame.payload_length), model::in_end::ok});
    }
    return script;
}

std::string expected_frame_line(int index, const std::vector<std::uint16_t>& values,
                                const std::vector<std::uint16_t>* previous) {
    unsigned min = 65535;
    unsigned max = 0;
    int sum = 0;
    double change = 0.0;
    int compared = 0;
    // The sum fits in an int: at most 19,200 × 65,535 = 1,258,272,000, which is below 2^31.
    for (int i = 0; i < pixels; ++i) {
        const unsigned v = values[i];
        min = std::min(min, v);
        max = std::max(max, v);
        sum += static_cast<int>(v);
        if (previous != nullptr) {
            change += std::abs(static_cast<int>(v) - static_cast<int>((*previous)[i]));
            ++compared;
        }
    }
    // meandelta is the mean absolute per-pixel change, and it is 0.0 without a previous frame. For
    // example, every pixel at 103 after every pixel at 100 gives mean=103 meandelta=3.0.
    return print("FRAME %d type0 mean=%.0f min=%u max=%u meandelta=%.1f\n", index, sum / 19200.0,
                 min, max, compared != 0 ? change / compared : 0.0);
}

std::vector<analysed_frame> analysed_frames(const std::vector<planned_frame>& captured) {
    // The payload buffer as the run sees it: a short payload leaves the bytes
    // of the one before it in place.
    std::vector<unsigned char> buffer(buffer_size, 0);
    const std::vector<unsigned char> sync =
        payload_bytes({0, std::vector<std::uint16_t>(pixels, sync_pixel_value)});
    // The buffer starts with the synchronisation frame's bytes, because that frame is the last
    // payload before the capture.
    std::copy(sync.begin(), sync.end(), buffer.begin());

    std::vector<analysed_frame> analysed;
    for (std::size_t index = 0; index < captured.size(); ++index) {
        const std::vector<unsigned char> bytes = payload_bytes(captured[index]);
        // The copy happens before the type test. A type-1 payload also overwrites the buffer, so a
        // later short type-0 payload takes its tail from it.
        std::copy(bytes.begin(), bytes.end(), buffer.begin());
        if (captured[index].type != 0) continue;
        std::vector<std::uint16_t> values(pixels);
        for (int i = 0; i < pixels; ++i) {
            // Each pixel is read as a little-endian pair: bytes 0x34 then 0x12 give 0x1234.
            values[i] = static_cast<std::uint16_t>(buffer[28 + 2 * i] | buffer[29 + 2 * i] << 8);
        }
        // index counts every captured frame, type 1 included, so the FRAME numbers can skip
        // values.
        analysed.push_back({static_cast<int>(index), values});
    }
    return analysed;
}

std::string expected_report(const std::vector<planned_frame>& captured) {
    std::string report;
    std::vector<double> mean(pixels, 0.0);
    const std::vector<std::uint16_t>* previous = nullptr;
    const std::vector<analysed_frame> analysed = analysed_frames(captured);
    for (const analysed_frame& frame : analysed) {
        for (int i = 0; i < pixels; ++i) mean[i] += frame.pixels[i];
        report += expected_frame_line(frame.index, frame.pixels, previous);
        // previous points into `analysed`, which does not change during the loop. Each type-0
        // frame is therefore compared with the type-0 frame before it.
        previous = &frame.pixels;
    }
    const int type0 = static_cast<int>(analysed.size());
    // With no type-0 frame the means stay 0, and every profile and deviation prints 0.0.
    if (type0 != 0) {
        for (double& m : mean) m /= type0;
    }

    std::vector<double> row(height);
    std::vector<double> col(width);
    for (int r = 0; r < height; ++r) {
        double sum = 0.0;
        for (int c = 0; c < width; ++c) sum += mean[r * width + c];
        row[r] = sum / 160.0;
    }
    for (int c = 0; c < width; ++c) {
        double sum = 0.0;
        for (int r = 0; r < height; ++r) sum += mean[r * width + c];
        col[c] = sum / 120.0;
    }
    report += "\nROW_PROFILE:\n";
    for (int r = 0; r < height; ++r) report += print("%d %.1f\n", r, row[r]);
    report += "\nCOL_PROFILE:\n";
    for (int c = 0; c < width; ++c) report += print("%d %.1f\n", c, col[c]);
    report += "\nPIXEL_DEVIATION (mean - row - col + global):\n";
    double sum = 0.0;
    for (int i = 0; i < pixels; ++i) sum += mean[i];
    const double global = sum / 19200.0;
    for (int r = 0; r < height; ++r) {
        for (int c = 0; c < width; ++c) {
            // The terms are grouped as written because the rounding of doubles depends on the
            // order. For example, a mean of 10, a row of 8, a column of 7 and a global value of 6
            // give 1.0.
            const double deviation = ((mean[r * width + c] - row[r]) - col[c]) + global;
            report += print("%d %d %.1f\n", c, r, deviation);
        }
    }
    return report;
}

std::vector<std::uint16_t> alternating_pixels(std::uint16_t even, std::uint16_t odd) {
    std::vector<std::uint16_t> values(pixels);
    for (int i = 0; i < pixels; ++i) values[i] = i % 2 == 0 ? even : odd;
    return values;
}

std::vector<std::uint16_t> random_pixels(unsigned seed, std::uint16_t low, std::uint16_t high) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> value(low, high);
    std::vector<std::uint16_t> values(pixels);
    for (auto& v : values) v = static_cast<std::uint16_t>(value(rng));
    return values;
}

std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    // A trailing LF adds no empty last line: "a\nb\n" and "a\nb" both give {a, b}.
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(text.substr(start, end - start));
    }
    if (start < text.size()) lines.push_back(text.substr(start));  // unterminated last line
    return lines;
}

std::string first_difference(const std::string& actual, const std::string& expected) {
    if (actual == expected) return "";
    const std::vector<std::string> a = split_lines(actual);
    const std::vector<std::string> e = split_lines(expected);
    for (std::size_t i = 0; i < std::min(a.size(), e.size()); ++i) {
        if (a[i] != e[i]) {
            return "line " + std::to_string(i + 1) + ": \"" + a[i] + "\", expected \"" + e[i] +
                   "\"";
        }
    }
    if (a.size() != e.size()) {
        return std::to_string(a.size()) + " lines, expected " + std::to_string(e.size());
    }
    // This case is reached when the texts differ but split to the same lines, as "a\n" against "a"
    // does.
    return "same lines, different line ends";
}
