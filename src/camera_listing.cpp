/*
 * Lists the cameras. It starts libusb, surveys the cameras into a static survey, closes the
 * library, then prints one formatted line per camera. A failed library start or an empty survey
 * prints "no device", explains the failure and returns status_device; otherwise it returns
 * status_complete. Cameras beyond those shown are reported through add_to_failure instead of being
 * printed.
 */
#include "camera_listing.h"

#include <libusb.h>

#include <cstdio>

#include "console/failure_reason.h"
#include "device/camera_survey.h"
#include "device/connection.h"
#include "exit_status.h"

int list_cameras() {
    open_details details;
    libusb_context* ctx = nullptr;
    details.error = libusb_init(&ctx);
    if (details.error != 0) {
        std::fputs("no device\n", stdout);
        explain_open_failure(open_result::no_library, details, nullptr, nullptr);
        return status_device;
    }
    static camera_survey survey;
    survey_cameras(ctx, survey);
    // Printing uses only the survey's contents, so the context is closed first.
    libusb_exit(ctx);

    char line[camera_line_size];
    for (int i = 0; i < survey.count; ++i) {
        format_camera(survey.cameras[i], line, sizeof line);
        std::printf("%s\n", line);
    }
    if (survey.not_shown > 0) {
        // Told with any later fact (a failed standard output) in one line.
        char more[80];
        std::snprintf(more, sizeof more, "list: %d more cameras are attached than are shown",
                      survey.not_shown);
        add_to_failure(more);
    }
    if (survey.count > 0) return status_complete;

    std::fputs("no device\n", stdout);
    // When nothing was found, the survey's own list error becomes the reason explained.
    details.error = survey.list_error;
    explain_open_failure(open_result::no_device, details, nullptr, nullptr);
    return status_device;
}
