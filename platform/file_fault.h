// Inside the file calls only: each asks the fault switch first.
#pragma once

namespace kestro::detail {
// Counts the call; the error to fail it with, or 0 to go on.
int FileFault();
}  // namespace kestro::detail
