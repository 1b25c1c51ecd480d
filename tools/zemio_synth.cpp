// zemio_synth: writes a synthetic SU trace stream to standard output.
//
// Tests, benchmarks and the demo need SU input of a known shape: a 3D grid
// or a 2D line, stacked or as gathers, with holes, repeats, reversed order,
// unreadable traces or big-endian bytes, and sample values that can be
// recomputed from a trace's position so that data read back can be checked.
// Output is assembled in a large buffer and written in big blocks, so that a
// stream of a gigabyte or more costs little more than the disk or pipe.
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Printed by --help, and also the written contract for the output: parse_options turns these
// switches into an options object, generator::run walks the survey they describe, and
// generator::trace fills headers and samples by the formulas at the end of the text. Anyone
// checking data read back relies on those formulas, so a change to the header fields, location
// numbering or amplitudes in the code has to be made here too.
const char *const USAGE = R"(usage: zemio_synth [OPTIONS] > FILE.su

Writes synthetic Seismic Unix traces (240-byte header, then float samples)
to standard output.

Shape of the survey (a 3D grid unless --cdp is given):
  --il FIRST:LAST[:STEP]      inlines of the grid (default 1:10:1)
  --xl FIRST:LAST[:STEP]      crosslines of the grid (default 1:10:1)
  --cdp FIRST:LAST[:STEP]     a 2D line of CMPs instead of a grid: the CMP
                              goes to cdp (byte 20); inline and crossline
                              (bytes 188 and 192) stay 0
  --offsets FIRST:LAST[:STEP] gathers: one trace per offset at every location,
                              offset in byte 36, channel 1, 2, ... in tracr
                              and tracf
Traces:
  --ns N                      samples per trace (default 500)
  --dt MICROSECONDS           sample interval (default 4000)
  --delrt MS                  delay recording time (default 0)
  --trid N                    trace identification code (default 1)
  --non-seismic-every K       trid 2 on every K-th trace written
Stream:
  --endian little|big         byte order (default little)
  --reverse                   inlines, crosslines/CMPs and offsets in
                              decreasing order
  --drop-every K              leave out every K-th location, counting the
                              locations from 1 in increasing inline, then
                              crossline order (whatever the output order)
  --drop-il LIST              leave out these inlines (CMPs for a 2D line),
                              comma-separated
  --duplicate N               write every trace N times in a row (fold N)
  --traces N                  write exactly N traces, starting the survey
                              over as often as needed
  --size BYTES                as --traces, from a stream size (suffix K, M, G)
  --bad N                     add N traces that no reader accepts: headers
                              claiming 40000 samples, followed by them
  --bad-after K               ... after K good traces (default 0)
  --help                      this text

Headers: tracl counts the traces of the stream from 1; fldr and ep number
the locations (1-based, increasing inline-then-crossline order on the full
grid; the CMP itself on a 2D line); cdp holds that bin number on a grid;
sx/gx and sy/gy are map coordinates 500000 + 25 * crossline (or CMP) -/+
offset / 2 and 6000000 + 25 * inline, scalco 1.

Samples: for sample k at time t = delrt / 1000 + k * dt / 1e6 seconds,
  value = A * sin(2 pi 20 t) + B * cos(2 pi 55 t)
  A = 1 + (inline mod 10) / 10
  B = 0.5 + (crossline mod 10) / 20 + offset / 10000
with the CMP in place of the crossline (and inline 0) on a 2D line.
)";

// Ends the process with status 2. std::exit does not unwind the stack, so a writer living in main
// is not destroyed and whatever is still in its buffer is not written.
[[noreturn]] void die(const std::string &message) {
  std::fprintf(stderr, "zemio_synth: %s\n", message.c_str());
  std::exit(2);
}

// Accepts a decimal number only if the entire text is consumed, so "12x" is refused. The empty
// string needs its own test because strtoll then leaves end at the terminator and reports no error
// of its own.
int64_t parse_int(const std::string &text, const char *option) {
  char *end = nullptr;
  // strtoll sets errno on overflow but does not clear it on success, so a leftover value would
  // make a good number look bad.
  errno = 0;
  const long long v = std::strtoll(text.c_str(), &end, 10);
  if (text.empty() || *end || errno) die(std::string("bad number for ") + option + ": " + text);
  return v;
}

