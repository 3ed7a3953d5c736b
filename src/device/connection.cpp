#include "device/connection.h"

#include <cstring>

#include "device/protocol.h"
#include "device/usb_trace.h"
#include "platform/access_hint.h"

libusb_context* g_ctx = nullptr;
libusb_device_handle* g_h = nullptr;

namespace {
// Opens `device` into g_h. A refusal is remembered in `details`; a refusal
// for lack of access rights outranks the others, since it has a remedy.
void try_open(libusb_device* device, open_details& details) {
    const int result = traced_open(device, &g_h);
    if (result == 0) return;
    g_h = nullptr;
    if (open_was_refused(details.error)) return;
    details.error = result;
    port_path(device, details.path, sizeof details.path);
}

// The first camera in list order after the first `skip` cameras that
// opens; a camera that refuses to open leaves g_h null and the walk goes on.
// Answers the number of cameras passed, the opened one included.
int open_first(libusb_device** list, ssize_t count, int skip, open_details& details) {
    int seen = 0;
    for (ssize_t i = 0; i < count && g_h == nullptr; ++i) {
        if (!is_camera(list[i])) continue;
        ++details.cameras;
        if (++seen <= skip) continue;
        try_open(list[i], details);
    }
    return seen;
}

// The camera at the port path `selector` or, failing that, the first whose
// serial number is `selector`. Only the chosen camera stays open.
bool open_selected(libusb_device** list, ssize_t count, const char* selector,
                   open_details& details) {
    char text[serial_size];
    for (ssize_t i = 0; i < count; ++i) {
        if (!is_camera(list[i])) continue;
        ++details.cameras;
        port_path(list[i], text, sizeof text);
        if (std::strcmp(text, selector) != 0) continue;
        try_open(list[i], details);
        return true;
    }
    for (ssize_t i = 0; i < count && g_h == nullptr; ++i) {
        if (!is_camera(list[i])) continue;
        // A camera that cannot be opened has no readable serial number.
        if (traced_open(list[i], &g_h) != 0) {
            g_h = nullptr;
            continue;
        }
        read_serial(g_h, text, sizeof text);
        if (std::strcmp(text, selector) == 0) return true;
        traced_close(g_h);
        g_h = nullptr;
    }
    return false;
}
}  // namespace

namespace {
// Configures the open camera and claims its interface; answers libusb's
// answer to the claim.
int claim_camera(open_details& details) {
    details.error = 0;
    port_path(libusb_get_device(g_h), details.path, sizeof details.path);
    // Configuration 2 is always requested before 1; neither answer matters.
    traced_set_configuration(g_h, first_configuration);
    traced_set_configuration(g_h, working_configuration);
    traced_set_auto_detach_kernel_driver(g_h, 1);
    details.error = traced_claim_interface(g_h, device_interface);
    return details.error;
}

open_result none_opened(const open_details& details) {
    return open_was_refused(details.error) ? open_result::no_access : open_result::no_device;
}

open_result open_chosen(const char* selector, open_details& details) {
    libusb_device** list = nullptr;
    const ssize_t count = traced_get_device_list(g_ctx, &list);
    if (count < 0) details.error = static_cast<int>(count);
    const bool matched = open_selected(list, count, selector, details);
    traced_free_device_list(list, 1);
    if (!matched) return open_result::no_match;
    if (g_h == nullptr) return none_opened(details);
    return claim_camera(details) == 0 ? open_result::ready : open_result::not_claimed;
}

// The first camera that opens and can be claimed: one that another program
// holds is closed again and the walk goes on with the next in the list. When
// none can be claimed, the first refusal is the one reported.
open_result open_any(open_details& details) {
    open_details refused;
    int tried = 0;
    for (;;) {
        libusb_device** list = nullptr;
        const ssize_t count = traced_get_device_list(g_ctx, &list);
        open_details walk;
        if (count < 0) walk.error = static_cast<int>(count);
        const int passed = open_first(list, count, tried, walk);
        traced_free_device_list(list, 1);
        if (g_h == nullptr) {
            if (tried == 0) {
                details = walk;
                return none_opened(details);
            }
            details = refused;
            return open_result::not_claimed;
        }
        if (claim_camera(walk) == 0) {
            details = walk;
            return open_result::ready;
        }
        if (tried == 0) refused = walk;
        traced_close(g_h);
        g_h = nullptr;
        tried = passed;
    }
}
}  // namespace

open_result open_connection(const char* selector, open_details& details) {
    details = open_details{};
    const int init = traced_init(&g_ctx);
    if (init != 0) {
        g_ctx = nullptr;
        details.error = init;
        return open_result::no_library;
    }
    return selector == nullptr ? open_any(details) : open_chosen(selector, details);
}

void close_connection() {
    // Nothing may point at a closed handle or an ended context: a later
    // connection in the same process starts from none.
    if (g_h != nullptr) traced_close(g_h);
    g_h = nullptr;
    if (g_ctx != nullptr) traced_exit(g_ctx);
    g_ctx = nullptr;
}
