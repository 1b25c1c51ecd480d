// The 240-byte Seismic Unix trace header: field offsets, the byte-swap table,
// typed accessors, and which header field carries which indexed value.
//
// The accessors read and write the header in this machine's byte order (a
// header in a trace record always is; foreign input is swapped on reading).
// Bytes 210..239 are not described by `su_defn`: they are copied through
// untouched and never swapped.
#pragma once

#include <cstdint>
#include <optional>

#include "base/byteorder.h"

namespace zemio {

inline constexpr int SU_HDR_BYTES = 240;

// Byte offsets of the header fields this system uses.
inline constexpr int SU_TRACL = 0;
inline constexpr int SU_TRACR = 4;
inline constexpr int SU_FLDR = 8;
inline constexpr int SU_TRACF = 12;
inline constexpr int SU_EP = 16;
inline constexpr int SU_CDP = 20;
inline constexpr int SU_CDPT = 24;
inline constexpr int SU_TRID = 28;
inline constexpr int SU_OFFSET = 36;
inline constexpr int SU_SCALCO = 70;
inline constexpr int SU_SX = 72;
inline constexpr int SU_SY = 76;
inline constexpr int SU_GX = 80;
inline constexpr int SU_GY = 84;
inline constexpr int SU_DELRT = 108;
inline constexpr int SU_NS = 114;
inline constexpr int SU_DT = 116;
inline constexpr int SU_TATYP = 138;
inline constexpr int SU_AFILS = 142;
inline constexpr int SU_HCS = 154;
inline constexpr int SU_GRNLOF = 174;
inline constexpr int SU_INLINE = 188;
inline constexpr int SU_CROSSLINE = 192;
inline constexpr int SU_MARK = 208;

// Trace identifier of a trace that stands for a location without data.
inline constexpr int SU_TRID_MISSING = 30000;
// Packed-sample trace identifiers this system refuses.
inline constexpr int SU_TRID_CHARPACK = 201;
inline constexpr int SU_TRID_SHORTPACK = 202;

// The swap table of the header: 79 rows, then a row of type 0.
inline constexpr int SU_DEFN_ROWS = 79;
extern const defn su_defn[SU_DEFN_ROWS + 1];

// Typed access at a byte offset of a header.
inline int32_t su_get_i32(const unsigned char *h, int offset) { return load<int32_t>(h + offset); }
inline int16_t su_get_i16(const unsigned char *h, int offset) { return load<int16_t>(h + offset); }
inline uint16_t su_get_u16(const unsigned char *h, int offset) { return load<uint16_t>(h + offset); }
inline void su_set_i32(unsigned char *h, int offset, int32_t v) { store<int32_t>(h + offset, v); }
// 2-byte stores keep the low 16 bits of the value.
inline void su_set_i16(unsigned char *h, int offset, int32_t v) {
  store<int16_t>(h + offset, static_cast<int16_t>(static_cast<uint16_t>(v)));
}
inline void su_set_u16(unsigned char *h, int offset, uint32_t v) {
  store<uint16_t>(h + offset, static_cast<uint16_t>(v));
}

// A header field that carries an indexed value.
struct su_key_field {
  int offset;
  int width;  // 2 or 4 bytes
};

// The field carrying the second value for a query field number (2 cl,
// 6 channel, 8 cmp, 13 shot, 14 recst); none for any other number.
std::optional<su_key_field> su_second_key(int second_field);
// The field carrying the fourth value (3/7/12/15 offset, 4 cdpt, 5 mark,
// 6 tracr, 13 ep, 16 hcs, 17 afils, 18 tatyp); none for any other number.
std::optional<su_key_field> su_fourth_key(int fourth_field);

// 2-byte fields are sign-extended on reading and truncated on writing.
inline int32_t su_get_key(const unsigned char *h, su_key_field f) {
  return f.width == 4 ? su_get_i32(h, f.offset) : su_get_i16(h, f.offset);
}
inline void su_set_key(unsigned char *h, su_key_field f, int32_t v) {
  if (f.width == 4)
    su_set_i32(h, f.offset, v);
  else
    su_set_i16(h, f.offset, v);
}

}  // namespace zemio
