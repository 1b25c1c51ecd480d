// Run modes.  The number is stored in every trace module instance and is
// tested by the modules and the brick engine, so the values are fixed.
#pragma once

namespace zemio {

inline constexpr int MODE_NONE = 0;
inline constexpr int MODE_READ = 1;
inline constexpr int MODE_WRITE = 2;
inline constexpr int MODE_ANALYSE = 3;
// No mode word selects it; wherever it is tested it behaves like MODE_UPDATE.
inline constexpr int MODE_MULTIWRITE = 4;
inline constexpr int MODE_UPDATE = 5;
inline constexpr int MODE_SUMMARY = 6;
inline constexpr int MODE_MERGE = 7;
inline constexpr int MODE_MD_LIST = 8;
inline constexpr int MODE_MD_GET = 9;
inline constexpr int MODE_MD_SET = 10;
// Used only by the shared library: a volume opened for its metadata.
inline constexpr int MODE_METADATA = 11;
// zemio check: every tile of a volume is read and verified.
inline constexpr int MODE_CHECK = 12;

}  // namespace zemio
