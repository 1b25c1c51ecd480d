// What a new volume is written against: the 2D line or 3D subgrid and the
// optional fourth dimension, taken from the survey file or built from
// command-line ranges, turned into the plain layout the volume is created
// with.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "brick/volume_settings.h"
#include "modules/module.h"
#include "survey/survey.h"

namespace zemio {

// Names of the elements built from command-line ranges.
inline constexpr const char *INTERNAL_SUBGRID_NAME = "__internal";
inline constexpr const char *INTERNAL_FOURTHD_NAME = "__internal4th";

// Fills the new volume's layout (survey type, grid, fourth dimension, tile
// size, bin count, gathers) and the run's field context.  -1 with `error`
// set for a survey file that cannot be used; other set-up mistakes end the
// run.
int write_setup(new_volume_layout &layout, field_context_t &context, ErrorSlot &error);

// Command-line ranges.  Null (with a debug line saying why, in verbose
// runs) when the text is not a range of the required form.
std::unique_ptr<line> parse_cmdline_subgrid_2d(const std::string &text);
std::unique_ptr<subgrid> parse_cmdline_subgrid_3d(const std::string &text);
std::unique_ptr<fourthD> parse_cmdline_fourthd(const std::string &text);

}  // namespace zemio
