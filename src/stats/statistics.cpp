#include "stats/statistics.h"

#include <algorithm>
#include <numeric>

#include "base/byteorder.h"
#include "base/runtime.h"
#include "index/index_sqlite.h"
#include "modules/module.h"

namespace zemio {

namespace {

void require(const void *p, const char *what) {
  if (!p) programmer_abort("assertion failed: (%s != NULL)\n", what);
}

// The field's value as unsigned 32 bits; 16-bit fields are sign-extended
// first, so a -1 in either width reads as 4294967295.
uint32_t header_value(const unsigned char *header, const statistics_field &field) {
  if (field.width == 2) return static_cast<uint32_t>(static_cast<int32_t>(load<int16_t>(header + field.offset)));
  return load<uint32_t>(header + field.offset);
}

// Range and the common step of the values seen.
void sequence_build_add(field_data &data, uint32_t v) {
  data.min = std::min(data.min, v);
  data.max = std::max(data.max, v);
  if (data.increment == 1 || data.max == data.min) return;
  if (data.increment == 0) {
    data.increment = data.max - data.min;  // the second distinct value
    return;
  }
  // Every value is min + k * increment, so the step divides both distances.
  // std::gcd(x, 0) is x: a value at either end leaves the step alone.
  data.increment = std::gcd(data.increment, v - data.min);
  data.increment = std::gcd(data.increment, data.max - v);
}

// Traces per distinct value.  A field with very many distinct values (a
// running trace number, say) is not a useful fold key, and its table would
// grow with the survey; tracking stops there and no fold is stored.
void statistics_track_fold(field_data &data, uint32_t v) {
  if (data.gave_up) return;
  const auto it = data.fold.find(v);
  if (it != data.fold.end()) {
    ++it->second;
    return;
  }
  if (data.fold.size() > STATISTICS_FOLD_LIMIT) {
    print_warning(
        "data distribution exceeding %u unique indexable identities; giving up attempt to "
        "determine max fold\n",
        STATISTICS_FOLD_LIMIT);
    data.gave_up = true;
    data.fold = {};  // never read again: give the memory back
    return;
  }
  data.fold.emplace(v, 1);
}

int32_t largest_fold(const field_data &data) {
  if (data.gave_up) return -1;
  uint32_t largest = 0;
  for (const auto &[value, count] : data.fold) largest = std::max(largest, count);
  return static_cast<int32_t>(largest);
}

int store_field(field_data &data, const char *prefix, const statistics_setter &set,
                ErrorSlot &error) {
  data.max_fold = largest_fold(data);
  if (data.min == 0 && data.max == 0 && data.increment == 0) return 0;
  struct Entry {
    const char *suffix;
    uint32_t value;
  };
  const Entry entries[] = {{"MIN", data.min},
                           {"MAX", data.max},
                           {"INC", data.increment},
                           {"MAX_FOLD", static_cast<uint32_t>(data.max_fold)}};
  for (const Entry &e : entries) {
    if (std::string_view(e.suffix) == "MAX_FOLD" && data.max_fold == -1) continue;
    const std::string key = format("%s_%s", prefix, e.suffix);
    const std::string value = format("%u", e.value);
    if (set(key, value, error) != 0) return -1;
  }
  return 0;
}

}  // namespace

statistics *statistics_create() { return new statistics(); }

void statistics_destroy(statistics *stats) { delete stats; }

void statistics_accrue_value(field_data &data, uint32_t value) {
  sequence_build_add(data, value);
  statistics_track_fold(data, value);
}

void statistics_accrue(statistics *stats, const trace_record *trace) {
  require(stats, "stats");
  require(trace, "trace");
  for (size_t i = 0; i < STATISTICS_FIELDS.size(); ++i)
    statistics_accrue_value(stats->fields[i], header_value(trace->header, STATISTICS_FIELDS[i]));
}

int statistics_store(statistics *stats, const statistics_setter &set, ErrorSlot &error) {
  require(stats, "stats");
  for (size_t i = 0; i < STATISTICS_FIELDS.size(); ++i)
    if (store_field(stats->fields[i], STATISTICS_FIELDS[i].prefix, set, error) != 0) return -1;
  return store_field(stats->fields[STATISTICS_CHANNEL], STATISTICS_CHANNEL_ALIAS, set, error);
}

std::vector<std::pair<std::string, std::string>> statistics_metadata(statistics *stats) {
  std::vector<std::pair<std::string, std::string>> pairs;
  ErrorSlot unused;
  statistics_store(
      stats,
      [&pairs](const std::string &key, std::string_view value, ErrorSlot &) {
        pairs.emplace_back(key, std::string(value));
        return 0;
      },
      unused);
  return pairs;
}

int statistics_metadata_set(statistics *stats, volume_index &index, ErrorSlot &error) {
  return statistics_store(
      stats,
      [&index](const std::string &key, std::string_view value, ErrorSlot &err) {
        return zemsql_metadata_set(index, key, value, err);
      },
      error);
}

}  // namespace zemio