// An inclusive arithmetic range. count() and value() rely on last >= first and step > 0, which
// parse_axis enforces for user input. The last value is reached only if the step lands on it:
// 1:10:3 gives 1, 4, 7, 10, while 1:9:3 has count 8 / 3 + 1 = 3 and gives 1, 4, 7.
struct axis {
  int first = 1, last = 1, step = 1;
  size_t count() const { return static_cast<size_t>((last - first) / step) + 1; }
  int value(size_t i) const { return first + static_cast<int>(i) * step; }
};

// Splits at the colons and lets parse_int judge each part, so an empty middle part as in "1::2" is
// refused there. With two parts the step keeps its default of 1.
axis parse_axis(const std::string &text, const char *option) {
  std::vector<std::string> parts;
  std::stringstream in(text);
  for (std::string part; std::getline(in, part, ':');) parts.push_back(part);
  if (parts.size() < 2 || parts.size() > 3) die(std::string(option) + " wants FIRST:LAST[:STEP]");
  axis a;
  a.first = static_cast<int>(parse_int(parts[0], option));
  a.last = static_cast<int>(parse_int(parts[1], option));
  if (parts.size() == 3) a.step = static_cast<int>(parse_int(parts[2], option));
  if (a.step <= 0 || a.last < a.first)
    die(std::string(option) + " wants FIRST <= LAST and a positive STEP");
  return a;
}

// Takes the text by value because the suffix is stripped before the digits are parsed. Suffixes
// are binary: "4K" becomes 4 * 1024 = 4096. A lone "K" leaves an empty string, which parse_int
// refuses.
uint64_t parse_size(std::string text) {
  uint64_t scale = 1;
  if (!text.empty()) {
    switch (text.back()) {
      case 'k': case 'K': scale = 1ull << 10; break;
      case 'm': case 'M': scale = 1ull << 20; break;
      case 'g': case 'G': scale = 1ull << 30; break;
      default: break;
    }
    if (scale != 1) text.pop_back();
  }
  const int64_t n = parse_int(text, "--size");
  if (n <= 0) die("--size must be positive");
  return static_cast<uint64_t>(n) * scale;
}

// Settings after parsing. Zero in non_seismic_every or drop_every means the feature is off, and
// users of these fields test for that before taking a remainder. An empty cdp selects the 3D grid,
// and an empty traces means one pass over the survey.
struct options {
  axis il{1, 10, 1};
  axis xl{1, 10, 1};
  std::optional<axis> cdp;
  std::optional<axis> offsets;
  int ns = 500;
  int dt = 4000;
  int delrt = 0;
  int trid = 1;
  uint64_t non_seismic_every = 0;
  bool big_endian = false;
  bool reverse = false;
  uint64_t drop_every = 0;
  std::set<int> drop_il;
  int duplicate = 1;
  std::optional<uint64_t> traces;
  std::optional<uint64_t> size;
  uint64_t bad = 0;
  uint64_t bad_after = 0;
};

