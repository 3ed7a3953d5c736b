#pragma once

// Control of the link-time libusb stand-in. A test program links the
// fake_usb library instead of libusb-1.0 and the host clock: every libusb
// call the tool makes is answered from the attached devices (camera models,
// or a recorded trace), on a virtual clock that the tool's sleeps and
// transfer time-outs advance instantly.

#include <cstdint>
#include <string>
#include <vector>

#include "model/camera_model.h"
#include "model/scenarios.h"
#include "trace/trace_reader.h"

namespace fake_usb {

// One libusb call (or sleep) as the tool made it.
struct call {
    std::int64_t at_ms = 0;  // virtual time when the call began
    std::string function;    // libusb name without the prefix, or "sleep"
    int device = -1;         // index of the device in list order, when it concerns one
    int endpoint = 0;
    int length = 0;                   // bytes requested (transfers), milliseconds (sleep)
    unsigned timeout = 0;             // transfer time-out
    int value = 0;                    // configuration, interface, enable flag
    int result = 0;                   // what the call answered
    int transferred = 0;              // bytes moved (transfers)
    std::vector<std::uint8_t> bytes;  // what an OUT transfer carried
};

// The port path of a device as the tool names it ("1-4.2").
std::string port_path(int device);

// Forgets every device and call and sets the clock to 0.
void reset();
// libusb_init answers this (0: success).
void set_init_result(int result);
// libusb_get_device_list answers this negative error instead of the list.
void set_device_list_error(int error);
// Adds a device at the end of the library's list; answers its index.
int add_device(const model::device_setup& entry);
// Adds the devices of a named scenario as libusb lists them: in the reverse
// order of their enumeration, each with the address and port of its place
// in the scenario.
void add_scenario(const model::scenario& scenario);
// The camera model of a device added with add_device or add_scenario.
model::camera_model& model(int device);

const std::vector<call>& calls();
// Whether calls are recorded (on after reset; benchmarks turn it off).
void set_recording(bool on);
std::int64_t now_ms();

// Sends the stop request `signal` (SIGINT, SIGTERM or SIGHUP) to the tool's
// process while its n-th bulk transfer (counted from 1) is in flight, as a
// Ctrl-C at that moment would. Each call adds one such request.
void raise_during_transfer(int n, int signal);

// Sends `signal` to this process the way the host delivers it. On Windows
// that is a console event (Ctrl-C for SIGINT, Ctrl-Break for SIGTERM),
// handled on a thread of its own: this waits, a few seconds at most, until
// the tool has recorded a stop or, for a further event, ended the process,
// as a signal would be handled before raise returns.
void send_stop(int signal);

// Whether send_stop(signal) reaches this process here: always on POSIX; on
// Windows only with a console, and where the host can generate the event
// (Wine generates Ctrl-C but not Ctrl-Break). Leaves a handler in place that
// absorbs events no other handler takes, so that a process whose tool run
// has ended, or a test process whose death-test child sends the events,
// survives them.
bool can_send_stop(int signal);

// Attaches the devices of a recorded trace as it shows them, each answering
// as recorded (after reset(), in place of add_device()): the device the
// recorded run used serves the recorded answers with their timing, and every
// call, waits included, must come as recorded; the clock moves as the
// recorded run's did.
void replay(const trace::recording& recording);
// After the run: empty when the program made exactly the recorded calls,
// else its first difference from the trace.
std::string replay_difference();

// Number of open handles and contexts not yet released.
int open_handles();
int live_contexts();

}  // namespace fake_usb
