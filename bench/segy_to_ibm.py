"""Rewrites a big-endian SEG-Y file of IEEE float samples (format 5) with IBM
float samples (format 1), the format most surveys come in: the textual
header and the trace headers are copied as they are, the binary header gets
format code 1, and every sample becomes the nearest IBM float.

segy_write_vs_su.sh times `zemio write type=segy` on this copy, where the
reader's IBM conversion is on the path.

usage: /usr/bin/python3 segy_to_ibm.py IN.sgy OUT.sgy
"""
import os
import sys

import numpy as np

TEXT, BINARY, HEADER = 3200, 400, 240
FORMAT_AT = TEXT + 24  # bytes 3225-3226 of the file
SAMPLES_AT = TEXT + 20  # bytes 3221-3222


def to_ibm(values):
    """IEEE floats to IBM float words (big-endian uint32), rounded to nearest."""
    a = np.abs(values.astype(np.float64))
    mantissa, power = np.frexp(a)  # a = mantissa * 2**power, mantissa in [0.5, 1)
    exponent = (power + 3) // 4  # base-16 exponent, fraction in [1/16, 1)
    fraction = np.ldexp(mantissa, power - 4 * exponent)
    words = np.floor(np.ldexp(fraction, 24) + 0.5).astype(np.int64)
    carry = words >= 1 << 24  # rounding reached 1.0: one more hex digit
    words = np.where(carry, words >> 4, words)
    exponent = exponent + carry
    ibm = ((exponent + 64).astype(np.int64) << 24) | words
    ibm = np.where(a == 0, 0, ibm)
    ibm = np.where(values < 0, ibm | (1 << 31), ibm)
    return ibm.astype(">u4")


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: segy_to_ibm.py IN.sgy OUT.sgy")
    source, target = sys.argv[1:]
    data = np.memmap(source, np.uint8, "r")
    binary = bytearray(data[TEXT:TEXT + BINARY])
    if int.from_bytes(binary[24:26], "big") != 5:
        sys.exit("segy_to_ibm: %s is not a big-endian file of IEEE floats" % source)
    ns = int.from_bytes(binary[20:22], "big")
    trace_bytes = HEADER + 4 * ns
    body = data[TEXT + BINARY:]
    if ns == 0 or len(body) % trace_bytes:
        sys.exit("segy_to_ibm: %s is not a file of %d-sample traces" % (source, ns))
    binary[24:26] = (1).to_bytes(2, "big")

    partial = target + ".part"
    rows = body.reshape(-1, trace_bytes)
    with open(partial, "wb") as out:
        out.write(data[:TEXT].tobytes())
        out.write(bytes(binary))
        step = 4096
        for first in range(0, len(rows), step):
            chunk = np.array(rows[first:first + step])
            samples = chunk[:, HEADER:].copy().view(">f4")
            chunk[:, HEADER:] = to_ibm(samples).view(np.uint8)
            out.write(chunk.tobytes())
    os.replace(partial, target)


if __name__ == "__main__":
    main()
