/*
 * Runs a scripted fake camera through open_connection and four read_frame calls, so the frame
 * reader last sees the sequences 0xFFFFFFFE and 0xFFFFFFFF, and then resets the fake USB state
 * again.
 */
#include "fresh_tool_memory.h"

#include "device/connection.h"
#include "device/frame_reader.h"
#include "fake_usb/fake_libusb.h"
#include "model/camera_model.h"

namespace fake_usb {

void forget_last_frame_sequence() {
    fake_usb::reset();
    fake_usb::set_recording(false);
    model::model_settings s;
    s.scripted = true;
    s.stream_without_startup = true;
    // Each header is followed by an empty payload; stream_without_startup lets the reads begin
    // without the startup commands.
    s.script = {{model::make_header(0xFFFFFFFE, 0), model::in_end::ok},
                {{}, model::in_end::ok},
                {model::make_header(0xFFFFFFFF, 0), model::in_end::ok},
                {{}, model::in_end::ok}};
    fake_usb::add_device({.settings = s});
    // Static, so the payload-sized buffer is not placed on the stack.
    static unsigned char scratch[payload_buffer_size];
    int type = 0;
    open_details details;
    if (open_connection(nullptr, details) == open_result::ready) {
        for (int i = 0; i < 4; ++i) read_frame(scratch, type);
    }
    close_connection();
    fake_usb::reset();
}

}  // namespace fake_usb
