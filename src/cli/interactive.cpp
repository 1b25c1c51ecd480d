#include "cli/interactive.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "base/file_handle.h"
#include "base/runtime.h"
#include "base/text.h"
#include "brick/brick_module.h"
#include "cli/config.h"
#include "cli/exit.h"
#include "cli/run_settings.h"
#include "cli/progress_line.h"
#include "modules/module.h"
#include "query/query_execute.h"
#include "query/query_parser.h"

namespace zemio {

namespace {

constexpr size_t READ_CHUNK = 65536;

// Well-formed UTF-8: no stray continuation bytes, no overlong forms, no
// surrogates, nothing above U+10FFFF.
bool valid_utf8(const std::string &text) {
  const auto *p = reinterpret_cast<const unsigned char *>(text.data());
  const auto *end = p + text.size();
  while (p < end) {
    const unsigned char c = *p;
    size_t n;
    uint32_t cp;
    if (c < 0x80) {
      ++p;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3, cp = c & 0x07;
    } else {
      return false;
    }
    if (static_cast<size_t>(end - p) <= n) return false;
    for (size_t i = 1; i <= n; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i] & 0x3F);
    }
    static constexpr uint32_t smallest[] = {0, 0x80, 0x800, 0x10000};
    if (cp < smallest[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    p += n + 1;
  }
  return true;
}

// Reads what the other side has sent so far.  false at the end of input.
bool fill(io_channel &channel) {
  if (channel.at_end) return false;
  if (channel.pos > 0) {
    channel.buffer.erase(0, channel.pos);
    channel.pos = 0;
  }
  char chunk[READ_CHUNK];
  ssize_t n;
  if (channel.positioned) {
    const int64_t left = channel.limit - channel.offset;
    const size_t want = static_cast<size_t>(std::min<int64_t>(left, sizeof chunk));
    do {
      n = want ? ::pread(channel.fd, chunk, want, channel.offset) : 0;
    } while (n < 0 && errno == EINTR);
    if (n > 0) channel.offset += n;
  } else {
    do {
      n = ::read(channel.fd, chunk, sizeof chunk);
    } while (n < 0 && errno == EINTR);
  }
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) fatal("Short read while reading from stdin.\n");
    fatal("%s\n", zemio_strerror(errno).c_str());
  }
  if (n == 0) {
    channel.at_end = true;
    return false;
  }
  channel.buffer.append(chunk, static_cast<size_t>(n));
  return true;
}

std::string checked_line(std::string line) {
  if (!valid_utf8(line)) fatal("Invalid byte sequence in conversion input\n");
  return trim(line);
}

// An unsigned decimal at the start of a line; saturates like strtoull.
size_t parse_count(const std::string &line, unsigned long long &value) {
  value = 0;
  size_t i = 0;
  bool overflow = false;
  for (; i < line.size() && std::isdigit(static_cast<unsigned char>(line[i])); ++i) {
    const unsigned digit = static_cast<unsigned>(line[i] - '0');
    if (value > (~0ull - digit) / 10) overflow = true;
    if (!overflow) value = value * 10 + digit;
  }
  if (overflow) value = ~0ull;
  return i;
}

// The trailer goes out together with the traces still buffered before it:
// one write, so the viewer is woken once per reply.
void write_trailer(zemio_fh *fh, const char *trailer) {
  if (zemio_fh_write(fh, trailer, std::strlen(trailer), -1) != 0 || zemio_fh_flush(fh) != 0)
    fatal("Failed writing the socket trailer: %s\n", zemio_strerror(zemio_last_error()).c_str());
  std::fflush(nullptr);
}

void close_or_die(module_instance *m) {
  ErrorSlot error;
  if (zemio_module_close(m, error) != 0)
    fatal("%s\n", error ? error->message.c_str() : "failed to close a module");
}

// Runs one query line.  0, or -1 with `error` set.
int serve_query(const std::string &line, module_instance *input, module_instance *output,
                zemio_fh *fh, ErrorSlot &error) {
  unsigned long long expected = 0;
  std::string text = line;
  if (config.interactive == 1) {
    text = split_expected_count(line, expected);
    ZEMIO_DEBUG("query string: %s\n", text.c_str());
  }
  brick_module &bm = as_brick_module(input);
  const query_volume volume = query_volume_for_options(bm);
  std::optional<query> q = query_parse(&volume, text, error);
  if (error) return -1;
  uint64_t provided = 0;
  if (q && !q->items.empty()) {
    provided = query_execute(*q, bm, output, fh, read_settings_from_options(), error);
    if (error) {
      // The traces sent before the failure still reach the viewer.
      (void)zemio_fh_flush(fh);
      return -1;
    }
  }
  if (config.interactive == 1) {
    if (provided != expected) {
      // The traces were sent; only the trailer is withheld.
      (void)zemio_fh_flush(fh);
      fatal("Caller expected %llu samples, but we provided %llu\n", expected,
            static_cast<unsigned long long>(provided));
    }
    write_trailer(fh, "success");
  } else {
    write_trailer(fh, "E");
  }
  return 0;
}

}  // namespace

