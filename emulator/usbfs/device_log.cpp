/*
 * Appends event lines to a file under a mutex; finish closes it once, and the destructor calls
 * finish, so later add calls, like those without a file, write nothing.
 */
#include "usbfs/device_log.h"

#include <cinttypes>
#include <cstdio>

namespace usbfs {

device_log::~device_log() {
    finish();
}

void device_log::add(std::int64_t at_ms, const std::string& device, const std::string& event) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (file_ == nullptr) return;
    std::fprintf(file_, "%" PRId64 " %s %s\n", at_ms, device.c_str(), event.c_str());
}

bool device_log::finish() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (file_ == nullptr) return true;
    // ferror catches an earlier failed write; fclose flushes the buffer and can fail on its own.
    const bool written = std::ferror(file_) == 0;
    const bool closed = std::fclose(file_) == 0;
    file_ = nullptr;
    return written && closed;
}

}  // namespace usbfs
