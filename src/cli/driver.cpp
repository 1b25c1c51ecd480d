#include "cli/driver.h"

namespace zemio {

// The volume engine behind these commands is not part of this build yet.
// Until it is, each command ends the run with an error that says so, after
// its options have been fully checked, rather than pretending to succeed.

int read_write(ErrorSlot &error) {
  set_system_error(error, "volume reading and writing are not available in this build yet");
  return -1;
}

int print_summary(ErrorSlot &error) {
  set_system_error(error, "the volume summary is not available in this build yet");
  return -1;
}

int merge_volumes(ErrorSlot &error) {
  set_system_error(error, "merging volumes is not available in this build yet");
  return -1;
}

int md_list(ErrorSlot &error) {
  set_system_error(error, "volume metadata is not available in this build yet");
  return -1;
}

int md_get(ErrorSlot &error) { return md_list(error); }

int md_set(ErrorSlot &error) { return md_list(error); }

}  // namespace zemio
