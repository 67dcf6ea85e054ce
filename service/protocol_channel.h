#pragma once

#include <cstdio>

namespace varden {

// Keeps standard output for the events alone.
//
// The events get a private duplicate of descriptor 1, closed across exec, and
// descriptor 1 itself is pointed at standard error (at /dev/null when there
// is no standard error). Whatever a library prints to standard output, and
// whatever a child process it starts writes there (a debugger started by an
// abort handler inherits it), then ends up among the diagnostics and can
// never break an event line.
//
// Returns the stream the events are to be written to. When the descriptors
// cannot be rearranged nothing is changed and it returns stdout.
std::FILE* take_protocol_channel();

}  // namespace varden
