// Line names from applications: a 2D line's name becomes part of the names
// of the volume's files, so it must name a file inside the volume
// directory and nothing else.
#pragma once

#include <string>

#include "base/error.h"

namespace zemio {

// 0 for a usable line name; -1 with `error` set for an empty name, one
// with a path separator or a NUL, and "." or "..".
int check_line_name(const std::string &name, ErrorSlot &error);

}  // namespace zemio
