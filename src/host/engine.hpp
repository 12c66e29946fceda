// The trading engine record held by Markets.
#pragma once

namespace tovik::host {

struct Engine {};

// Kills the paper desk and stops every account, in that order (called under the Markets lock).
void stop_engine_children(Engine& engine);

}  // namespace tovik::host
