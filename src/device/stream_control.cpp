/*
 * Takes the device into its frame stream and back out through sendcmd on the open handle: the
 * start-up table's commands go out in order, each after its pause, followed by a settling wait;
 * stopping pauses, clears two halts, then sends the stop command.
 */
#include "device/stream_control.h"

#include <libusb.h>

#include "device/command.h"
#include "device/connection.h"
#include "device/protocol.h"
#include "device/usb_trace.h"
#include "platform/stop_signal.h"

namespace {
struct startup_step {
    std::uint32_t word;
    int argument;
    int length;
    int wait_before_ms;
};

// The start-up commands in order, each with the wait that precedes it.
constexpr startup_step startup_steps[] = {
    {cmd_6b, 0, command_length, 0},
    {cmd_6c, 0, command_length, 0},
    {cmd_6f, 0, command_length, 0},
    {cmd_72, 0, command_with_argument_length, 0},
    {cmd_72, 0, command_with_argument_length, startup_repeat_wait_ms},
    {cmd_73, 0, command_length, startup_before_73_wait_ms},
};
}  // namespace

bool run_startup_sequence() {
    for (const startup_step& step : startup_steps) {
        if (step.wait_before_ms != 0) traced_sleep_ms(step.wait_before_ms);
        // Checked after each pause, so a stop signal during a pause keeps the next command from
        // going out; false means the sequence ended part-way.
        if (stop_requested() != 0) return false;
        sendcmd(step.word, step.argument, step.length);
    }
    traced_sleep_ms(startup_settle_ms);
    return true;
}

void run_stop_sequence() {
    traced_sleep_ms(before_stop_wait_ms);
    traced_clear_halt(g_h, command_endpoint);
    traced_clear_halt(g_h, reply_endpoint);
    sendcmd(cmd_stop, 0, command_length);
}