// Reads the switches left to right, so a repeated one replaces the earlier value, except
// --drop-il, which adds to its set. Range checks wait until all arguments are read, because some
// of them combine several options.
options parse_options(int argc, char **argv) {
  options o;
  for (int i = 1; i < argc; ++i) {
    const std::string opt = argv[i];
    if (opt == "--help" || opt == "-h") {
      std::fputs(USAGE, stdout);
      std::exit(0);
    }
    // Switches without a value must be handled before the next argument is consumed as one.
    if (opt == "--reverse") {
      o.reverse = true;
      continue;
    }
    if (i + 1 >= argc) die("missing value for " + opt + " (see --help)");
    // The next argument is taken as it stands, even with a leading dash, which is what lets
    // "--delrt -100" work.
    const std::string v = argv[++i];
    const char *name = opt.c_str();
    if (opt == "--il") o.il = parse_axis(v, name);
    else if (opt == "--xl") o.xl = parse_axis(v, name);
    else if (opt == "--cdp") o.cdp = parse_axis(v, name);
    else if (opt == "--offsets") o.offsets = parse_axis(v, name);
    else if (opt == "--ns") o.ns = static_cast<int>(parse_int(v, name));
    else if (opt == "--dt") o.dt = static_cast<int>(parse_int(v, name));
    else if (opt == "--delrt") o.delrt = static_cast<int>(parse_int(v, name));
    else if (opt == "--trid") o.trid = static_cast<int>(parse_int(v, name));
    else if (opt == "--non-seismic-every") o.non_seismic_every = static_cast<uint64_t>(parse_int(v, name));
    else if (opt == "--endian") {
      if (v != "little" && v != "big") die("--endian wants little or big");
      o.big_endian = v == "big";
    } else if (opt == "--drop-every") o.drop_every = static_cast<uint64_t>(parse_int(v, name));
    else if (opt == "--drop-il") {
      std::stringstream in(v);
      for (std::string part; std::getline(in, part, ',');) o.drop_il.insert(static_cast<int>(parse_int(part, name)));
    } else if (opt == "--duplicate") o.duplicate = static_cast<int>(parse_int(v, name));
    else if (opt == "--traces") o.traces = static_cast<uint64_t>(parse_int(v, name));
    else if (opt == "--size") o.size = parse_size(v);
    else if (opt == "--bad") o.bad = static_cast<uint64_t>(parse_int(v, name));
    else if (opt == "--bad-after") o.bad_after = static_cast<uint64_t>(parse_int(v, name));
    else die("unknown option " + opt + " (see --help)");
  }
  if (o.ns < 0 || o.ns > 32768) die("--ns must be between 0 and 32768");
  if (o.dt <= 0 || o.dt > 65535) die("--dt must be between 1 and 65535");
  if (o.delrt < -32768 || o.delrt > 32767) die("--delrt must fit in 16 bits");
  if (o.trid < -32768 || o.trid > 32767) die("--trid must fit in 16 bits");
  if (o.duplicate < 1) die("--duplicate must be at least 1");
  if (o.traces && o.size) die("give --traces or --size, not both");
  // Turns a byte size into a trace count, so the generator has a single stopping rule. It comes
  // after the loop because it needs the final ns, wherever --ns stood. The result rounds down but
  // is at least 1: 1M with 500 samples is 1048576 / 2240 = 468 traces. Traces added by --bad are
  // not part of this count.
  if (o.size) o.traces = std::max<uint64_t>(1, *o.size / (240 + 4 * static_cast<uint64_t>(o.ns)));
  return o;
}

// Collects traces and writes them to standard output in large blocks.
class writer {
 public:
  // Reserving the full capacity up front means the buffer does not reallocate as long as each
  // single request fits within CAPACITY.
  explicit writer(bool big_endian) : big_(big_endian) { buffer_.reserve(CAPACITY); }
  ~writer() { flush(); }

  // Hands out room for the caller to fill in place, flushing first if the request would not fit.
  // The pointer holds until the next reserve() or flush(), so a trace must be completed before
  // more room is requested. The largest requests here, 160000 bytes of samples, are far below
  // CAPACITY.
  unsigned char *reserve(size_t bytes) {
    if (buffer_.size() + bytes > CAPACITY) flush();
    const size_t at = buffer_.size();
    buffer_.resize(at + bytes);
    return buffer_.data() + at;
  }
  void put32(unsigned char *p, int32_t v) const {
    uint32_t u = static_cast<uint32_t>(v);
    if (big_) u = __builtin_bswap32(u);
    std::memcpy(p, &u, 4);
  }
  // Keeps the low 16 bits, so values above 32767, such as a dt of 65535 or a sample count of
  // 40000, are stored as their unsigned bit pattern. memcpy avoids any alignment demand on p.
  void put16(unsigned char *p, int v) const {
    uint16_t u = static_cast<uint16_t>(v);
    if (big_) u = __builtin_bswap16(u);
    std::memcpy(p, &u, 2);
  }
  bool big() const { return big_; }

  // write() may accept fewer bytes than offered, notably on a pipe, so the loop continues from
  // where it stopped. A call interrupted by a signal is retried; any other failure ends the
  // program. Clearing keeps the capacity, so the buffer is reused.
  void flush() {
    size_t done = 0;
    while (done < buffer_.size()) {
      const ssize_t n = ::write(1, buffer_.data() + done, buffer_.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) die(std::string("writing to standard output: ") + std::strerror(errno));
      done += static_cast<size_t>(n);
    }
    buffer_.clear();
  }

 private:
  static constexpr size_t CAPACITY = 8u << 20;
  bool big_;
  std::vector<unsigned char> buffer_;
};

// SU header byte offsets.
enum : size_t {
  // Offsets count from zero. TRID, SCALCO, DELRT, NS and DT are 16-bit fields written with put16;
  // the other fields are 32-bit and go through put32. HEADER is the header's length and so the
  // offset of the first sample.
  TRACL = 0, TRACR = 4, FLDR = 8, TRACF = 12, EP = 16, CDP = 20, TRID = 28, OFFSET = 36,
  SCALCO = 70, SX = 72, SY = 76, GX = 80, GY = 84, DELRT = 108, NS = 114, DT = 116,
  INLINE = 188, CROSSLINE = 192, HEADER = 240
};

