// The interactive query protocol: many queries against one open volume over
// one connection.
//
// A viewer listens on a local TCP port and starts zemio with
// output_file=socket:PORT and interactive[=1|2]; zemio connects, then reads
// query lines from the connection and answers each with the traces it
// selects and a short trailer.  The volume stays open, and its tile cache
// warm, for the whole session.
//
//   protocol 1   line "<expected samples><query>"; each trace is a 240-byte
//                SU header (none with no_headers) and its samples; trailer
//                "success".  A count other than expected ends the run.
//   protocol 2   line "<query>"; each trace is the 13-byte marker 'T', il,
//                second, fourth (native 32-bit) and its samples; trailer "E".
//
// "ABORT" between queries is discarded with a warning; a blank line is
// ignored; the session ends when the client closes its side.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"

namespace zemio {

struct module_instance;

// Reads lines from a descriptor.  Lines end at "\n", "\r\n" or "\r"; a "\r"
// ends its line at once, so a client that ends its query with "\r" and
// waits for the answer is answered.
//
// A connection is read as a stream.  A regular file is read from its start
// up to the length it had when the session began, with positioned reads:
// the replies are appended behind the queries and are never read back as
// queries, nor do they overwrite queries not yet read.
struct io_channel {
  int fd = -1;
  std::string buffer;      // bytes read but not yet returned
  size_t pos = 0;          // first unreturned byte of buffer
  size_t scanned = 0;      // bytes from pos already known to hold no line end
  bool skip_newline = false;  // the last line ended in "\r"; a "\n" next belongs to it
  bool at_end = false;     // the other side closed
  bool positioned = false; // a regular file: read at `offset`, up to `limit`
  int64_t offset = 0;
  int64_t limit = 0;
};

// The longest query line taken: far beyond any query a viewer sends, and
// small enough that a client cannot make the session hold its memory.
inline constexpr size_t MAX_QUERY_LINE = size_t{1} << 20;

// The next line with blanks at both ends removed, or nothing at the end of
// input.  A read error, a line that is not valid UTF-8 or one longer than
// MAX_QUERY_LINE bytes ends the run (the protocol has no way to answer a
// line with an error and go on).  Each byte is looked at once, however
// long the line.
std::optional<std::string> read_io_channel(io_channel &channel);

// Read mode without `interactive`: opens the volume `in_file`, runs the
// `query` once and writes the traces to `out_file` (created; an existing
// file is never replaced, a named pipe is accepted).  0, or -1 when closing
// failed; failures are reported through `error`.  A query that matches
// nothing writes nothing and is not an error.
int read_one_query(module_instance *input, module_instance *output, ErrorSlot &error);

// Runs the query loop on `out_file` (queries in, traces out) against the
// volume `in_file`.  Returns 0 when the client closed the connection;
// -1 with `error` set when a query could not be parsed or executed.
int read_multiple_queries(module_instance *input, module_instance *output, ErrorSlot &error);

// Splits a protocol 1 line into its expected sample count (0 when the line
// does not start with a digit) and the query text after the digits.
std::string split_expected_count(const std::string &line, unsigned long long &expected);

}  // namespace zemio
