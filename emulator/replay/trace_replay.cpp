#include "replay/trace_replay.h"

#include <algorithm>
#include <cstdio>

#include "trace/trace_format.h"

namespace replay {

namespace {

// A read that failed and delivered nothing: what a silent or vanished
// device answers, as often as it is asked.
bool failed_empty(const trace::entry& e) {
    return e.kind == trace_kind::bulk && e.is_in() && e.result != 0 && e.transferred == 0;
}

std::string seconds(std::int64_t ms) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f s", static_cast<double>(ms) / 1000.0);
    return text;
}

}  // namespace

trace_replay::trace_replay(const trace::recording& recording, const std::string& kinds) {
    for (const trace::entry& e : recording.calls) {
        if (kinds.find(e.kind) != std::string::npos || e.kind == trace_kind::stop) {
            calls_.push_back(&e);
        }
    }
    pass_stops();
}

// Steps over the stop signals that come next; the last of them is due.
void trace_replay::pass_stops() {
    while (next_ < calls_.size() && calls_[next_]->kind == trace_kind::stop) {
        due_signal_ = calls_[next_]->value;
        ++next_;
    }
}

int trace_replay::stop_signal() {
    const int signal = due_signal_;
    due_signal_ = 0;
    return signal;
}

bool trace_replay::matches(const trace::entry& e, const request& q) {
    if (e.kind != q.kind || e.value != q.value) return false;
    if (q.device >= 0 && e.device != q.device) return false;
    if (e.kind == trace_kind::bulk || e.kind == trace_kind::clear_halt) {
        if (e.endpoint != q.endpoint) return false;
    }
    if (e.kind != trace_kind::bulk) return true;
    if (q.timeout_known && e.timeout != q.timeout) return false;
    if (e.is_in()) return true;
    // A packet of no bytes has none to compare (and may come without a buffer).
    if (e.data.size() != static_cast<std::size_t>(q.value)) return false;
    return e.data.empty() ||
           (q.sent != nullptr && std::equal(e.data.begin(), e.data.end(), q.sent));
}

bool trace_replay::silent_alike(std::size_t index) const {
    if (last_silent_ < 0) return false;
    const trace::entry& a = *calls_[index];
    const trace::entry& b = *calls_[static_cast<std::size_t>(last_silent_)];
    return failed_empty(a) && a.endpoint == b.endpoint && a.value == b.value &&
           a.result == b.result && a.timeout == b.timeout;
}

// The waits of the loop that asked the silent device again and again: those
// that stand between two alike reads around the last one served.
std::vector<std::int32_t> trace_replay::silent_run_waits() const {
    std::vector<std::int32_t> waits;
    if (last_silent_ < 0) return waits;
    const auto part_of_run = [this](std::size_t i) {
        return silent_alike(i) || calls_[i]->kind == trace_kind::wait;
    };
    std::size_t lo = static_cast<std::size_t>(last_silent_);
    while (lo > 0 && part_of_run(lo - 1)) --lo;
    std::size_t hi = static_cast<std::size_t>(last_silent_) + 1;
    while (hi < calls_.size() && part_of_run(hi)) ++hi;
    while (lo < hi && !silent_alike(lo)) ++lo;
    while (hi > lo && !silent_alike(hi - 1)) --hi;
    for (std::size_t i = lo; i < hi; ++i) {
        if (calls_[i]->kind == trace_kind::wait) waits.push_back(calls_[i]->value);
    }
    return waits;
}

bool trace_replay::in_silent_run(std::size_t index, const std::vector<std::int32_t>& waits) const {
    const trace::entry& e = *calls_[index];
    if (e.kind == trace_kind::wait) {
        return std::find(waits.begin(), waits.end(), e.value) != waits.end();
    }
    return silent_alike(index);
}

const trace::entry* trace_replay::take(std::size_t index) {
    next_ = index + 1;
    ++served_;
    if (failed_empty(*calls_[index])) last_silent_ = static_cast<std::ptrdiff_t>(index);
    pass_stops();
    return calls_[index];
}

const trace::entry* trace_replay::serve(const request& q) {
    if (diverged()) return nullptr;
    if (next_ < calls_.size() && matches(*calls_[next_], q)) return take(next_);
    if (last_silent_ >= 0) {
        const std::vector<std::int32_t> waits = silent_run_waits();
        // The device is asked more often than recorded: go back within the run.
        for (std::size_t t = next_; t-- > 0 && in_silent_run(t, waits);) {
            if (matches(*calls_[t], q)) return take(t);
        }
        // The program gave up on it sooner: skip the rest of the run.
        for (std::size_t t = next_; t < calls_.size() && in_silent_run(t, waits); ++t) {
            if (t + 1 < calls_.size() && matches(*calls_[t + 1], q)) return take(t + 1);
        }
    }
    diverge(q);
    return nullptr;
}

void trace_replay::diverge(const request& q) {
    trace::entry asked;
    asked.kind = q.kind;
    asked.endpoint = static_cast<std::uint8_t>(q.endpoint);
    asked.device = q.device >= 0 ? static_cast<std::uint16_t>(q.device) : trace_no_device;
    asked.value = q.value;
    asked.timeout = q.timeout;
    if (q.sent != nullptr && q.value > 0) asked.data.assign(q.sent, q.sent + q.value);
    std::string text = "call " + std::to_string(served_ + 1) + " differs: the program asked for " +
                       trace::describe(asked, false, q.timeout_known);
    if (next_ < calls_.size()) {
        const trace::entry& e = *calls_[next_];
        text += "; the trace holds " + trace::describe(e) + " (recorded at " + seconds(e.start_ms) +
                ")";
    } else {
        text += "; the trace holds no further call";
    }
    divergence_ = text;
}

void trace_replay::diverge_on(const std::string& what) {
    if (!diverged()) divergence_ = "the program asked for " + what;
}

void trace_replay::program_ended() {
    if (diverged()) return;
    std::size_t t = next_;
    if (last_silent_ >= 0) {
        const std::vector<std::int32_t> waits = silent_run_waits();
        while (t < calls_.size() && in_silent_run(t, waits)) ++t;
    }
    // A signal that came as the run was ending found nothing more to stop.
    while (t < calls_.size() && calls_[t]->kind == trace_kind::stop) ++t;
    if (t >= calls_.size()) return;
    const trace::entry& e = *calls_[t];
    divergence_ = "the program ended after " + std::to_string(served_) +
                  " calls; the trace holds " + std::to_string(calls_.size() - t) +
                  " more, the first: " + trace::describe(e) + " (recorded at " +
                  seconds(e.start_ms) + ")";
}

}  // namespace replay
