#pragma once

// Named set-ups of emulated cameras: which devices are attached, what each
// one streams and how it misbehaves.

#include <cstdint>
#include <string>
#include <vector>

#include "model/camera_model.h"
#include "model/device_setup.h"

namespace model {

struct scenario {
    std::vector<device_setup> devices;  // in the order they are enumerated
};

// The default frame period of the sensor scenarios: 40 frames per second.
constexpr double default_frame_period_ms = 25.0;

// Builds the scenario `name`; false when there is no such scenario.
bool make_scenario(const std::string& name, double frame_period_ms, scenario& out);
const std::vector<std::string>& scenario_names();

// Gives every generated camera of `s` this response to light; scripted
// cameras send their own bytes and keep them.
void set_response(scenario& s, const response_settings& response);

}  // namespace model
