#include "modules/su_header.h"

namespace zemio {

// Every described field of the header.  The 30 bytes after `mark` belong to
// no field here and are passed through as they came.
const defn su_defn[SU_DEFN_ROWS + 1] = {
    {'I', 4, 0}, // tracl
    {'I', 4, 4}, // tracr
    {'I', 4, 8}, // fldr
    {'I', 4, 12}, // tracf
    {'I', 4, 16}, // ep
    {'I', 4, 20}, // cdp
    {'I', 4, 24}, // cdpt
    {'s', 0, 28}, // trid
    {'s', 0, 30}, // nvs
    {'s', 0, 32}, // nhs
    {'s', 0, 34}, // duse
    {'I', 4, 36}, // offset
    {'I', 4, 40}, // gelev
    {'I', 4, 44}, // selev
    {'I', 4, 48}, // sdepth
    {'I', 4, 52}, // gdel
    {'I', 4, 56}, // sdel
    {'I', 4, 60}, // swdep
    {'I', 4, 64}, // gwdep
    {'s', 0, 68}, // scalel
    {'s', 0, 70}, // scalco
    {'I', 4, 72}, // sx
    {'I', 4, 76}, // sy
    {'I', 4, 80}, // gx
    {'I', 4, 84}, // gy
    {'s', 0, 88}, // counit
    {'s', 0, 90}, // wevel
    {'s', 0, 92}, // swevel
    {'s', 0, 94}, // sut
    {'s', 0, 96}, // gut
    {'s', 0, 98}, // sstat
    {'s', 0, 100}, // gstat
    {'s', 0, 102}, // tstat
    {'s', 0, 104}, // laga
    {'s', 0, 106}, // lagb
    {'s', 0, 108}, // delrt
    {'s', 0, 110}, // muts
    {'s', 0, 112}, // mute
    {'S', 0, 114}, // ns
    {'S', 0, 116}, // dt
    {'s', 0, 118}, // gain
    {'s', 0, 120}, // igc
    {'s', 0, 122}, // igi
    {'s', 0, 124}, // corr
    {'s', 0, 126}, // sfs
    {'s', 0, 128}, // sfe
    {'s', 0, 130}, // slen
    {'s', 0, 132}, // styp
    {'s', 0, 134}, // stas
    {'s', 0, 136}, // stae
    {'s', 0, 138}, // tatyp
    {'s', 0, 140}, // afilf
    {'s', 0, 142}, // afils
    {'s', 0, 144}, // nofilf
    {'s', 0, 146}, // nofils
    {'s', 0, 148}, // lcf
    {'s', 0, 150}, // hcf
    {'s', 0, 152}, // lcs
    {'s', 0, 154}, // hcs
    {'s', 0, 156}, // year
    {'s', 0, 158}, // day
    {'s', 0, 160}, // hour
    {'s', 0, 162}, // minute
    {'s', 0, 164}, // sec
    {'s', 0, 166}, // timbas
    {'s', 0, 168}, // trwf
    {'s', 0, 170}, // grnors
    {'s', 0, 172}, // grnofr
    {'s', 0, 174}, // grnlof
    {'s', 0, 176}, // gaps
    {'s', 0, 178}, // otrav
    {'I', 4, 180}, // d1
    {'I', 4, 184}, // f1
    {'I', 4, 188}, // inline
    {'I', 4, 192}, // crossline
    {'I', 4, 196}, // ungpow
    {'I', 4, 200}, // unscale
    {'I', 4, 204}, // ntr
    {'s', 0, 208}, // mark
    {0, 0, 0},
};

std::optional<su_key_field> su_second_key(int second_field) {
  switch (second_field) {
    case 2: return su_key_field{SU_CROSSLINE, 4};  // cl (the inline goes to 188 beside it)
    case 6: return su_key_field{SU_TRACR, 4};      // channel
    case 8: return su_key_field{SU_CDP, 4};        // cmp
    case 13: return su_key_field{SU_EP, 4};        // shot
    case 14: return su_key_field{SU_GRNLOF, 2};    // recst
    default: return std::nullopt;
  }
}

std::optional<su_key_field> su_fourth_key(int fourth_field) {
  switch (fourth_field) {
    case 3:   // off
    case 7:   // vel
    case 12:  // semb
    case 15:  // rotationangle
      return su_key_field{SU_OFFSET, 4};
    case 4: return su_key_field{SU_CDPT, 4};    // freq
    case 5: return su_key_field{SU_MARK, 2};    // real
    case 6: return su_key_field{SU_TRACR, 4};   // channel
    case 13: return su_key_field{SU_EP, 4};     // shot
    case 16: return su_key_field{SU_HCS, 2};    // cdpidx
    case 17: return su_key_field{SU_AFILS, 2};  // p
    case 18: return su_key_field{SU_TATYP, 2};  // angle
    default: return std::nullopt;
  }
}

}  // namespace zemio
