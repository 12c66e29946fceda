// Finding the Python interpreter: the one way every part of the host does it.
#pragma once
#include <string>

namespace tovik::platform {

// PYTHON when it names a file, else python3 (then python) found on PATH; a bare "python" when
// none is found.
std::string find_python();

}  // namespace tovik::platform
