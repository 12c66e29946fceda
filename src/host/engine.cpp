#include "host/engine.hpp"

namespace tovik::host {
void stop_engine_children(Engine&) {}
}  // namespace tovik::host
