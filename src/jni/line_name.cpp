/*
 * Keeps a 2D line's name usable as a file name inside the volume directory: only the exact names
 * "." and ".." are refused, so "a..b" passes, while "a/b" returns -1.
 */
#include "jni/line_name.h"

namespace zemio {

int check_line_name(const std::string &name, ErrorSlot &error) {
  const bool usable = !name.empty() && name != "." && name != ".." &&
                      name.find('/') == std::string::npos &&
                      name.find('\0') == std::string::npos;
  if (usable) return 0;
  set_data_error(error,
                 "invalid line name \"%s\": the volume's files are named after it inside the "
                 "volume directory, so it must not be empty, \".\" or \"..\", nor contain \"/\"",
                 name.c_str());
  return -1;
}

}  // namespace zemio
