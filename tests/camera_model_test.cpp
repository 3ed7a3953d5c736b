// The generated sensor answering light, read from its frame endpoint with a
// fixed seed: dark frames stay exactly what they were, and light, dark
// current, clipping and PRNU give what the linear camera model says, within
// the statistical error of a few frames.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <ostream>
#include <vector>

#include "model/camera_model.h"
#include "model/little_endian.h"
#include "model/scenarios.h"

namespace {

using frame = std::vector<double>;

constexpr int n = model::frame_pixels;

// The next transfer on the frame endpoint, into `bytes`; its length. The
// clock follows the reads.
int next_transfer(model::camera_model& camera, std::int64_t& now, std::uint8_t* bytes) {
    for (;;) {
        const model::in_result r = camera.bulk_in(0x81, bytes, model::payload_length, now);
        if (r.status == model::usb_status::ok) return r.length;
        now = r.ready_at_ms;
    }
}

// The next frame's pixels.
frame next_frame(model::camera_model& camera, std::int64_t& now) {
    static std::uint8_t bytes[model::payload_length];
    next_transfer(camera, now, bytes);  // the header
    next_transfer(camera, now, bytes);
    frame pixels(n);
    for (int i = 0; i < n; ++i) pixels[i] = bytes[28 + 2 * i] | bytes[29 + 2 * i] << 8;
    return pixels;
}

// `count` frames of the default sensor with this response, streaming at once.
std::vector<frame> capture(const model::response_settings& response, int count) {
    model::model_settings settings;
    settings.stream_without_startup = true;
    settings.sensor.type1_until_nudged = 0;
    settings.sensor.frame_period_ms = 1;
    settings.sensor.response = response;
    model::camera_model camera(settings);
    std::vector<frame> frames;
    std::int64_t now = 0;
    for (int i = 0; i < count; ++i) frames.push_back(next_frame(camera, now));
    return frames;
}

double mean(const std::vector<frame>& frames) {
    double sum = 0.0;
    for (const frame& f : frames) {
        for (const double v : f) sum += v;
    }
    return sum / (static_cast<double>(frames.size()) * n);
}

// EMVA 1288's temporal variance: half the variance of the difference of two
// frames, averaged over consecutive pairs.
double temporal_variance(const std::vector<frame>& frames) {
    double sum = 0.0;
    int pairs = 0;
    for (std::size_t k = 0; k + 1 < frames.size(); k += 2, ++pairs) {
        double d_mean = 0.0;
        for (int i = 0; i < n; ++i) d_mean += frames[k][i] - frames[k + 1][i];
        d_mean /= n;
        double squares = 0.0;
        for (int i = 0; i < n; ++i) {
            const double d = frames[k][i] - frames[k + 1][i] - d_mean;
            squares += d * d;
        }
        sum += squares / (2.0 * n);
    }
    return sum / pairs;
}

std::uint64_t fnv1a(std::uint64_t hash, const std::uint8_t* bytes, int length) {
    for (int i = 0; i < length; ++i) {
        hash ^= bytes[i];
        hash *= 1099511628211ULL;
    }
    return hash;
}

// The payloads of a scenario camera's first three frames, hashed, as the
// camera model generated them before it learnt light.
TEST(CameraModelTest, DarkFramesStayAsTheyWereWhateverTheLightParameters) {
    model::response_settings changed;
    changed.exposure_ms = 1000;  // no dark current: nothing accrues
    changed.quantum_efficiency = 0.3;
    changed.gain = 2;
    changed.full_well = 100;
    changed.prnu_percent = 10;
    const struct {
        const char* scenario;
        std::size_t device;
        std::uint64_t hash;
    } cameras[] = {{"default", 0, 0x54d8e44a48874e8dULL},
                   {"two_cameras", 1, 0xa09b5f915dfdc438ULL}};
    for (const model::response_settings& response : {model::response_settings{}, changed}) {
        for (const auto& c : cameras) {
            SCOPED_TRACE(c.scenario);
            model::scenario s;
            ASSERT_TRUE(model::make_scenario(c.scenario, model::default_frame_period_ms, s));
            model::set_response(s, response);
            model::camera_model camera(s.devices.at(c.device).settings);
            const std::uint8_t start[4] = {0x73, 0, 0, 0};
            camera.bulk_out(0x03, start, 4, 0);
            std::uint64_t hash = 1469598103934665603ULL;
            static std::uint8_t bytes[model::payload_length];
            std::int64_t now = 0;
            for (int k = 0; k < 3; ++k) {
                next_transfer(camera, now, bytes);  // the header
                hash = fnv1a(hash, bytes, next_transfer(camera, now, bytes));
            }
            EXPECT_EQ(hash, c.hash);
        }
    }
}

struct signal_case {
    const char* name;
    model::response_settings response;
    double electrons;  // mu_e the case sets: eta * mu_p + dark current * exposure
};

void PrintTo(const signal_case& c, std::ostream* os) {
    *os << c.name;
}

class SignalTest : public ::testing::TestWithParam<signal_case> {};

// Against the dark sensor: the mean rises by K mu_e and the temporal variance
// by K^2 mu_e (Poisson electrons).
TEST_P(SignalTest, MeanAndVarianceRiseByKTimesPoissonElectrons) {
    const signal_case& c = GetParam();
    constexpr int count = 8;
    const std::vector<frame> dark = capture({}, count);
    const std::vector<frame> lit = capture(c.response, count);
    const double k = c.response.gain;
    const double rise = mean(lit) - mean(dark);
    EXPECT_NEAR(rise, k * c.electrons, 0.005 * k * c.electrons);
    const double extra = temporal_variance(lit) - temporal_variance(dark);
    EXPECT_NEAR(extra, k * k * c.electrons, 0.03 * k * k * c.electrons);
}

model::response_settings lit(double photons, double qe, double gain) {
    model::response_settings r;
    r.photons = photons;
    r.quantum_efficiency = qe;
    r.gain = gain;
    return r;
}

model::response_settings dark_current(double e_per_s, double exposure_ms) {
    model::response_settings r;
    r.dark_current = e_per_s;
    r.exposure_ms = exposure_ms;
    return r;
}

INSTANTIATE_TEST_SUITE_P(Cases, SignalTest,
                         ::testing::Values(signal_case{"DefaultCamera", lit(8000, 0.6, 0.25), 4800},
                                           signal_case{"OtherQeAndGain", lit(3000, 0.8, 0.5), 2400},
                                           signal_case{"DarkCurrent", dark_current(2000, 500),
                                                       1000}),
                         [](const auto& info) { return std::string(info.param.name); });

// Far more light than the full well holds: every pixel is the dark one plus
// K times the full well, or the top code where the ADC's range ends first.
TEST(CameraModelTest, ClipsAtTheFullWellAndAtTheTopCode) {
    const struct {
        const char* name;
        int bit_depth;
        double gain;
        double top_code;  // every pixel's value; 0: the dark pixel + K full well
    } cases[] = {{"FullWell16Bits", 16, 0.25, 0},
                 {"TopCode14Bits", 14, 1, 16383},
                 {"TopCode12Bits", 12, 0.25, 4095}};
    const std::vector<frame> dark = capture({}, 2);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        model::response_settings r = lit(1e6, 0.6, c.gain);
        r.bit_depth = c.bit_depth;
        const std::vector<frame> bright = capture(r, 2);
        for (std::size_t k = 0; k < bright.size(); ++k) {
            int wrong = 0;
            for (int i = 0; i < n; ++i) {
                const double expected = c.top_code > 0 ? c.top_code : dark[k][i] + 0.25 * 20000;
                if (bright[k][i] != expected) ++wrong;
            }
            EXPECT_EQ(wrong, 0) << "frame " << k;
        }
    }
}

