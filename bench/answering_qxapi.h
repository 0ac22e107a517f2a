// What the answering management library of the benchmark tells about itself.
#pragma once

#include <cstdint>

#include "platform/qxapi.h"

// Actions and configuration requests answered since the library was loaded.
QXAPI_EXPORT uint64_t AnsweredActions();
