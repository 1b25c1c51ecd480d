/*
 * Checks that a module instance really is a brick volume, gathers the open settings the index
 * needs, and frees write statistics.
 */
#include "brick/brick_module.h"

#include "base/worker_pool.h"
#include "brick/tile_writer.h"
#include "brick/trace_batch.h"
#include "stats/statistics.h"

namespace zemio {

brick_module &as_brick_module(module_instance *m) {
  auto *bm = dynamic_cast<brick_module *>(m);
  if (!bm) programmer_abort("Programmer error: module is not a brick volume module\n");
  return *bm;
}

const brick_module &as_brick_module(const module_instance *m) {
  // The const_cast only reuses the checked overload above; the result becomes const again on
  // return.
  return as_brick_module(const_cast<module_instance *>(m));
}

brick_module::brick_module() = default;
brick_module::~brick_module() = default;

index_context brick_module::index_settings() const {
  index_context c;
  c.mode = settings.mode;
  c.line_name = settings.line_name;
  // The layout may be absent: survey type is then 0 and gathers count as not optimized.
  c.new_survey_type = settings.layout ? settings.layout->survey_type : 0;
  c.compression = settings.compression;
  c.optimize_gathers = settings.layout && settings.layout->optimize_gathers;
  c.dct_target = settings.dct_snr_target;
  c.requested_unit = settings.unit;
  c.tile_library = settings.tile_library;
  c.check_file_lengths = settings.check_file_lengths;
  return c;
}

void brick_release_statistics(brick_module &bm) {
  if (!bm.stats) return;
  statistics_destroy(bm.stats);
  // Clearing the pointer makes a repeated call return early instead of destroying twice.
  bm.stats = nullptr;
}

}  // namespace zemio
