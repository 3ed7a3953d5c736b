#pragma once

// A recorded device played back as a source of device behaviour, on either
// route (frame_stats_emulator --replay on usbfs, or the libusb stand-in):
// the devices of the trace's device list appear as they were listed, and the
// one the recorded run opened answers every request with the recorded
// answer, status and timing. A device sees the configuration, the claim,
// every bulk transfer and every halt clearing; they must come in the
// recorded order. The first request that differs, or one the trace does not
// hold, ends the replay: the device then answers as gone, and the playback
// keeps the difference for the route to report.

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "model/emulated_device.h"
#include "model/scenarios.h"
#include "replay/trace_replay.h"
#include "trace/trace_reader.h"

namespace replay {

// The calls a device sees (trace_kind letters): configuration, claim, bulk
// transfers, halt clearing.
constexpr char device_kinds[] = "SMBH";

// The trace's calls, shared by the devices of one replay (requests arrive on
// umockdev's worker threads).
class trace_playback {
  public:
    // `send_stop` delivers a recorded stop signal to the program, at the
    // call the recorded run received it in. `kinds`: the calls played in
    // order, those of the devices and any the route checks beside them.
    trace_playback(const trace::recording& recording, void (*send_stop)(int signal),
                   const std::string& kinds = device_kinds);

    // The recorded answer, or null once the replay has diverged.
    const trace::entry* serve(const request& q);
    // A difference that the call order does not show (timing, another device).
    void diverge(const std::string& why);
    // The program asked for `what`, which the trace does not hold.
    void diverge_on(const std::string& what);
    // The command has ended: recorded calls it never made are a difference.
    void program_ended();
    // Empty while the command followed the trace.
    std::string divergence() const;
    int served() const;

  private:
    mutable std::mutex mutex_;
    trace_replay replay_;
    void (*send_stop_)(int signal);
    std::string divergence_;
};

class replay_device final : public model::emulated_device {
  public:
    // `recorded`: whether this is the device the recorded run used; any
    // request to another one is a difference. `configuration`: the one the
    // device starts in.
    replay_device(trace_playback& playback, bool recorded, std::string name, int configuration = 1);

    model::usb_status bulk_out(int endpoint, const std::uint8_t* data, int length,
                               std::int64_t now_ms) override;
    model::in_result bulk_in(int endpoint, std::uint8_t* data, int max_length,
                             std::int64_t now_ms) override;
    int in_cancelled(int endpoint, std::uint8_t* data, int max_length,
                     std::int64_t now_ms) override;
    void transfer_timeout(unsigned timeout_ms) override;
    model::usb_status clear_halt(int endpoint, std::int64_t now_ms) override;
    model::usb_status set_configuration(int value, std::int64_t now_ms) override;
    model::usb_status claim_interface(int number, std::int64_t now_ms) override;
    model::usb_status release_interface(int number, std::int64_t now_ms) override;
    bool unplugged() const override { return gone_; }
    bool claimed() const override { return claimed_; }
    int configuration() const override { return configuration_; }

  private:
    // A transfer in flight with its recorded answer, due at `due_ms`.
    struct held_transfer {
        const trace::entry* answer = nullptr;
        std::int64_t submitted_ms = 0;
        std::int64_t due_ms = 0;
    };

    const trace::entry* serve(request q);
    model::usb_status simple(char kind, int endpoint, int value);

    trace_playback& playback_;
    bool recorded_;
    std::string name_;
    bool gone_ = false;
    bool claimed_ = false;
    int configuration_;
    // The host's time-out for the next transfer, where the route shows it.
    bool timeout_known_ = false;
    unsigned timeout_ms_ = 0;
    std::map<int, held_transfer> held_;  // by endpoint
};

// Where the devices of a replay sit on the bus.
enum class device_places {
    renumbered,   // one after another, as usbfs names them
    as_recorded,  // the recorded bus, address and ports, serial number index,
                  // configuration and failures of the host's first requests
};

// The devices of the trace's device list, in an order that libusb lists as
// recorded; `used` is the index in `out.devices` of the one the recorded run
// opened (-1: none). A device that refused the recorded run for lack of
// access refuses again.
void recorded_devices(const trace::recording& recording, device_places places, model::scenario& out,
                      int& used);

// The recorded devices for usbfs, renumbered. False, with the reason, when
// the recorded run cannot be set up again there.
bool make_replay_scenario(const trace::recording& recording, model::scenario& out, int& used,
                          std::string& error);

}  // namespace replay