// The spatial spread of the mean of lit frames, less the dark sensor's and
// the temporal noise left in the mean, relative to the signal: the PRNU set.
TEST(CameraModelTest, PrnuGivesTheSpatialSpreadSet) {
    constexpr int count = 16;
    const std::vector<frame> dark = capture({}, count);
    for (const double prnu : {0.0, 2.0}) {
        SCOPED_TRACE(prnu);
        model::response_settings r = lit(16000, 0.6, 0.25);
        r.prnu_percent = prnu;
        const std::vector<frame> bright = capture(r, count);
        // The same seed gives the same dark noise: the difference is the signal.
        std::vector<frame> signal(count, frame(n));
        for (int k = 0; k < count; ++k) {
            for (int i = 0; i < n; ++i) signal[k][i] = bright[k][i] - dark[k][i];
        }
        frame average(n, 0.0);
        double temporal = 0.0;
        for (int i = 0; i < n; ++i) {
            double sum = 0.0;
            double squares = 0.0;
            for (int k = 0; k < count; ++k) sum += signal[k][i];
            average[i] = sum / count;
            for (int k = 0; k < count; ++k) {
                squares += (signal[k][i] - average[i]) * (signal[k][i] - average[i]);
            }
            temporal += squares / (count - 1);
        }
        temporal /= n;
        const double level = mean({average});
        double spatial = 0.0;
        for (const double v : average) spatial += (v - level) * (v - level);
        spatial /= n - 1;
        const double measured =
            100.0 * std::sqrt(std::max(spatial - temporal / count, 0.0)) / level;
        EXPECT_NEAR(measured, prnu, 0.03 * prnu + 0.05);
    }
}

}  // namespace
