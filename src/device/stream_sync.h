#pragma once

#include "device/protocol.h"

enum class sync_result { reached, gave_up, interrupted };

// The frames accepted while synchronising, by type: what the device sent
// instead of type 0 when it gives up.
struct sync_tally {
    int accepted = 0;
    int by_type[256] = {};
};

// Reads frames into `payload` until one of type 0 arrives, nudging the device
// with command 0x72 argument 1 when the tenth frame is accepted. Gives up
// after sync_attempts reads without a type-0 frame; a stop signal ends it
// before the next read. `tally` counts the frames accepted on the way.
sync_result synchronise(unsigned char* payload, sync_tally& tally);
