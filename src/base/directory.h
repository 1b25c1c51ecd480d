// Directory entries: making them durable, and taking back what a run made.
//
// A file that was written and synced can still vanish in a power loss if
// the directory entry that names it was never put on disk; a volume is only
// safe once its directory (and, for a new volume, the directory that holds
// it) has been synced too.  The same entries are what a failed write takes
// back: it removes the files it created, one by one, and never anything it
// did not create.
//
// Each function returns an empty ErrorSlot on success, or the error record
// (domain zemio, code 1040, `system_errno` set).
#pragma once

#include <string>

#include "base/error.h"

namespace zemio {

// fsync of the directory `path`.
ErrorSlot sync_directory(const std::string &path);
// The directory that holds `path` ("." for a bare name).
std::string parent_directory(const std::string &path);
// Removes the file `path`; one that is already gone is not an error.
ErrorSlot remove_file(const std::string &path);
// Removes the directory `path` if it is empty; one that still holds
// something, or is gone, is left alone without an error.
ErrorSlot remove_empty_directory(const std::string &path);

}  // namespace zemio
