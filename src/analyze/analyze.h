// zemio analyse: one pass over a trace stream that finds the range and step
// of the inline, crossline and an optional fourth-dimension value, counts the
// traces at every inline/crossline location, reports on standard error and
// writes a fold map and a survey file skeleton.
#pragma once

namespace zemio {

// Reads the configured input module from standard input, analyses every
// trace and ends the process: status 0, 1 when bad traces were met or after
// an error, 255 when an output file cannot be created.
[[noreturn]] void analyze();

}  // namespace zemio
