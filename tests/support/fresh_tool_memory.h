#pragma once

namespace fake_usb {

// The tool keeps one thing for the whole process by design: the sequence value
// of the last frame header that read_frame accepted. Programs that run the
// tool many times in one process (the unit tests, the fuzz harness) call this
// before each run so that it starts as in a fresh process: headers with
// 0xFFFFFFFE and then 0xFFFFFFFF, played through the libusb stand-in, bring
// the value back to its initial 0xFFFFFFFF. Leaves the stand-in reset.
void forget_last_frame_sequence();

}  // namespace fake_usb
