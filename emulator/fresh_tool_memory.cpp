#include "fresh_tool_memory.h"

#include "camera_model.h"
#include "device/connection.h"
#include "device/frame_reader.h"
#include "fake_libusb.h"

void forget_last_frame_sequence() {
    fake_usb::reset();
    fake_usb::set_recording(false);
    emulator::model_settings s;
    s.scripted = true;
    s.stream_without_startup = true;
    // Each frame is a header then an empty payload. With stream_without_startup set, the model
    // serves these transfers from the first read, with no 0x73 start-up command.
    s.script = {{emulator::make_header(0xFFFFFFFE, 0), emulator::in_end::ok},
                {{}, emulator::in_end::ok},
                {emulator::make_header(0xFFFFFFFF, 0), emulator::in_end::ok},
                {{}, emulator::in_end::ok}};
    fake_usb::add_device({.settings = s});
    static unsigned char scratch[payload_buffer_size];
    int type = 0;
    open_details details;
    if (open_connection(nullptr, details) == open_result::ready) {
        for (int i = 0; i < 4; ++i) read_frame(scratch, type);
    }
    close_connection();
    fake_usb::reset();
}
