// Hard links, and putting a named file on stable storage.
//
// A merged volume shares its data files with the volumes it was made from:
// each of its data files is a second name for an input's file, on the same
// file system.  Nothing is copied, so the link and the directory entry that
// holds it are all there is to make durable (directory.h syncs entries).
//
// Each function returns an empty ErrorSlot on success, or the error record
// (domain zemio, code 1040, `system_errno` set, message "<what> '<path>':
// <system error text>").
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace zemio {

// Makes `new_path` a second name of the file `existing`.  Fails when
// `new_path` exists; never follows or replaces anything at `new_path`.
ErrorSlot make_hard_link(const std::string &existing, const std::string &new_path);
// fsync of the file `path` (opened for reading only).
ErrorSlot sync_file(const std::string &path);
// The length of the file `path`.
ErrorSlot file_length(const std::string &path, uint64_t &length);

}  // namespace zemio
