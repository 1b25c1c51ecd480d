// `zemio summary`: the volume summary, as a table or as comma-separated
// values, on standard output.
#pragma once

#include "brick/brick_module.h"

namespace zemio {

// Prints the summary of an open volume; `csv` chooses the CSV form.
void print_volume_summary(const brick_module &volume, bool csv);

}  // namespace zemio
