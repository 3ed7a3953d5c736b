/*
 * Checks one fuzz input against what a replay relies on. The bytes are parsed as a trace. A
 * refusal must be a single non-empty line that either starts with "byte " or is one of three
 * first-line refusals. An accepted recording is walked call by call through impossible(), using a
 * device count taken from the largest device-list answer seen so far. It is then replayed: each
 * non-stop call is asked exactly as recorded, and the replay must serve all of them, not diverge,
 * and hand on between one and the recorded number of stop signals.
 */
#include "trace_reader_harness.h"

#include <cstring>
#include <vector>

#include "replay/trace_replay.h"
#include "trace/trace_format.h"
#include "trace/trace_reader.h"

namespace {

// A served call that the program could not have been given: what the
// replay must never hand on.
std::string impossible(const trace::entry& e, int device_count) {
    if (e.kind == trace_kind::bulk) {
        if (e.transferred < 0 || e.transferred > e.value) return "a transfer longer than asked";
        // An in transfer carries what came back, so its data is `transferred` bytes long; an out
        // transfer carries what was sent, the whole asked `value`. For example, in with value 64
        // and transferred 10 needs exactly 10 bytes.
        const std::size_t carried = static_cast<std::size_t>(e.is_in() ? e.transferred : e.value);
        if (e.data.size() != carried) return "transfer data of another length";
    }
    if (e.data.size() > trace_max_record_data) return "a record larger than any";
    // Kinds D, O, U, N and P name a device; it must be below the largest device-list result up to
    // and including this entry.
    if (std::strchr("DOUNP", e.kind) != nullptr && e.device >= device_count) {
        return "a device index out of range";
    }
    // Only a non-negative result is a length; a negative one sets no rule on the text.
    if (std::strchr("PG", e.kind) != nullptr && e.result >= 0 &&
        e.data.size() != static_cast<std::size_t>(e.result)) {
        return "text of another length than answered";
    }
    return "";
}

}  // namespace

// One check after another on what the reader accepted and the replay served.
// NOLINTNEXTLINE(readability-function-cognitive-complexity)
std::string check_trace_bytes(const std::uint8_t* data, std::size_t size) {
    const std::vector<std::uint8_t> bytes(data, data + size);
    trace::recording recording;
    std::string error;
    if (!trace::parse_trace(bytes, recording, error)) {
        if (error.empty() || error.find('\n') != std::string::npos) {
            return "a refusal that is not one line: \"" + error + "\"";
        }
        // rfind with position 0 is a prefix test: these refusals concern the first line and carry
        // no byte offset.
        const bool first_line = error.rfind("not a frame_stats trace", 0) == 0 ||
                                error.rfind("trace format version ", 0) == 0 ||
                                error.rfind("its first line ends in CR LF", 0) == 0;
        if (!first_line && error.rfind("byte ", 0) != 0) {
            return "a refusal that names no byte offset: \"" + error + "\"";
        }
        return "";
    }
    int device_count = 0;
    for (const trace::entry& e : recording.calls) {
        // The count only grows, so a later, shorter device list does not shrink the valid range.
        if (e.kind == trace_kind::device_list && e.result > device_count) device_count = e.result;
        const std::string what = impossible(e, device_count);
        if (!what.empty()) return "served " + what + ": " + trace::describe(e);
        (void)trace::describe(e);
    }

    // Every recorded call, asked exactly as recorded, is served.
    // Stop signals are not asked for: the replay hands each on when it is due.
    replay::trace_replay played(recording, "IXLFDOUNPGQCSKMHBW");
    // Polls that found a pending stop signal, once before each recorded call and once after the
    // last. There may be no more of them than recorded stops, and at least one when any stop was
    // recorded.
    int signals = 0;
    int recorded_signals = 0;
    for (const trace::entry& e : recording.calls) {
        signals += played.stop_signal() != 0 ? 1 : 0;
        if (e.kind == trace_kind::stop) {
            ++recorded_signals;
            continue;
        }
        replay::request q;
        q.kind = e.kind;
        q.endpoint = e.endpoint;
        q.device = e.device;
        q.value = e.value;
        q.timeout_known = true;
        q.timeout = e.timeout;
        // Only an out bulk transfer has bytes of its own to send; they point into the recording,
        // which lives until the function returns.
        if (e.kind == trace_kind::bulk && !e.is_in()) q.sent = e.data.data();
        if (played.serve(q) == nullptr) return "a recorded call refused: " + played.divergence();
    }
    signals += played.stop_signal() != 0 ? 1 : 0;
    played.program_ended();
    if (played.diverged()) return "the replay of every recorded call: " + played.divergence();
    if (signals > recorded_signals || (recorded_signals > 0 && signals == 0)) {
        return "stop signals handed on: " + std::to_string(signals) + " of " +
               std::to_string(recorded_signals);
    }
    return "";
}
