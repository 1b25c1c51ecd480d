/* su_scan: what finding a slice costs without a volume.
 *
 * Reads an SU stream from standard input the way Seismic Unix programs do
 * (fgettr: fread of the 240-byte header, then fread of its samples, through
 * stdio's default buffer) and writes the traces a slice selects to standard
 * output (fputtr: fwrite of header and samples):
 *
 *     su_scan il N      traces of inline N        (header bytes 189-192)
 *     su_scan cl N      traces of crossline N     (header bytes 193-196)
 *     su_scan time MS   every trace cut to its one sample at MS milliseconds,
 *                       with ns = 1 and delrt = MS, as suwind tmin=tmax does
 *
 * Little-endian input on a little-endian machine, as zemio_synth writes it.
 * The benchmarks time it against `zemio read` of the same slice, so it does
 * the same useful work and no more: every byte of the stream is read once.
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

enum { HEADER_BYTES = 240, MAX_SAMPLES = 65535 };
enum { NS_OFFSET = 114, DT_OFFSET = 116, DELRT_OFFSET = 108 };
enum { INLINE_OFFSET = 188, CROSSLINE_OFFSET = 192 };

static int32_t get_i32(const unsigned char *h, int offset) {
  int32_t v;
  memcpy(&v, h + offset, sizeof v);
  return v;
}

static uint16_t get_u16(const unsigned char *h, int offset) {
  uint16_t v;
  memcpy(&v, h + offset, sizeof v);
  return v;
}

static void put_i16(unsigned char *h, int offset, int16_t v) { memcpy(h + offset, &v, sizeof v); }

static int usage(void) {
  fputs("usage: su_scan il|cl|time VALUE < IN.su > OUT.su\n", stderr);
  return 2;
}

static int put(const void *data, size_t bytes) {
  if (bytes == 0 || fwrite(data, bytes, 1, stdout) == 1) return 0;
  perror("su_scan: write");
  return -1;
}

int main(int argc, char **argv) {
  if (argc != 3) return usage();
  const char *what = argv[1];
  const long value = strtol(argv[2], NULL, 10);
  const int by_inline = strcmp(what, "il") == 0;
  const int by_crossline = strcmp(what, "cl") == 0;
  const int by_time = strcmp(what, "time") == 0;
  if (!by_inline && !by_crossline && !by_time) return usage();

  static unsigned char header[HEADER_BYTES];
  static float samples[MAX_SAMPLES];
  unsigned long long traces = 0, kept = 0;
  while (fread(header, HEADER_BYTES, 1, stdin) == 1) {
    const size_t ns = get_u16(header, NS_OFFSET);
    if (ns > 0 && fread(samples, sizeof(float) * ns, 1, stdin) != 1) {
      fputs("su_scan: the last trace is cut short\n", stderr);
      return 1;
    }
    ++traces;
    if (by_inline || by_crossline) {
      const int32_t key = get_i32(header, by_inline ? INLINE_OFFSET : CROSSLINE_OFFSET);
      if (key != value) continue;
      if (put(header, HEADER_BYTES) || put(samples, sizeof(float) * ns)) return 1;
      ++kept;
      continue;
    }
    /* A time slice: the sample at MS, which every trace that reaches it has. */
    const long dt_us = get_u16(header, DT_OFFSET);
    const long delrt_ms = (int16_t)get_u16(header, DELRT_OFFSET);
    if (dt_us == 0) continue;
    const long k = (value - delrt_ms) * 1000 / dt_us;
    if (k < 0 || (size_t)k >= ns) continue;
    put_i16(header, NS_OFFSET, 1);
    put_i16(header, DELRT_OFFSET, (int16_t)value);
    if (put(header, HEADER_BYTES) || put(&samples[k], sizeof(float))) return 1;
    ++kept;
  }
  if (ferror(stdin)) {
    perror("su_scan: read");
    return 1;
  }
  if (fflush(stdout) != 0) {
    perror("su_scan: write");
    return 1;
  }
  fprintf(stderr, "su_scan: %llu traces read, %llu written\n", traces, kept);
  return 0;
}
