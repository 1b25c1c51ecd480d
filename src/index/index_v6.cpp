// Binary index files of old volumes.
//
// This build recognises a binary index file but cannot read one yet: a
// volume that has one is refused with a clear message instead of being
// mistaken for a volume without an index.
#include "index/index_v6.h"

#include <sys/stat.h>

#include "base/runtime.h"

namespace zemio {

namespace {

std::string v6_file_name(const index_context &context, const std::string &directory) {
  if (context.line_name)
    return format("%s/%s.idx", directory.c_str(), context.line_name->c_str());
  return format("%s/3dvolume.idx", directory.c_str());
}

}  // namespace

int index_v6_open(const index_context &context, volume_index &vi, idx_hdr &hdr, const std::string &directory,
                  int flags, ErrorSlot &error) {
  const std::string path = v6_file_name(context, directory);
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return -1;  // no binary index: not an error here
  set_system_error(error, "%s: binary (version 6 and older) volume indexes are not supported",
                   path.c_str());
  return -1;
}

int index_v6_read_values(const index_context &context, volume_index &vi, idx_hdr &hdr,
                         const index_volume_facts &facts, const tile_handler &handler,
                         ErrorSlot &error) {
  programmer_abort("Programmer error: binary index read without an open binary index\n");
}

int index_v6_add(const index_context &context, volume_index &vi, idx_hdr &hdr,
                 const index_volume_facts &facts, const tile_t &tile, ErrorSlot &error) {
  programmer_abort("Programmer error: binary index add without an open binary index\n");
}

int index_v6_close(const index_context &context, volume_index &vi, idx_hdr &hdr, ErrorSlot &error) {
  programmer_abort("Programmer error: binary index close without an open binary index\n");
}

}  // namespace zemio
