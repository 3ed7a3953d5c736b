#pragma once

// Plays a recorded trace back call by call: each call of the program under
// replay must be the one the trace holds next (same function, endpoint,
// length, argument and, for OUT transfers, the same bytes); it then gets the
// recorded answer. The first call that differs ends the replay: from then on
// nothing is served, and `divergence()` says what the program asked and what
// the trace expected.
//
// A stop signal the recorded run received is handed to the serving side
// (stop_signal()) as soon as the call it came after has been served, to be
// delivered to the program there.
//
// One allowance: how many times a silent or vanished device was asked in a
// row depends on the host's clock (the tool gives up on it after a time), so
// a run of alike failed reads that delivered nothing, with the waits between
// them, may be repeated more or fewer times than recorded.

#include <cstdint>
#include <string>
#include <vector>

#include "trace/trace_reader.h"

namespace replay {

// A call of the program under replay, as the side that serves it sees it.
struct request {
    char kind = 0;
    int endpoint = 0;
    int device = -1;  // compared when not -1
    std::int32_t value = 0;
    bool timeout_known = false;
    std::uint32_t timeout = 0;
    const std::uint8_t* sent = nullptr;  // an OUT transfer's bytes (value of them)
};

class trace_replay {
  public:
    // Serves the calls whose kind is among `kinds` (trace_kind letters), in
    // their recorded order; the serving side never sees the other calls.
    // `recording` must outlive the replay.
    trace_replay(const trace::recording& recording, const std::string& kinds);

    // The recorded answer to `q`, or null when the replay has diverged.
    const trace::entry* serve(const request& q);
    // The recorded stop signal that is now due, once; 0 when none is.
    int stop_signal();
    // The program has ended: recorded calls it never made are a difference.
    void program_ended();
    // A difference found outside the order of calls: the program asked for
    // `what` (e.g. something the trace does not hold at all).
    void diverge_on(const std::string& what);

    bool diverged() const { return !divergence_.empty(); }
    const std::string& divergence() const { return divergence_; }
    // Calls of the program served so far.
    int served() const { return served_; }

  private:
    static bool matches(const trace::entry& e, const request& q);
    bool silent_alike(std::size_t index) const;
    bool in_silent_run(std::size_t index, const std::vector<std::int32_t>& waits) const;
    std::vector<std::int32_t> silent_run_waits() const;
    const trace::entry* take(std::size_t index);
    void pass_stops();
    void diverge(const request& q);

    std::vector<const trace::entry*> calls_;
    std::size_t next_ = 0;
    std::ptrdiff_t last_silent_ = -1;  // the last served read that failed empty
    int served_ = 0;
    int due_signal_ = 0;
    std::string divergence_;
};

}  // namespace replay
