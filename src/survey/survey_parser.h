// The survey file parser.
//
// A survey file is text, one key=value directive a line (keys in any case;
// blank lines and lines starting with "#" are skipped).  The first directive
// is survey_type=2D or survey_type=3D; survey-wide directives follow, then
// named blocks: subgrids (3D), lines and sublines (2D), fourth dimensions and
// QC views.  A block starts at its *_name key and ends where the next block
// starts; QC views name other elements and are resolved after the last line.
//
// Convention: failures return null and fill the caller's ErrorSlot in the
// "Domain: Survey Parser" domain (1014 for a broken survey rule, 1036 when
// the file cannot be opened; query texts report their own codes).  Parsing
// stops at the first error and frees what was built so far.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "query/query.h"
#include "survey/survey.h"

namespace zemio {

std::unique_ptr<survey> parse_survey_file(const std::string &path, ErrorSlot &error);

// A subgrid (`is_subgrid`), master grid or 4thD value: a query parsed without
// a volume whose items suit that use (one positive range per item; il and cl,
// or an arbline when `allow_arblines`; one fourth-dimension field for 4thD).
std::optional<query> parse_3d_string(const std::string &value, bool is_subgrid,
                                     bool allow_arblines, ErrorSlot &error);

}  // namespace zemio