// Walks the survey and emits its traces through the writer. It keeps a reference to the options,
// which must therefore outlive it. written_ counts good traces and drives the trace numbers, the
// stopping rule, the --non-seismic-every rhythm and the moment the bad traces go in.
class generator {
 public:
  explicit generator(const options &o) : o_(o), out_(o.big_endian) {
    // The two waveforms every trace is a blend of.
    const double pi = std::acos(-1.0);
    w1_.resize(static_cast<size_t>(o.ns));
    w2_.resize(static_cast<size_t>(o.ns));
    samples_.resize(static_cast<size_t>(o.ns));
    for (int k = 0; k < o.ns; ++k) {
      // delrt is in milliseconds and dt in microseconds. With delrt 100 and dt 4000, sample 10
      // lies at 0.1 + 0.04 = 0.14 s. Computing both waves once leaves each trace just two
      // multiplications and an addition per sample.
      const double t = o.delrt / 1000.0 + k * (o.dt / 1e6);
      w1_[static_cast<size_t>(k)] = static_cast<float>(std::sin(2 * pi * 20 * t));
      w2_[static_cast<size_t>(k)] = static_cast<float>(std::cos(2 * pi * 55 * t));
    }
  }

  void run() {
    const bool two_d = o_.cdp.has_value();
    // A 2D line runs through the same loops as a grid with one inline of value 0, so its locations
    // are simply numbered along the CMPs.
    const axis ils = two_d ? axis{0, 0, 1} : o_.il;
    const axis xls = two_d ? *o_.cdp : o_.xl;
    const axis offs = o_.offsets.value_or(axis{0, 0, 1});
    // Covers --bad-after 0, where the bad traces must precede the first good one.
    bad_traces_if_due(false);
    // Records whether a pass wrote anything. If the drop options remove every location, repeating
    // the survey for --traces would never end without it.
    bool any = false;
    do {
      for (size_t a = 0; a < ils.count(); ++a) {
        const size_t ia = o_.reverse ? ils.count() - 1 - a : a;
        const int il = ils.value(ia);
        if (!two_d && o_.drop_il.count(il)) continue;
        for (size_t b = 0; b < xls.count(); ++b) {
          const size_t ib = o_.reverse ? xls.count() - 1 - b : b;
          const int xl = xls.value(ib);
          if (two_d && o_.drop_il.count(xl)) continue;
          // Built from the axis indices ia and ib rather than the loop counters, so a location
          // keeps its number under --reverse and when others are dropped. With 10 crosslines, the
          // third inline and fifth crossline give 2 * 10 + 4 + 1 = 25, which --drop-every 5 leaves
          // out.
          const uint64_t location = ia * xls.count() + ib + 1;
          if (o_.drop_every && location % o_.drop_every == 0) continue;
          for (size_t c = 0; c < offs.count(); ++c) {
            const size_t ic = o_.reverse ? offs.count() - 1 - c : c;
            for (int d = 0; d < o_.duplicate; ++d) {
              // Tested before each trace, duplicates included, so the stream can stop in the
              // middle of a gather or a fold. The return leaves all the loops at once and still
              // places bad traces that were not yet due.
              if (done()) return bad_traces_if_due(true);
              any = true;
              trace(two_d, il, xl, location, static_cast<int>(ic) + 1, offs.value(ic));
              bad_traces_if_due(false);
            }
          }
        }
      }
    } while (o_.traces && any && !done());
    bad_traces_if_due(true);
  }

  void finish() { out_.flush(); }

 private:
  bool done() const { return o_.traces && written_ >= *o_.traces; }

  // The unreadable traces go after --bad-after good ones, or at the end of
  // a shorter stream.
  void bad_traces_if_due(bool at_end) {
    // bad_written_ makes this a one-time event, even when the survey is repeated. Bad traces do
    // not advance written_, so the numbering of the good ones continues across them.
    if (bad_written_ || (!at_end && written_ < o_.bad_after)) return;
    bad_written_ = true;
    for (uint64_t i = 0; i < o_.bad; ++i) {
      unsigned char *h = out_.reserve(HEADER);
      std::memset(h, 0, HEADER);
      out_.put16(h + TRID, 1);
      out_.put16(h + NS, 40000);
      out_.put16(h + DT, o_.dt);
      // The samples the header claims are there: a reader that skips a
      // refused trace by its length finds the next trace right after it.
      const size_t sample_bytes = 4 * size_t{40000};
      // A separate reserve() may flush the header just written, which is fine because h is not
      // used again.
      std::memset(out_.reserve(sample_bytes), 0, sample_bytes);
    }
  }

