/*
 * Commands on 0x03 are logged, counted for replies on 0x82, and may start or stop the stream.
 * Reads on 0x81 take the transfer that head() offers: either the next scripted item by index, or
 * the front of a queue that generate_frame fills with a header and a payload once per frame
 * period. pop_head then moves past whichever source head used, so the pointer from head must be
 * used before pop_head. The constructor builds the fixed pattern and per-pixel electron
 * distributions once, and each generated frame draws dark noise from rng_ and light from
 * light_rng_.
 */
#include "model/camera_model.h"

#include "model/little_endian.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

namespace model {

namespace {
constexpr int command_endpoint = 0x03;
constexpr int reply_endpoint = 0x82;
constexpr int frame_endpoint = 0x81;

// The generator of light and dark current, apart from the dark sensor's.
std::mt19937 light_generator(unsigned seed) {
    // Mixing the seed with a fixed second value gives a stream unlike rng_, which takes the bare
    // seed, so light draws never disturb the dark sensor's sequence.
    std::seed_seq seq{seed, 1288u};
    return std::mt19937(seq);
}

// Each pixel's photo response relative to the mean: a mean of 1 and a
// standard deviation over the pixels of exactly `prnu_percent` %, so that the
// spread a measurement finds is the one that was set.
std::vector<double> response_map(double prnu_percent, std::mt19937& rng) {
    std::vector<double> map(frame_pixels);
    std::normal_distribution<double> normal;
    double sum = 0.0;
    for (double& w : map) {
        w = normal(rng);
        sum += w;
    }
    // The pixels are normalised by their own sample mean and deviation, so the set spread holds
    // exactly. For example, with prnu_percent 1, a pixel one sample deviation above the mean gets
    // 1.01.
    const double mean = sum / frame_pixels;
    double squares = 0.0;
    for (const double w : map) squares += (w - mean) * (w - mean);
    const double scale = prnu_percent / 100.0 / std::sqrt(squares / frame_pixels);
    for (double& w : map) w = std::max(0.0, 1.0 + (w - mean) * scale);
    return map;
}
}  // namespace

std::vector<std::uint8_t> make_header(std::uint32_t sequence, std::uint8_t type, int length,
                                      std::uint32_t magic) {
    // The header is built at 28 bytes or more so the writes at offsets 0, 4 and 12 stay in range,
    // then it is cut or zero-padded to `length`. Length 10, for example, keeps the magic and the
    // sequence but loses the type byte.
    std::vector<std::uint8_t> header(static_cast<std::size_t>(std::max(length, 28)), 0);
    put_le32(header.data(), magic);
    put_le32(header.data() + 4, sequence);
    header[12] = type;
    header.resize(static_cast<std::size_t>(length));
    return header;
}

std::vector<std::uint8_t> make_payload(const std::vector<std::uint16_t>& pixels, int length) {
    // Pixels are written after the 28-byte lead; any beyond frame_pixels are ignored and any
    // missing stay 0, before the final cut or pad.
    std::vector<std::uint8_t> payload(static_cast<std::size_t>(std::max(length, payload_length)),
                                      0);
    for (std::size_t i = 0; i < pixels.size() && i < frame_pixels; ++i) {
        put_le16(&payload[28 + 2 * i], pixels[i]);
    }
    payload.resize(static_cast<std::size_t>(length));
    return payload;
}

void add_frame(std::vector<in_item>& script, std::uint32_t sequence, std::uint8_t type,
               const std::vector<std::uint16_t>& pixels) {
    script.push_back({make_header(sequence, type), in_end::ok});
    script.push_back({make_payload(pixels), in_end::ok});
}

// The initialisers below read settings_, the member, which is declared first and so already holds
// the moved settings.
camera_model::camera_model(model_settings settings)
    : settings_(std::move(settings)),
      configuration_(settings_.configuration),
      sequence_(settings_.sensor.first_sequence),
      rng_(settings_.sensor.seed),
      light_rng_(light_generator(settings_.sensor.seed)) {
    // This is set before the scripted return so scripted devices can stream from the first read
    // too.
    streaming_ = settings_.stream_without_startup;
    // Scripted models never call generate_frame, so they need no pattern or electrons.
    if (settings_.scripted) return;

    // Fixed pattern of a plausible sensor: a smooth row shading, column
    // stripes from the readout amplifiers, per-pixel offsets and a few hot
    // pixels.
    fixed_pattern_.resize(frame_pixels);
    std::normal_distribution<double> offset(0.0, 3.0);
    for (int r = 0; r < frame_height; ++r) {
        for (int c = 0; c < frame_width; ++c) {
            const double row = 25.0 * std::sin(r * 0.05) + 0.2 * r;
            // Pixel (0,0), for example, gets 0 from the row term and 12 + 6 = 18 from the column
            // term, plus its random offset.
            const double col = (c % 8 == 0 ? 12.0 : 0.0) + 6.0 * std::cos(c * 0.04);
            fixed_pattern_[r * frame_width + c] = row + col + offset(rng_);
        }
    }
    std::uniform_int_distribution<int> where(0, frame_pixels - 1);
    // The 12 draws may hit the same pixel twice, which then sits 800 above its neighbours.
    for (int i = 0; i < 12; ++i) fixed_pattern_[where(rng_)] += 400.0;

    // Electrons per exposure: from light, each pixel with its own response,
    // and from dark current.
    const response_settings& r = settings_.sensor.response;
    // A bit depth of 12, for example, gives a top code of 4095.
    top_code_ = std::ldexp(1.0, r.bit_depth) - 1.0;
    const double photo = r.quantum_efficiency * r.photons;
    const double dark = r.dark_current * r.exposure_ms / 1000.0;
    // With nothing to collect, electrons_ stays empty and generate_frame skips every light draw.
    if (photo <= 0.0 && dark <= 0.0) return;
    electrons_.reserve(frame_pixels);
    // The mean is photo * w + dark. For example, 1000 photons at efficiency 0.6, w 1.01, 100 e/s
    // dark current and 10 ms exposure give 606 + 1 = 607 electrons.
    for (const double w : response_map(r.prnu_percent, light_rng_)) {
        // A pixel without response (never, short of a huge spread) draws
        // from a vanishing mean, which gives 0.
        electrons_.emplace_back(std::max(photo * w + dark, std::numeric_limits<double>::min()));
    }
}

// Commands refused through commands_rejected are logged as "rejected_command", so they are not
// returned here.
std::vector<device_event> camera_model::commands() const {
    std::vector<device_event> out;
    for (const auto& e : events_) {
        if (e.what == "command") out.push_back(e);
    }
    return out;
}

usb_status camera_model::bulk_out(int endpoint, const std::uint8_t* data, int length,
                                  std::int64_t now_ms) {
    if (unplugged_) return usb_status::no_device;
    if (endpoint != command_endpoint) return usb_status::stall;
    if (settings_.commands_rejected) {
        events_.push_back({now_ms, "rejected_command", endpoint,
                           std::vector<std::uint8_t>(data, data + length), 0});
        return usb_status::stall;
    }
    on_command(data, length, now_ms);
    return usb_status::ok;
}

void camera_model::on_command(const std::uint8_t* packet, int length, std::int64_t now_ms) {
    events_.push_back({now_ms, "command", command_endpoint,
                       std::vector<std::uint8_t>(packet, packet + length), 0});
    // Every packet is owed a reply, even one too short to change any state.
    if (!settings_.replies_silent) ++replies_owed_;
    if (length < 4) return;
    switch (packet[0]) {
        case 0x73:  // last start-up command: the stream begins one frame period later
            streaming_ = true;
            // The period is truncated to whole milliseconds: 33.3 adds 33.
            next_frame_ms_ = now_ms + static_cast<std::int64_t>(settings_.sensor.frame_period_ms);
            break;
        case 0x72:
            // Only a packet of at least 5 bytes whose fifth byte is 1 ends the type-1 stream that
            // next_type gives.
            if (length >= 5 && packet[4] == 1) nudged_ = true;
            break;
        case 0x74:
            // Queued transfers stay in the queue; head hides them until streaming resumes.
            streaming_ = false;
            break;
        default:
            break;
    }
}

const in_item* camera_model::head(std::int64_t now_ms, std::int64_t& ready_at) {
    ready_at = -1;
    // silent_ never clears, so once the source has run out, every later read gets null.
    if (!streaming_ || silent_) return nullptr;
    if (settings_.scripted) {
        if (script_next_ >= settings_.script.size() && settings_.loop_script) script_next_ = 0;
        if (script_next_ < settings_.script.size()) return &settings_.script[script_next_];
        silent_ = true;
        return nullptr;
    }
    if (queue_.empty()) {
        // The frame budget is checked before the timing, so a device that has used its budget goes
        // silent without waiting for the next period.
        if (settings_.frames_before_stall >= 0 &&
            frames_generated_ >= settings_.frames_before_stall) {
            silent_ = true;
            return nullptr;
        }
        // The frame is generated only when the queue is empty, so a frame's payload is always
        // delivered before the next frame exists.
        if (now_ms < next_frame_ms_) {
            ready_at = next_frame_ms_;
            return nullptr;
        }
        generate_frame();
        // A steady rate; a host that fell behind gets the newest frame, as a
        // sensor that keeps exposing would deliver it.
        const double period = settings_.sensor.frame_period_ms;
        next_frame_ms_ += static_cast<std::int64_t>(period);
        // The schedule restarts at now rather than replaying every missed period. For example,
        // with next 100, now 400 and period 33: 133 < 367, so the next frame is due at 400.
        if (next_frame_ms_ < now_ms - static_cast<std::int64_t>(period)) next_frame_ms_ = now_ms;
    }
    return &queue_.front();
}

void camera_model::pop_head() {
    if (settings_.scripted) {
        // A scripted item is never removed, only skipped, so loop_script can replay it.
        ++script_next_;
    } else {
        queue_.pop_front();
    }
}

in_result camera_model::bulk_in(int endpoint, std::uint8_t* data, int max_length,
                                std::int64_t now_ms) {
    in_result result;
    if (unplugged_) {
        result.status = usb_status::no_device;
        return result;
    }
    if (endpoint == reply_endpoint) {
        // A pending answer here carries ready_at -1: a reply comes only after a further command.
        if (replies_owed_ == 0) return result;  // pending: nothing to say
        --replies_owed_;
        const std::uint8_t reply[4] = {0x00, 0x00, 0x01, 0x00};
        // The fixed 4-byte reply is cut to what the host asked for.
        result.length = std::min(max_length, 4);
        std::memcpy(data, reply, static_cast<std::size_t>(result.length));
        result.status = usb_status::ok;
        return result;
    }
    if (endpoint != frame_endpoint) {
        result.status = usb_status::stall;
        return result;
    }

    // head fills result.ready_at_ms, which tells the transport when to ask again.
    const in_item* item = head(now_ms, result.ready_at_ms);
    if (item == nullptr) {
        if (silent_ && settings_.unplug_instead_of_stall) {
            unplugged_ = true;
            result.status = usb_status::no_device;
        }
        return result;
    }
    switch (item->end) {
        case in_end::timeout:
            // The item stays at the head, so every retry is pending until in_cancelled takes it.
            return result;  // its bytes go out when the host gives up
        case in_end::no_device:
            // The item is not popped; unplugged_ makes this and every later call answer no_device.
            unplugged_ = true;
            result.status = usb_status::no_device;
            return result;
        case in_end::ok:
        case in_end::error:
            break;
    }
    const int length = static_cast<int>(item->bytes.size());
    result.length = std::min(length, max_length);
    // copy_n, not memcpy: an empty transfer's data() may be null.
    std::copy_n(item->bytes.begin(), result.length, data);
    // More data than the host asked for is an overflow on a real bus.
    result.status =
        item->end == in_end::error || length > max_length ? usb_status::error : usb_status::ok;
    // An overflowing transfer is popped too. A 38,428-byte payload read into 16,384 bytes, for
    // example, yields those 16,384 bytes with an error status, and the rest is lost.
    pop_head();
    return result;
}

int camera_model::in_cancelled(int endpoint, std::uint8_t* data, int max_length,
                               std::int64_t now_ms) {
    // Only a time-out item at the head yields bytes; in any other case nothing is copied and
    // nothing is popped.
    if (endpoint != frame_endpoint || unplugged_) return 0;
    std::int64_t ready_at = -1;
    const in_item* item = head(now_ms, ready_at);
    if (item == nullptr || item->end != in_end::timeout) return 0;
    const int length = std::min(static_cast<int>(item->bytes.size()), max_length);
    std::copy_n(item->bytes.begin(), length, data);
    pop_head();
    return length;
}

usb_status camera_model::clear_halt(int endpoint, std::int64_t now_ms) {
    if (unplugged_) return usb_status::no_device;
    // A halt is only logged; it clears no model state.
    events_.push_back({now_ms, "clear_halt", endpoint, {}, 0});
    return usb_status::ok;
}

usb_status camera_model::set_configuration(int value, std::int64_t now_ms) {
    if (unplugged_) return usb_status::no_device;
    // The request is logged before the checks, so failed requests appear in events too. The checks
    // then run in this order: configured failure, busy claim, and a value other than 1 or 2.
    events_.push_back({now_ms, "set_configuration", 0, {}, value});
    if (settings_.configuration_fails) return usb_status::error;
    if (claimed_) return usb_status::error;  // busy while an interface is claimed
    if (value != 1 && value != 2) return usb_status::error;
    configuration_ = value;
    return usb_status::ok;
}

usb_status camera_model::claim_interface(int number, std::int64_t now_ms) {
    if (unplugged_) return usb_status::no_device;
    events_.push_back({now_ms, "claim", 0, {}, number});
    // Only interface 0 can be claimed.
    if (settings_.claim_fails || number != 0) return usb_status::error;
    claimed_ = true;
    return usb_status::ok;
}

usb_status camera_model::release_interface(int number, std::int64_t now_ms) {
    if (unplugged_) return usb_status::no_device;
    events_.push_back({now_ms, "release", 0, {}, number});
    // Releasing any interface number clears the claim.
    claimed_ = false;
    return usb_status::ok;
}

std::uint8_t camera_model::next_type() const {
    const sensor_settings& s = settings_.sensor;
    if (s.type1_until_nudged != 0 && !nudged_) return 1;
    // frames_generated_ counts the frames before this one. With type1_every 3, for example, frames
    // 2, 5, 8 and so on (0-based) are type 1.
    if (s.type1_every > 0 && frames_generated_ % s.type1_every == s.type1_every - 1) return 1;
    return 0;
}

void camera_model::generate_frame() {
    const sensor_settings& s = settings_.sensor;
    const std::uint8_t type = next_type();
    // The sequence counter is 32-bit unsigned and wraps after 0xFFFFFFFF.
    in_item header{make_header(sequence_++, type), in_end::ok};
    in_item payload{std::vector<std::uint8_t>(payload_length, 0), in_end::ok};
    const response_settings& r = s.response;
    // Drift grows linearly: base 2000 and 0.02 per frame give 2002 at frame 100.
    const double level = s.base_level + s.drift_per_frame * frames_generated_;
    for (int i = 0; i < frame_pixels; ++i) {
        // The noise draw comes from rng_ before the light draw from light_rng_, so the dark part
        // of each pixel is the same whatever the light settings.
        double v = level + fixed_pattern_[i] + r.noise_sigma * noise_(rng_);
        if (!electrons_.empty()) {
            const auto collected = static_cast<double>(electrons_[i](light_rng_));
            // The well caps the electrons before the gain: 20000 electrons at gain 0.25 add at
            // most 5000 DN.
            v += r.gain * std::min(collected, r.full_well);
        }
        const auto sample = static_cast<std::uint16_t>(std::clamp(std::round(v), 0.0, top_code_));
        // The payload's first 28 bytes stay zero; pixel i sits at byte 28 + 2i.
        put_le16(&payload.bytes[28 + 2 * static_cast<std::size_t>(i)], sample);
    }
    ++frames_generated_;
    queue_.push_back(std::move(header));
    queue_.push_back(std::move(payload));
}

}  // namespace model
