/*
 * Reads frames into the caller's buffer until one of type 0 arrives; each pass spends one attempt,
 * whether or not its read brought a frame. The tally is reset on entry, and the type-0 frame that
 * ends the loop is left in the buffer.
 */
#include "device/stream_sync.h"

#include "device/command.h"
#include "device/frame_reader.h"
#include "device/usb_trace.h"
#include "platform/stop_signal.h"

sync_result synchronise(unsigned char* payload, sync_tally& tally) {
    tally = sync_tally{};
    int type = 1;
    for (int attempts_left = sync_attempts; attempts_left > 0; --attempts_left) {
        if (stop_requested() != 0) return sync_result::interrupted;
        if (read_frame(payload, type) == 1) {
            // The nudge goes out at the tenth frame even if that frame is
            // itself of type 0.
            ++tally.by_type[type & 0xFF];
            // accepted only grows, so the nudge is sent at most once.
            if (++tally.accepted == sync_nudge_at) {
                sendcmd(cmd_nudge, nudge_argument, command_with_argument_length);
                traced_sleep_ms(nudge_wait_ms);
            }
            if (type == 0) return sync_result::reached;
        } else {
            traced_sleep_ms(empty_read_wait_ms);
        }
    }
    return sync_result::gave_up;
}
