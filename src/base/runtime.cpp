#include "base/runtime.h"

#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/byteorder.h"
#include "base/error.h"
#include "modules/module.h"

namespace zemio {

Config config;
float nan_buffer[MAX_TRACE_SAMPLES];
std::atomic<bool> sighup_requested{false};

namespace {

bool initialized = false;
cache_flush_fn brick_cache_flusher = nullptr;

void print_with(const char *word, const char *fmt, va_list ap) {
  std::string text = format_v(fmt, ap);
  std::string line;
  if (config.prefix) line = *config.prefix + " ";
  line += word;
  line += text;
  std::fwrite(line.data(), 1, line.size(), stderr);
}

extern "C" void sighup_handler(int) { sighup_requested.store(true); }

void zemio_finalize() {}

}  // namespace

void config_clear() { config = Config{}; }

bool zemio_initialized() { return initialized; }

void zemio_init(const char *prefix) {
  if (initialized) return;
  initialized = true;

  config_clear();
  if (prefix) config.prefix = prefix;
  config.read_headers = 1;
  config.tile_cache = 2048;
  config.file_size = 4095;
  config.checksums = CHECKSUMS_CHECK;
  config.dct_snr_target = 60;

  struct sigaction action {};
  action.sa_handler = sighup_handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGHUP, &action, nullptr);

  io_module_init();
  for (float &f : nan_buffer) store<uint32_t>(&f, NAN_WORD);
  register_builtin_modules();
  std::atexit(zemio_finalize);
}

void print_error(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  print_with("Error: ", fmt, ap);
  va_end(ap);
}

void print_warning(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  print_with("Warning: ", fmt, ap);
  va_end(ap);
}

void print_notice(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string text = format_v(fmt, ap);
  va_end(ap);
  std::string line = config.prefix ? *config.prefix + ": " + text : text;
  std::fwrite(line.data(), 1, line.size(), stderr);
}

void print_plain(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string text = format_v(fmt, ap);
  va_end(ap);
  std::fwrite(text.data(), 1, text.size(), stderr);
}

void fatal_exit() {
  std::fflush(stdout);
  std::fflush(stderr);
  if (config.verbose) std::abort();
  std::exit(1);
}

void fatal(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  print_with("Error: ", fmt, ap);
  va_end(ap);
  fatal_exit();
}

void programmer_abort(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string text = format_v(fmt, ap);
  va_end(ap);
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
  std::abort();
}

void debug_line(const char *file, int line, const char *func, const char *fmt, ...) {
  const char *slash = std::strrchr(file, '/');
  std::string out = format("(%s:%d:%s()) ", slash ? slash + 1 : file, line, func);
  va_list ap;
  va_start(ap, fmt);
  out += format_v(fmt, ap);
  va_end(ap);
  std::fwrite(out.data(), 1, out.size(), stderr);
}

void set_brick_cache_flusher(cache_flush_fn fn) { brick_cache_flusher = fn; }

void sighup_flush_if_requested() {
  // Called once per trace: a plain load keeps the cache line shared in the
  // common case; only a pending request pays for the exchange.
  if (!sighup_requested.load(std::memory_order_relaxed)) return;
  if (!sighup_requested.exchange(false)) return;
  if (!brick_cache_flusher) return;
  for (module_instance *m : {config.input_module.get(), config.output_module.get()}) {
    if (m && m->functions && m->functions->brick) brick_cache_flusher(m);
  }
}

}  // namespace zemio