std::optional<std::string> read_io_channel(io_channel &channel) {
  for (;;) {
    if (channel.skip_newline && channel.pos < channel.buffer.size()) {
      if (channel.buffer[channel.pos] == '\n') ++channel.pos;
      channel.skip_newline = false;
    }
    // Only the bytes that arrived since the last look are searched.
    const size_t end = channel.buffer.find_first_of("\r\n", channel.pos + channel.scanned);
    const size_t length = (end == std::string::npos ? channel.buffer.size() : end) - channel.pos;
    // The line itself is not echoed: it may be megabytes of anything.
    if (length > MAX_QUERY_LINE)
      fatal("query line longer than %zu bytes; the session ends\n", MAX_QUERY_LINE);
    if (end != std::string::npos) {
      std::string line = channel.buffer.substr(channel.pos, length);
      channel.pos = end + 1;
      channel.scanned = 0;
      if (channel.buffer[end] == '\r') channel.skip_newline = true;
      return checked_line(std::move(line));
    }
    channel.scanned = length;
    if (!fill(channel)) break;
  }
  // The last line may end without a terminator.
  if (channel.pos < channel.buffer.size()) {
    std::string line = channel.buffer.substr(channel.pos);
    channel.pos = channel.buffer.size();
    return checked_line(std::move(line));
  }
  return std::nullopt;
}

std::string split_expected_count(const std::string &line, unsigned long long &expected) {
  const size_t digits = parse_count(line, expected);
  return line.substr(digits);
}

int read_one_query(module_instance *input, module_instance *output, ErrorSlot &error) {
  if (zemio_module_open(input, *config.in_file, O_RDONLY, error) != 0) return 0;
  brick_module &bm = as_brick_module(input);
  const query_volume volume = query_volume_for_options(bm);
  const std::optional<query> q = query_parse(&volume, *config.query, error);
  if (!q) return 0;
  if (zemio_module_open(output, *config.out_file, O_WRONLY | O_CREAT | O_EXCL, error) != 0)
    return 0;
  zemio_module_set_vol_header(output, zemio_module_get_vol_header(input));
  if (!q->items.empty()) {
    // A read that takes long shows how far it came; most take a blink.
    progress_line progress(std::nullopt, std::chrono::seconds(1), 1);
    read_settings settings = read_settings_from_options();
    const zemio_fh *out = zemio_module_get_fh(output);
    if (progress.on_terminal() && out)
      settings.progress = [&progress, out](uint64_t traces) {
        progress.update(traces, static_cast<uint64_t>(out->position));
      };
    query_execute(*q, bm, output, nullptr, settings, error);
    progress.erase();
    // The run ends on the error; what was written stays written.
    if (error) return -1;
  }
  if (zemio_module_close(output, error) != 0) return -1;
  if (zemio_module_close(input, error) != 0) return -1;
  return 0;
}

int read_multiple_queries(module_instance *input, module_instance *output, ErrorSlot &error) {
  // Standard output carries no query lines; the session needs a connection
  // (or a file) it can read from as well as write to.
  if (config.out_file == "-")
    fatal(
        "interactive mode reads its queries from output_file, which must be socket:PORT or an "
        "existing file, not standard output\n");
  // A client that goes away while a reply is being written must end the
  // run with a message, not kill it with SIGPIPE.
  std::signal(SIGPIPE, SIG_IGN);

  ErrorSlot open_error;
  if (zemio_module_open(output, *config.out_file, O_RDWR, open_error) != 0)
    fatal("%s\n", open_error ? open_error->message.c_str() : "failed to open the output");
  zemio_fh *fh = zemio_module_get_fh(output);
  if (!fh) fatal("Programmer error: failed to get output socket file handle?\n");
  if (zemio_module_open(input, *config.in_file, O_RDONLY, open_error) != 0)
    fatal("%s\n", open_error ? open_error->message.c_str() : "failed to open the volume");

  io_channel channel;
  channel.fd = fh->fd;
  if (channel.fd < 0) fatal("Failed to create socket IO channel: %s\n", std::strerror(EBADF));
  struct stat st {};
  if (::fstat(channel.fd, &st) == 0 && S_ISREG(st.st_mode)) {
    channel.positioned = true;
    channel.limit = st.st_size;
    if (::lseek(channel.fd, 0, SEEK_END) < 0)
      fatal("Failed to create socket IO channel: %s\n", std::strerror(errno));
  }

  while (const std::optional<std::string> line = read_io_channel(channel)) {
    if (strcasecmp(line->c_str(), "ABORT") == 0) {
      print_warning("received ABORT while not processing a query.  Discarding.\n");
      continue;
    }
    if (line->empty()) continue;
    if (serve_query(*line, input, output, fh, error) != 0) return -1;
  }
  close_or_die(output);
  close_or_die(input);
  return 0;
}

}  // namespace zemio
