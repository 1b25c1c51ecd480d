#include "cli/metadata_commands.h"

#include <fcntl.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "base/file_handle.h"
#include "base/runtime.h"
#include "brick/brick_module.h"
#include "brick/open_close.h"
#include "cli/config.h"
#include "cli/exit.h"
#include "cli/run_settings.h"
#include "index/index_sqlite.h"
#include "modules/module.h"

namespace zemio {

namespace {

constexpr size_t STDIN_CHUNK_BYTES = 4096;

// The volume of the run's `file=`, opened for its metadata.  The field
// context lives as long as the command.
struct metadata_volume {
  field_context_t context{0, 0};
  module_instance *module = config.input_module.get();

  ~metadata_volume() {
    if (module) module->field_context = nullptr;
  }
  brick_module &volume() { return as_brick_module(module); }

  int open(int flags, ErrorSlot &error) {
    if (!module) programmer_abort("Programmer error: metadata command without a volume module\n");
    module->field_context = &context;
    volume().settings = volume_settings_from_options();
    return zemio_module_open(module, *config.in_file, flags, error);
  }
  int close(ErrorSlot &error) { return zemio_module_close(module, error); }
};

// Everything on standard input, byte for byte.
int read_standard_input(std::string &value, ErrorSlot &error) {
  std::vector<char> chunk(STDIN_CHUNK_BYTES);
  for (;;) {
    const int64_t got = zemio_read_bulk(0, chunk.data(), chunk.size(), -1);
    if (got < 0) {
      set_system_error(error, "error reading from stdin: %s",
                       zemio_strerror(static_cast<int>(-got)).c_str());
      return -1;
    }
    if (got == 0) return 0;
    value.append(chunk.data(), static_cast<size_t>(got));
  }
}

}  // namespace

int md_list(ErrorSlot &error) {
  metadata_volume v;
  if (v.open(O_RDONLY, error) != 0) return -1;
  // Sorted, so that two listings of one volume compare equal.
  std::vector<std::string> keys = zemsql_metadata_list(v.volume().index);
  std::sort(keys.begin(), keys.end());
  std::string text;
  for (const std::string &key : keys) text += key + "\n";
  if (zemio_write_raw(1, text.data(), text.size(), -1) != 0)
    fatal("failed writing to stdout?  %s\n", zemio_strerror(zemio_last_error()).c_str());
  return v.close(error) == 0 ? 0 : -1;
}

int md_get(ErrorSlot &error) {
  metadata_volume v;
  if (v.open(O_RDONLY, error) != 0) return -1;
  std::string_view value;
  if (zemsql_metadata_get(v.volume().index, *config.key, value) == 0 &&
      zemio_write_raw(1, value.data(), value.size(), -1) != 0)
    fatal("failed writing to stdout?  %s\n", zemio_strerror(zemio_last_error()).c_str());
  return v.close(error) == 0 ? 0 : -1;
}

int md_set(ErrorSlot &error) {
  metadata_volume v;
  // The value is read first: a failed read must leave the volume as it was.
  std::string value;
  if (!config.del && read_standard_input(value, error) != 0) return -1;
  if (v.open(O_RDWR, error) != 0) return -1;
  volume_index &index = v.volume().index;
  // Deleting a key that is not there is no failure (-2).
  const int rc = config.del ? zemsql_metadata_delete(index, *config.key, error)
                            : zemsql_metadata_set(index, *config.key, value, error);
  if (rc == -1) {
    ErrorSlot ignored;
    v.close(ignored);
    return -1;
  }
  return v.close(error) == 0 ? 0 : -1;
}

}  // namespace zemio