  // Writes one complete trace. Nothing here may call reserve() again before the final copy, since
  // p points into the writer's buffer.
  void trace(bool two_d, int il, int xl, uint64_t location, int channel, int offset) {
    const size_t bytes = HEADER + 4 * static_cast<size_t>(o_.ns);
    unsigned char *p = out_.reserve(bytes);
    // Clears the fields not set below; on a 2D line this is what leaves inline and crossline at 0.
    std::memset(p, 0, HEADER);
    // Counted before use, so trace numbers start at 1 and --non-seismic-every 3 marks traces 3, 6,
    // 9 and so on, repeated copies included.
    ++written_;
    const bool gathers = o_.offsets.has_value();
    const int trid = o_.non_seismic_every && written_ % o_.non_seismic_every == 0 ? 2 : o_.trid;
    // The midpoint of source and receiver. For crossline 4 and offset 100, x is 500100, with the
    // source at 500050 and the receiver at 500150.
    const int32_t x = 500000 + 25 * xl, y = 6000000 + 25 * il;
    out_.put32(p + TRACL, static_cast<int32_t>(written_));
    out_.put32(p + TRACR, gathers ? channel : static_cast<int32_t>(written_));
    // The cast to a signed type gives both branches a signed common type; with the unsigned
    // location, a negative CMP would first be converted to a huge unsigned value.
    out_.put32(p + FLDR, static_cast<int32_t>(two_d ? xl : static_cast<int64_t>(location)));
    out_.put32(p + TRACF, gathers ? channel : 1);
    out_.put32(p + EP, static_cast<int32_t>(two_d ? xl : static_cast<int64_t>(location)));
    out_.put32(p + CDP, static_cast<int32_t>(two_d ? xl : static_cast<int64_t>(location)));
    out_.put16(p + TRID, trid);
    out_.put32(p + OFFSET, offset);
    out_.put16(p + SCALCO, 1);
    out_.put32(p + SX, x - offset / 2);
    out_.put32(p + SY, y);
    out_.put32(p + GX, x + offset / 2);
    out_.put32(p + GY, y);
    out_.put16(p + DELRT, o_.delrt);
    out_.put16(p + NS, o_.ns);
    out_.put16(p + DT, o_.dt);
    if (!two_d) {
      out_.put32(p + INLINE, il);
      out_.put32(p + CROSSLINE, xl);
    }

    // In C++ the remainder of a negative number is not positive, so 10 is added and the remainder
    // taken again: inline -3 gives 7 and a = 1.7, inline 13 gives 3 and a = 1.3.
    const float a = 1.0f + static_cast<float>(((il % 10) + 10) % 10) / 10.0f;
    // For crossline 7 and offset 200 this is 0.5 + 0.35 + 0.02 = 0.87.
    const float b = 0.5f + static_cast<float>(((xl % 10) + 10) % 10) / 20.0f +
                    static_cast<float>(offset) / 10000.0f;
    const size_t n = static_cast<size_t>(o_.ns);
    for (size_t k = 0; k < n; ++k) samples_[k] = a * w1_[k] + b * w2_[k];
    // Swaps the samples in place, which is harmless to the next trace because the line above
    // recomputes all of them from w1_ and w2_, and those stay in host order.
    if (out_.big())
      for (size_t k = 0; k < n; ++k) {
        uint32_t word;
        std::memcpy(&word, &samples_[k], 4);
        word = __builtin_bswap32(word);
        std::memcpy(&samples_[k], &word, 4);
      }
    std::memcpy(p + HEADER, samples_.data(), 4 * n);
  }

  const options &o_;
  writer out_;
  std::vector<float> w1_, w2_;
  std::vector<float> samples_;  // the trace being assembled, in host order
  uint64_t written_ = 0;
  bool bad_written_ = false;
};

}  // namespace

int main(int argc, char **argv) {
  const options o = parse_options(argc, argv);
  // Checked after parsing, so --help and option errors still work on a terminal, and before the
  // generator exists, so no binary byte has been written.
  if (::isatty(1)) die("refusing to write binary SU data to a terminal; redirect the output");
  generator g(o);
  g.run();
  // Writes out what is left in the buffer. After this the writer's destructor finds it empty and
  // has nothing to do.
  g.finish();
  return 0;
}
