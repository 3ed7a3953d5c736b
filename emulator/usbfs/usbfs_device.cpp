/*
 * Emulates a USB device's usbfs node for umockdev. Each ioctl the host makes on the node arrives
 * through on_ioctl under mutex_, and handle passes it to a per-request method that answers from
 * the emulated device model and completes the client. Submitted URBs wait in urbs_ in submission
 * order. advance asks the model for their data, marks them done, opens the poll gate when any can
 * be reaped and arms a GLib timer for the next promised data; reap hands finished URBs back and
 * discard cancels pending ones. claim_owner_ records which client holds interface 0, mirrored by a
 * sysfs driver link. attach comes before any traffic, and detach waits out the worker thread
 * before teardown.
 */
#include "usbfs/usbfs_device.h"

#include <linux/usb/ch9.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "model/camera_model.h"
#include "usbfs/usbfs_sysfs.h"
#include "usbfs/usbfs_sysfs_tree.h"
#include "usbfs/wall_clock.h"

namespace usbfs {

namespace {

// Scatter-gather lets libusb send each transfer as one URB of any size, so a
// URB is always a whole transfer.
constexpr std::uint32_t capabilities = USBDEVFS_CAP_BULK_SCATTER_GATHER |
                                       USBDEVFS_CAP_NO_PACKET_SIZE_LIM |
                                       USBDEVFS_CAP_REAP_AFTER_DISCONNECT;

// Two lowercase hex digits of the low byte: 0x81 gives "81", and -1 gives "ff" because of the
// mask.
std::string hex2(int value) {
    char text[8];
    std::snprintf(text, sizeof text, "%02x", value & 0xFF);
    return text;
}

// Concatenates hex2 of each byte, so {0x01, 0xAB} gives "01ab"; a length of 0 or less yields an
// empty string and never reads bytes, so bytes may then be null.
std::string hex_bytes(const std::uint8_t* bytes, int length) {
    std::string out;
    for (int i = 0; i < length; ++i) out += hex2(bytes[i]);
    return out;
}

// Log word for a status as urb::status stores it (0 or a negative errno); discard sets -ENOENT, so
// a discarded transfer logs as "timeout", and -EPROTO or any other value logs as "error".
const char* status_word(int urb_status) {
    switch (urb_status) {
        case 0:
            return "ok";
        case -ENOENT:
            return "timeout";
        case -EPIPE:
            return "stall";
        case -ENODEV:
            return "no_device";
        default:
            return "error";
    }
}

// Maps a model status to the negative errno a URB is reaped with; pending, timeout and error all
// become -EPROTO, and both callers here deal with pending before calling.
int urb_status(model::usb_status status) {
    switch (status) {
        case model::usb_status::ok:
            return 0;
        case model::usb_status::stall:
            return -EPIPE;
        case model::usb_status::no_device:
            return -ENODEV;
        case model::usb_status::pending:
        case model::usb_status::timeout:
        case model::usb_status::error:
            break;
    }
    return -EPROTO;  // a transmission error on the bus
}

// The value of the pointer-sized ioctl argument itself.
std::uint64_t argument_value(UMockdevIoctlData* arg) {
    // Copies at most 8 bytes, fewer when data_len is shorter, into a zeroed value, so a short
    // argument leaves the high bytes zero; submit and discard use it to match a URB by its address
    // in the host's memory.
    std::uint64_t value = 0;
    std::memcpy(&value, arg->data, std::min<std::size_t>(sizeof value, arg->data_len));
    return value;
}

// Resolves the argument as a pointer to `size` bytes; null (and the client
// completed with EFAULT) when the memory cannot be read.
UMockdevIoctlData* resolve_argument(UMockdevIoctlClient* client, UMockdevIoctlData* arg,
                                    std::size_t size) {
    GError* error = nullptr;
    UMockdevIoctlData* data = umockdev_ioctl_data_resolve(arg, 0, size, &error);
    if (data == nullptr) {
        g_clear_error(&error);
        // The client is completed here, so on null the caller must return at once and not complete
        // it a second time.
        umockdev_ioctl_client_complete(client, -1, EFAULT);
    }
    return data;
}

// Reads the 4-byte value (an int or unsigned int) the argument points to;
// false (and the client completed with EFAULT) when it cannot be read.
template <typename T>
bool read_argument(UMockdevIoctlClient* client, UMockdevIoctlData* arg, T& value) {
    // Only 4-byte types compile, matching the int or unsigned int arguments of SETCONFIGURATION,
    // CLAIMINTERFACE, RELEASEINTERFACE and CLEAR_HALT.
    static_assert(sizeof(T) == 4);
    UMockdevIoctlData* data = resolve_argument(client, arg, sizeof value);
    if (data == nullptr) return false;
    std::memcpy(&value, data->data, sizeof value);
    g_object_unref(data);
    return true;
}

}  // namespace

// Builds a camera model from setup.settings and delegates to the other constructor.
usbfs_device::usbfs_device(const model::device_setup& setup, device_log& log)
    : usbfs_device(setup, std::make_unique<model::camera_model>(setup.settings), log) {}

// Takes ownership of the model; log is kept by reference and must outlive this object.
usbfs_device::usbfs_device(model::device_setup setup,
                           std::unique_ptr<model::emulated_device> device, device_log& log)
    : setup_(std::move(setup)), model_(std::move(device)), log_(log) {}

// detach runs before mutex_ is taken: it locks mutex_ itself and then waits for the worker thread,
// whose callback also takes mutex_, so holding the lock here would deadlock.
usbfs_device::~usbfs_device() {
    detach();
    std::lock_guard<std::mutex> lock(mutex_);
    set_claim_owner(nullptr);
    cancel_timer();
    // URBs still unreaped drop their resolved URB and buffer references here.
    for (urb& u : urbs_) release_urb(u);
    urbs_.clear();
    // handler_ and context_ stay null when attach never ran or no client ever connected.
    if (handler_ != nullptr) g_object_unref(handler_);
    if (context_ != nullptr) g_main_context_unref(context_);
}

// Returns false with error set when a step fails; attached_ turns true as soon as the handler is
// attached, so detach still undoes that when a later step fails.
bool usbfs_device::attach(UMockdevTestbed* testbed, const std::string& root, std::string& error) {
    testbed_ = testbed;
    root_ = root;
    node_ = device_node(setup_);
    handler_ = umockdev_ioctl_base_new();
    g_signal_connect(handler_, "handle-ioctl", G_CALLBACK(on_ioctl), this);
    g_signal_connect(handler_, "client-connected", G_CALLBACK(on_connected), this);

    // The handler must be in place before the device appears.
    GError* gerror = nullptr;
    attached_ = umockdev_testbed_attach_ioctl(testbed, node_.c_str(), handler_, &gerror) != FALSE;
    if (!attached_ || umockdev_testbed_add_from_string(testbed, device_record(setup_).c_str(),
                                                       &gerror) == FALSE) {
        // The GError message is preferred; without one a fixed text is used.
        error = gerror != nullptr ? gerror->message : "cannot add the device";
        g_clear_error(&gerror);
        return false;
    }
    sysfs_path_ = sysfs_path(setup_);
    // Then the sysfs entries: the bus's root hub and the interface of the model's current
    // configuration.
    add_root_hub(root_, setup_.bus);
    show_interface(root_, setup_, model_->configuration(), 0);
    // The gate's readiness is what advance sets, so the host's poll() on the node wakes only when
    // a URB can be reaped.
    if (!gate_.install(node_path())) {
        error = "cannot put a FIFO at " + node_path();
        return false;
    }
    return true;
}

void usbfs_device::detach() {
    // A second call, or one after the handler failed to attach, does nothing.
    if (!attached_) return;
    attached_ = false;
    // Detaching the handler and disconnecting its signals first keeps new requests and connections
    // away; only work already on the worker remains, which finish_on_worker waits out.
    umockdev_testbed_detach_ioctl(testbed_, node_.c_str(), nullptr);
    g_signal_handlers_disconnect_by_data(handler_, this);
    GMainContext* context = nullptr;
    {
        // context_ is read under the lock because on_connected and arm_timer set it on the worker
        // thread.
        std::lock_guard<std::mutex> lock(mutex_);
        context = context_;
    }
    // Without a context no client ever came, and nothing runs for this device.
    if (context != nullptr) finish_on_worker(context);
}

namespace {
// Shared by the waiting thread and the idle callback through shared_ptr, so it outlives whichever
// side finishes last, even after the wait has timed out.
struct worker_barrier {
    usbfs_device* device = nullptr;
    std::mutex mutex;
    std::condition_variable done_changed;
    bool done = false;
};
}  // namespace

void usbfs_device::finish_on_worker(GMainContext* context) {
    // A request or the timer of this device may be under way on umockdev's
    // worker thread right now (a host killed mid-transfer leaves its URBs
    // and the timer behind). The timer is cancelled there, after whatever
    // runs, and this waits for that: afterwards nothing of this device runs
    // there again.
    auto barrier = std::make_shared<worker_barrier>();
    barrier->device = this;
    // An idle source attached to the worker's context runs only once the callback now running
    // there has returned.
    GSource* idle = g_idle_source_new();
    g_source_set_callback(
        idle,
        [](gpointer data) -> gboolean {
            // data is a heap copy of the shared_ptr, freed by the destroy notify below, so the
            // barrier stays alive even if the waiter has already given up.
            auto& b = **static_cast<std::shared_ptr<worker_barrier>*>(data);
            {
                // timer_ is touched under the device's mutex here as everywhere else.
                std::lock_guard<std::mutex> lock(b.device->mutex_);
                b.device->cancel_timer();
            }
            std::lock_guard<std::mutex> lock(b.mutex);
            b.done = true;
            b.done_changed.notify_all();
            return G_SOURCE_REMOVE;
        },
        new std::shared_ptr<worker_barrier>(barrier),
        [](gpointer data) { delete static_cast<std::shared_ptr<worker_barrier>*>(data); });
    g_source_attach(idle, context);
    {
        std::unique_lock<std::mutex> lock(barrier->mutex);
        // The worker never blocks for long; should it not come, the timer is
        // cancelled from here.
        barrier->done_changed.wait_for(lock, std::chrono::seconds(10),
                                       [&barrier] { return barrier->done; });
    }
    // Destroying the source keeps its callback from running later when the wait ended without it;
    // the unref drops this side's reference.
    g_source_destroy(idle);
    g_source_unref(idle);
}

// Each event carries the device's port path and the time the caller took.
void usbfs_device::log(std::int64_t now, const std::string& event) {
    log_.add(now, model::port_path(setup_), event);
}

gboolean usbfs_device::on_ioctl(UMockdevIoctlBase* /*base*/, UMockdevIoctlClient* client,
                                gpointer self) {
    auto* device = static_cast<usbfs_device*>(self);
    // The whole request runs under mutex_, which serializes it with the timer and with detach's
    // barrier; handle completes the client on each of its paths, and TRUE tells umockdev the ioctl
    // is handled.
    std::lock_guard<std::mutex> lock(device->mutex_);
    device->handle(client);
    return TRUE;
}

void usbfs_device::on_connected(UMockdevIoctlBase* /*base*/, UMockdevIoctlClient* /*client*/,
                                gpointer self) {
    auto* device = static_cast<usbfs_device*>(self);
    std::lock_guard<std::mutex> lock(device->mutex_);
    // Timers go to the worker thread's context, next to the requests.
    if (device->context_ == nullptr) device->context_ = g_main_context_ref_thread_default();
    // A new open also drops the claim of a holder that has closed, so the newcomer can claim
    // interface 0.
    device->release_if_closed();
    device->log(elapsed_ms(), "open");
}

void usbfs_device::release_if_closed() {
    // Nothing to do when nobody holds the claim or the holder is still connected.
    UMockdevIoctlClient* owner = claim_owner_;
    if (owner == nullptr || umockdev_ioctl_client_get_connected(owner) != FALSE) return;
    // Closing the node releases what the file held, as the kernel does: its
    // claim and its URBs. (Not logged: the host's exit may be logged first.)
    model_->release_interface(0, elapsed_ms());
    // Each of the holder's URBs drops its references before being erased; URBs of other clients
    // stay queued.
    for (urb& u : urbs_) {
        if (u.client == owner) release_urb(u);
    }
    std::erase_if(urbs_, [owner](const urb& u) { return u.client == owner; });
    set_claim_owner(nullptr);
}

void usbfs_device::set_claim_owner(UMockdevIoctlClient* client) {
    // Held, so that the pointer cannot name a later client.
    if (claim_owner_ != nullptr) g_object_unref(claim_owner_);
    claim_owner_ = client;
    if (client != nullptr) g_object_ref(client);
    // The sysfs driver link follows every change of owner, including to null.
    show_claim(client != nullptr);
}

gboolean usbfs_device::on_timer(gpointer self) {
    auto* device = static_cast<usbfs_device*>(self);
    std::lock_guard<std::mutex> lock(device->mutex_);
    // Clearing timer_ before advance keeps arm_timer from destroying the source that is running
    // now; advance may then arm a fresh one.
    g_source_unref(device->timer_);
    device->timer_ = nullptr;
    device->timer_at_ = -1;
    device->advance(elapsed_ms());
    return G_SOURCE_REMOVE;
}

void usbfs_device::handle(UMockdevIoctlClient* client) {
    const unsigned long request = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    // One time for the whole request, shared by its model calls and log lines.
    const std::int64_t now = elapsed_ms();
    // Before any request, a holder that has gone loses its claim, so it never blocks another
    // client.
    release_if_closed();
    switch (request) {
        case USBDEVFS_SUBMITURB:
            submit(client, arg, now);
            break;
        case USBDEVFS_REAPURB:  // never blocks here: libusb only reaps what poll() announced
        case USBDEVFS_REAPURBNDELAY:
            // advance first completes any IN data the model now has, so the reap finds it without
            // waiting for the timer.
            advance(now);
            reap(client, arg);
            break;
        case USBDEVFS_DISCARDURB:
            discard(client, arg, now);
            break;
        case USBDEVFS_GET_CAPABILITIES:
            // Writes the capability bits into the host's 4-byte value.
            if (UMockdevIoctlData* caps = resolve_argument(client, arg, sizeof(std::uint32_t))) {
                std::memcpy(caps->data, &capabilities, sizeof capabilities);
                umockdev_ioctl_client_complete(client, 0, 0);
                g_object_unref(caps);
            }
            break;
        case USBDEVFS_SETCONFIGURATION:
            set_configuration(client, arg, now);
            break;
        case USBDEVFS_CLAIMINTERFACE:
        case USBDEVFS_DISCONNECT_CLAIM:  // interface number first, no kernel driver to detach
            claim(client, arg, now);
            break;
        case USBDEVFS_RELEASEINTERFACE:
            release(client, arg, now);
            break;
        case USBDEVFS_CLEAR_HALT:
            clear_halt(client, arg, now);
            break;
        case USBDEVFS_GETDRIVER:
            get_driver(client, arg);
            break;
        case USBDEVFS_IOCTL:
            umockdev_ioctl_client_complete(client, -1, ENODATA);  // no kernel driver bound
            break;
        default: {
            // Answered as the kernel answers a request it does not know.
            char text[32];
            std::snprintf(text, sizeof text, "ioctl %lx unsupported", request);
            log(now, text);
            umockdev_ioctl_client_complete(client, -1, ENOTTY);
            break;
        }
    }
}

void usbfs_device::submit(UMockdevIoctlClient* client, UMockdevIoctlData* arg, std::int64_t now) {
    // Resolves the host's usbdevfs_urb and its buffer into a urb record and completes SUBMITURB at
    // once; control and OUT transfers may finish now, IN transfers later through advance or
    // discard.
    urb u;
    u.client = client;
    // The host address is kept to match a later DISCARDURB, whose argument is that same pointer.
    u.address = argument_value(arg);
    u.data = resolve_argument(client, arg, sizeof(usbdevfs_urb));
    if (u.data == nullptr) return;
    const auto* request = reinterpret_cast<const usbdevfs_urb*>(u.data->data);
    u.endpoint = request->endpoint;
    u.length = request->buffer_length;
    // Bit 7 of the endpoint address gives the direction: 0x81 is IN, 0x02 is OUT.
    const bool in = (u.endpoint & 0x80) != 0;
    // A control URB counts only on endpoint 0 and with room for the 8-byte setup packet; shorter
    // control URBs, other types and negative lengths are refused with EINVAL.
    const bool is_control = request->type == USBDEVFS_URB_TYPE_CONTROL && u.endpoint == 0 &&
                            u.length >= static_cast<int>(sizeof(usb_ctrlrequest));
    if ((request->type != USBDEVFS_URB_TYPE_BULK && !is_control) || u.length < 0) {
        g_object_unref(u.data);
        umockdev_ioctl_client_complete(client, -1, EINVAL);
        return;
    }
    // A zero-length URB has no buffer to resolve; bytes stays null and the model gets length 0.
    if (u.length > 0) {
        GError* error = nullptr;
        u.buffer = umockdev_ioctl_data_resolve(u.data, offsetof(usbdevfs_urb, buffer),
                                               static_cast<std::size_t>(u.length), &error);
        if (u.buffer == nullptr) {
            g_clear_error(&error);
            g_object_unref(u.data);
            umockdev_ioctl_client_complete(client, -1, EFAULT);
            return;
        }
    }
    std::uint8_t* bytes = u.buffer != nullptr ? u.buffer->data : nullptr;

    if (model_->unplugged()) {
        // A device that is gone takes no URBs.
        if (in) {
            log(now, "in " + hex2(u.endpoint) + " " + std::to_string(u.length) + " 0 no_device");
        } else {
            log(now,
                "command " + hex2(u.endpoint) + " " + hex_bytes(bytes, u.length) + " no_device");
        }
        // Both references are dropped and the URB is not queued, so the host has nothing to reap
        // for it.
        release_urb(u);
        umockdev_ioctl_client_complete(client, -1, ENODEV);
        return;
    }
    if (is_control) {
        control(u, now);
    } else if (!in) {
        // OUT data is taken at once; the URB completes with the device's
        // answer, or stays in flight while the device holds it.
        const model::usb_status status = model_->bulk_out(u.endpoint, bytes, u.length, now);
        if (status != model::usb_status::pending) {
            u.done = true;
            u.status = urb_status(status);
            // The whole length counts as sent only on ok, 0 otherwise.
            u.actual = status == model::usb_status::ok ? u.length : 0;
            log(now,
                "command " + hex2(u.endpoint) + " " + hex_bytes(bytes, u.length) + " " +
                    (status == model::usb_status::no_device ? "no_device" : status_word(u.status)));
        }
    }
    // Queued even when already done, so it is reaped like any other; advance then updates the poll
    // gate.
    urbs_.push_back(u);
    umockdev_ioctl_client_complete(client, 0, 0);
    advance(now);
}

// Only GET_DESCRIPTOR for a string and GET_STATUS of the device are answered; the answer goes into
// the buffer right after the 8-byte setup packet.
void usbfs_device::control(urb& u, std::int64_t now) {
    usb_ctrlrequest setup{};
    std::memcpy(&setup, u.buffer->data, sizeof setup);
    // The low byte of wValue is the string index, the high byte the descriptor type: wValue 0x0303
    // asks for string 3.
    const int value = setup.wValue;  // little-endian on the bus and on this host
    const int index = value & 0xFF;
    u.done = true;
    std::vector<std::uint8_t> answer;
    const bool string_request = setup.bRequestType == USB_DIR_IN &&
                                setup.bRequest == USB_REQ_GET_DESCRIPTOR &&
                                (value >> 8) == USB_DT_STRING;
    // The device's status: bus-powered, remote wake-up off.
    const bool status_request = setup.bRequestType == USB_DIR_IN &&
                                setup.bRequest == USB_REQ_GET_STATUS && value == 0 &&
                                setup.wIndex == 0;
    if (string_request) answer = string_descriptor(setup_, index);
    if (status_request) answer = {0x00, 0x00};
    if (answer.empty()) {
        // Anything else, or a string the device does not have: a stall.
        u.status = -EPIPE;
        u.actual = 0;
    } else {
        // Bounded by wLength and by the buffer after the setup packet: with wLength 255, a 64-byte
        // buffer and a 20-byte answer, room is min(255, 56) = 56 and actual is 20.
        const int room = std::min<int>(setup.wLength, u.length - static_cast<int>(sizeof setup));
        u.actual = std::min(room, static_cast<int>(answer.size()));
        std::copy_n(answer.begin(), u.actual, u.buffer->data + sizeof setup);
        u.status = 0;
    }
    if (string_request) {
        // Logs the index with ok or stall.
        log(now, "get_string " + std::to_string(index) + " " + status_word(u.status));
    } else if (status_request) {
        log(now, "get_status ok");
    } else {
        log(now, "control " + hex_bytes(u.buffer->data, sizeof setup) + " stall");
    }
}

// Reports "usbfs" as interface 0's driver while some client holds the claim, matching the link
// show_claim makes; other interfaces, or no claim, get ENODATA, and snprintf keeps the name within
// the driver field.
void usbfs_device::get_driver(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
    UMockdevIoctlData* data = resolve_argument(client, arg, sizeof(usbdevfs_getdriver));
    if (data == nullptr) return;
    auto* request = reinterpret_cast<usbdevfs_getdriver*>(data->data);
    if (request->interface == 0 && claim_owner_ != nullptr) {
        std::snprintf(request->driver, sizeof request->driver, "usbfs");
        umockdev_ioctl_client_complete(client, 0, 0);
    } else {
        umockdev_ioctl_client_complete(client, -1, ENODATA);  // no driver bound
    }
    g_object_unref(data);
}

void usbfs_device::show_claim(bool claimed) {
    // Any earlier link goes first, so at most one exists.
    if (!claim_link_.empty()) unlink(claim_link_.c_str());
    claim_link_.clear();
    if (!claimed) return;
    const std::string dir = root_ + interface_sysfs_path(setup_, model_->configuration(), 0);
    mkdir(dir.c_str(), 0755);
    claim_link_ = dir + "/driver";
    if (symlink("../../../../../../bus/usb/drivers/usbfs", claim_link_.c_str()) != 0) {
        // A failed symlink leaves claim_link_ empty, so nothing is unlinked later.
        claim_link_.clear();
    }
}

void usbfs_device::reap(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
    // urbs_ is in submission order, so each client reaps its finished URBs oldest first.
    auto it = std::find_if(urbs_.begin(), urbs_.end(),
                           [client](const urb& u) { return u.client == client && u.done; });
    // EAGAIN as REAPURBNDELAY answers when nothing is done; ENODEV instead once the device is
    // unplugged.
    if (it == urbs_.end()) {
        umockdev_ioctl_client_complete(client, -1, model_->unplugged() ? ENODEV : EAGAIN);
        return;
    }
    // Status and actual length go into the resolved URB, where the host reads them.
    auto* reaped = reinterpret_cast<usbdevfs_urb*>(it->data->data);
    reaped->status = it->status;
    reaped->actual_length = it->actual;
    // The argument points to the host's URB pointer: set it to the URB, whose
    // memory (and buffer) then goes back to the host.
    UMockdevIoctlData* pointer = resolve_argument(client, arg, sizeof(void*));
    // On failure the URB stays queued and done, so a later reap hands it back.
    if (pointer == nullptr) return;
    umockdev_ioctl_data_set_ptr(pointer, 0, it->data);
    umockdev_ioctl_client_complete(client, 0, 0);
    g_object_unref(pointer);
    // The record goes only after completing; advance then closes the poll gate if nothing else is
    // reapable.
    release_urb(*it);
    urbs_.erase(it);
    advance(elapsed_ms());
}

void usbfs_device::discard(UMockdevIoctlClient* client, UMockdevIoctlData* arg, std::int64_t now) {
    const std::uint64_t address = argument_value(arg);
    // Only an unfinished URB of the same client at the same host address is cancelled.
    auto it = std::find_if(urbs_.begin(), urbs_.end(), [&](const urb& u) {
        return u.client == client && u.address == address && !u.done;
    });
    if (it == urbs_.end()) {
        // Already complete (or unknown): the host reaps it as it is.
        umockdev_ioctl_client_complete(client, -1, EINVAL);
        return;
    }
    std::uint8_t* bytes = it->buffer != nullptr ? it->buffer->data : nullptr;
    // The model returns the bytes it had already placed in the buffer, which become actual;
    // -ENOENT logs as timeout.
    it->actual = model_->in_cancelled(it->endpoint, bytes, it->length, now);
    it->status = -ENOENT;
    // The URB stays queued, done, and is reaped as usual.
    it->done = true;
    log_end(*it, now);
    umockdev_ioctl_client_complete(client, 0, 0);
    advance(now);
}

void usbfs_device::set_configuration(UMockdevIoctlClient* client, UMockdevIoctlData* arg,
                                     std::int64_t now) {
    int value = 0;
    if (!read_argument(client, arg, value)) return;
    // Read before the model changes anything, so the error chosen and the sysfs update refer to
    // the state before the call.
    const bool was_claimed = model_->claimed();
    const int previous = model_->configuration();
    const model::usb_status status = model_->set_configuration(value, now);
    const char* result = "ok";
    int error = 0;
    if (status == model::usb_status::no_device) {
        result = "no_device";
        error = ENODEV;
    } else if (status != model::usb_status::ok) {
        // As the kernel: busy while an interface is claimed, else no such value.
        result = was_claimed ? "busy" : "invalid";
        error = was_claimed ? EBUSY : EINVAL;
    } else {
        // On success sysfs follows the new value: 1 gives bConfigurationValue "1\n", and the
        // interface entries move from the previous configuration.
        umockdev_testbed_set_attribute(testbed_, sysfs_path_.c_str(), "bConfigurationValue",
                                       (std::to_string(value) + "\n").c_str());
        show_interface(root_, setup_, value, previous);
    }
    log(now, "set_configuration " + std::to_string(value) + " " + result);
    umockdev_ioctl_client_complete(client, error == 0 ? 0 : -1, error);
}

void usbfs_device::claim(UMockdevIoctlClient* client, UMockdevIoctlData* arg, std::int64_t now) {
    unsigned int number = 0;
    if (!read_argument(client, arg, number)) return;
    // Only interface 0 is guarded against other clients; a repeat claim by the holder, or any
    // other number, goes to the model.
    if (number == 0 && claim_owner_ != nullptr && claim_owner_ != client) {
        // Held by another open file: the kernel refuses without asking the
        // device.
        log(now, "claim 0 busy");
        umockdev_ioctl_client_complete(client, -1, EBUSY);
        return;
    }
    const model::usb_status status = model_->claim_interface(static_cast<int>(number), now);
    const bool gone = status == model::usb_status::no_device;
    log(now, "claim " + std::to_string(number) + " " +
                 (status == model::usb_status::ok ? "ok"
                  : gone                          ? "no_device"
                                                  : "failed"));
    if (status == model::usb_status::ok) {
        // A successful claim records this client only when nobody holds interface 0.
        if (claim_owner_ == nullptr) set_claim_owner(client);
        umockdev_ioctl_client_complete(client, 0, 0);
    } else {
        umockdev_ioctl_client_complete(client, -1, gone ? ENODEV : EBUSY);
    }
}

void usbfs_device::release(UMockdevIoctlClient* client, UMockdevIoctlData* arg, std::int64_t now) {
    unsigned int number = 0;
    if (!read_argument(client, arg, number)) return;
    // Interface 0 can be released only by its holder.
    if (number == 0 && claim_owner_ != client) {
        // Not this file's to release.
        log(now, "release 0 invalid");
        umockdev_ioctl_client_complete(client, -1, EINVAL);
        return;
    }
    const model::usb_status status = model_->release_interface(static_cast<int>(number), now);
    const bool ok = status == model::usb_status::ok;
    // The owner is cleared even when the model reports failure, so the driver link goes away when
    // the device is gone too.
    if (number == 0) set_claim_owner(nullptr);
    log(now, "release " + std::to_string(number) + (ok ? " ok" : " no_device"));
    umockdev_ioctl_client_complete(client, ok ? 0 : -1, ok ? 0 : ENODEV);
}

void usbfs_device::clear_halt(UMockdevIoctlClient* client, UMockdevIoctlData* arg,
                              std::int64_t now) {
    // endpoint is the full address with its direction bit, logged as two hex digits; any model
    // failure is reported as ENODEV.
    unsigned int endpoint = 0;
    if (!read_argument(client, arg, endpoint)) return;
    const model::usb_status status = model_->clear_halt(static_cast<int>(endpoint), now);
    const bool ok = status == model::usb_status::ok;
    log(now, "clear_halt " + hex2(static_cast<int>(endpoint)) + (ok ? " ok" : " no_device"));
    umockdev_ioctl_client_complete(client, ok ? 0 : -1, ok ? 0 : ENODEV);
}

void usbfs_device::advance(std::int64_t now) {
    // next_at collects the earliest ready_at_ms the model promises; -1 means no promise and
    // cancels the timer.
    std::int64_t next_at = -1;
    std::vector<int> waiting;  // endpoints whose oldest URB is still pending
    bool reapable = false;
    for (urb& u : urbs_) {
        if (u.done) {
            reapable = true;
            continue;
        }
        // Data on an endpoint goes to its URBs in submission order.
        if (std::find(waiting.begin(), waiting.end(), u.endpoint) != waiting.end()) continue;
        std::uint8_t* bytes = u.buffer != nullptr ? u.buffer->data : nullptr;
        const model::in_result r = model_->bulk_in(u.endpoint, bytes, u.length, now);
        if (r.status == model::usb_status::pending) {
            waiting.push_back(u.endpoint);
            // Promises at 1500 and 1200 leave next_at at 1200.
            if (r.ready_at_ms >= 0 && (next_at < 0 || r.ready_at_ms < next_at)) {
                next_at = r.ready_at_ms;
            }
            continue;
        }
        u.done = true;
        u.status = urb_status(r.status);
        u.actual = r.length;
        reapable = true;
        log_end(u, now);
    }
    // The gate stays open while any URB, finished now or earlier, is still unreaped.
    gate_.set_ready(reapable);
    arm_timer(next_at);
}

void usbfs_device::log_end(const urb& u, std::int64_t now) {
    // OUT URBs log the bytes sent; IN URBs log requested and delivered lengths, e.g. "in 81 512 64
    // ok".
    if ((u.endpoint & 0x80) == 0) {
        const std::uint8_t* bytes = u.buffer != nullptr ? u.buffer->data : nullptr;
        log(now, "command " + hex2(u.endpoint) + " " + hex_bytes(bytes, u.length) + " " +
                     status_word(u.status));
        return;
    }
    log(now, "in " + hex2(u.endpoint) + " " + std::to_string(u.length) + " " +
                 std::to_string(u.actual) + " " + status_word(u.status));
}

void usbfs_device::arm_timer(std::int64_t at_ms) {
    // A negative deadline means none, so any running timer is cancelled.
    if (at_ms < 0) {
        cancel_timer();
        return;
    }
    // The same deadline keeps the running source; any other replaces it.
    if (timer_ != nullptr && timer_at_ == at_ms) return;
    cancel_timer();
    // context_ is normally set by on_connected; otherwise the calling thread's default context is
    // taken.
    if (context_ == nullptr) context_ = g_main_context_ref_thread_default();
    // Measured from now and clamped at 0, so a deadline already past fires on the context's next
    // iteration.
    const std::int64_t delay = std::max<std::int64_t>(0, at_ms - elapsed_ms());
    timer_ = g_timeout_source_new(static_cast<guint>(delay));
    g_source_set_callback(timer_, on_timer, this, nullptr);
    g_source_attach(timer_, context_);
    timer_at_ = at_ms;
}

void usbfs_device::cancel_timer() {
    // Without a timer nothing happens; otherwise timer_at_ returns to -1, the value arm_timer
    // treats as none.
    if (timer_ == nullptr) return;
    g_source_destroy(timer_);
    g_source_unref(timer_);
    timer_ = nullptr;
    timer_at_ = -1;
}

void usbfs_device::release_urb(urb& u) {
    // References are dropped and nulled, so a second call on the same urb does nothing.
    if (u.buffer != nullptr) g_object_unref(u.buffer);
    if (u.data != nullptr) g_object_unref(u.data);
    u.buffer = nullptr;
    u.data = nullptr;
}

}  // namespace usbfs
