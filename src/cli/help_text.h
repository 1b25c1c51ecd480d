// The long help texts of read and write mode: how queries are written and
// which dimensions a volume may be indexed on.
#pragma once

#include <string>

namespace zemio {

const std::string &read_selfdoc();
const std::string &write_selfdoc();

}  // namespace zemio
