/*
 * Checks the parsed configuration for the chosen mode and completes it. validate_options first
 * tests what does not depend on the mode, such as sample size, byte order and negative counts,
 * then hands over to the checks of the mode. Those refuse missing or conflicting options, fill in
 * defaults such as type "su", and put the modules the command will use into config.input_module
 * and config.output_module. The code after a check relies on usage() and fatal() not returning.
 * Order matters, because a default filled in too early would look like something the user typed.
 */
#include "cli/option_validation.h"

#include <cstdio>
#include <cstdlib>

#include "base/modes.h"
#include "base/runtime.h"
#include "base/text.h"
#include "cli/config.h"
#include "cli/entry.h"
#include "cli/exit.h"
#include "modules/module.h"

namespace zemio {

namespace {

// An instance of the named trace module.  An unknown name (type=...) lists
// the formats there are and aborts, as it always has.
module_ptr module_named(const std::string &name) {
  module_ptr m = io_module_get(name);
  if (m) return m;
  if (const std::optional<std::string> &prefix = message_prefix())
    print_plain("%s: unknown file format '%s'", prefix->c_str(), name.c_str());
  else
    print_plain("unknown file format '%s'", name.c_str());
  io_module_list();
  std::fflush(stderr);
  std::abort();
}

// The brick module that stores the traces of an input format.  SEG-Y
// traces are SU traces in another byte order: they make ordinary SU volumes,
// which read back with no option.
std::string brick_format_for(const std::string &type) {
  return type == "segy" ? "su-bricks" : type + "-bricks";
}

// A SEG-Y file says its byte order in its binary header; endian= has
// nothing to add and is not used.
void note_ignored_endian() {
  if (config.endian && config.type == "segy")
    print_warning(
        "endian=%s is ignored with type=segy: a SEG-Y file's byte order is read from its "
        "binary header\n",
        config.endian->c_str());
}

// The stream a read run writes: "su" unless type= names another.
void choose_read_output() {
  const std::string type = config.type.value_or("su");
  config.output_module = module_named(type);
  // module_named finds brick modules too, so a type= naming one gets this far; the first test
  // refuses it, and the second refuses a format that has no write_trace.
  if (config.output_module->functions->brick || !config.output_module->functions->write_trace)
    fatal("type=%s is not a trace format a read can write; use su or segy\n", type.c_str());
  if (type != "segy") return;
  if (config.interactive)
    fatal("type=segy cannot be used with interactive: the protocol carries SU traces\n");
  if (config.no_headers)
    fatal("type=segy cannot be used with no_headers: a SEG-Y trace has a header\n");
}

void validate_read() {
  config.sample_size = 32;
  if (!config.in_file) usage("An input volume path is required.\n");
  // A value of 0, which is also what non-numeric text gives, counts as not interactive, so a query
  // is then required.
  if (config.interactive) {
    if (config.query) usage("Interactive mode gets queries via stdin, not the command line.\n");
    if (config.interactive != 1 && config.interactive != 2)
      fatal("Interactive mode protocol %d unsupported.\n", config.interactive);
    // Set before the test against full_headers below, so interactive=2 with full_headers is
    // refused as well.
    if (config.interactive == 2) config.no_headers = 1;
  } else if (!config.query) {
    usage("A query is required.\n");
  }
  config.input_module = module_named("su-bricks");
  if (config.no_headers && config.full_headers)
    usage("no_headers and full_headers are mutually exclusive.\n");
  choose_read_output();
}

void validate_write() {
  if (config.compression) {
    if (iequals(*config.compression, "zlib"))
      config.compression_type = COMPRESSION_ZLIB;
    else if (iequals(*config.compression, "dct"))
      config.compression_type = COMPRESSION_DCT;
    else
      fatal("Unrecognized compression type: %s\n", config.compression->c_str());
    // This must come before the default of 16 is filled in, or the default would be taken for a
    // typed value. Setting 32 afterwards keeps that default from applying.
    if (config.sample_size) fatal("sample_size= must not be provided when using compression=\n");
    config.sample_size = 32;
  }
  if (config.compression_type == COMPRESSION_DCT) {
    // A fourth dimension name or a nonzero bin_count is what marks the volume as holding gathers
    // here.
    if (!config.fourthd_name && config.bin_count == 0)
      fatal("DCT compression is allowed only for gathers.\n");
    if (config.dct_snr_target < 40 || config.dct_snr_target > 120)
      fatal("dct_snr_target must be between 40 and 120\n");
    if (config.samples_per_brick)
      fatal("samples_per_brick= must not be provided when using compression=dct\n");
    if (!config.optimize_gathers) {
      config.optimize_gathers = 1;
      print_notice(
          "DCT compression is allowed only for gather-optimised volumes; enabling "
          "optimise_gathers\n");
    }
  }
  // 0 stands for no choice: validate_options lets it through so that the default can be set here.
  if (config.sample_size == 0) config.sample_size = 16;
  if (config.write_time && config.write_depth)
    fatal(
        "A volume is either in time or depth -- not both.  Don't provide both \"time\" and "
        "\"depth\" as arguments.\n");
  if (!config.out_file) usage("An output file is required.\n");
  if (!config.type) config.type = "su";
  // A single tile_size number is copied to both sides, so tile_size=512 gives an equal pair over
  // 200 and the warning, while 512,256 does not.
  if (config.tile_size[0] > 200 && config.tile_size[0] == config.tile_size[1])
    print_warning("tile_size=%d is very big; did you mean tile_cache?\n", config.tile_size[0]);
  config.input_module = module_named(*config.type);
  config.output_module = module_named(brick_format_for(*config.type));
  note_ignored_endian();
}

void validate_analyse() {
  if (!config.survey && !config.fold_map)
    usage("Nothing to do -- specify at least one of grid, fold_map, or bin_files\n");
  if (config.fourthd_name && !config.fourthd_field)
    usage("Specifying '4thD_name' only makes sense if also specifying '4thD'.\n");
  // 4thD_name, subgrid and line describe the survey file only, so a run that writes just a fold
  // map refuses them.
  if (!config.survey) {
    if (config.fourthd_name)
      usage("Specifying '4thD_name' only makes sense if also specifying 'grid'.\n");
    if (config.subgrid) usage("Specifying `subgrid' only makes sense if also specifying `grid'.\n");
    if (config.line) usage("Specifying `line' only makes sense if also specifying `grid'.\n");
  }
  if (!config.type) config.type = "su";
  config.input_module = module_named(*config.type);
  note_ignored_endian();
}

void validate_metadata() {
  // Listing needs no key; md_get and md_set dereference config.key later.
  if ((config.mode == MODE_MD_GET || config.mode == MODE_MD_SET) && !config.key)
    usage("A key name is required.\n");
  if (!config.in_file) usage("A file is required.\n");
  config.input_module = module_named("su-bricks");
}

}  // namespace

void validate_options() {
  // The size is tested before the mode is looked at, because a mode may overwrite it: a read sets
  // 32 whatever was typed.
  if (config.sample_size != 0 && config.sample_size != 8 && config.sample_size != 16 &&
      config.sample_size != 32)
    fatal("Invalid sample size; must be 8, 16, or 32.\n");

  // Little endian unless endian= says otherwise; the value 1234 goes with little and 4321 with
  // big.
  config.input_byte_order = 1234;
  if (config.endian) {
    if (iequals(*config.endian, "big"))
      config.input_byte_order = 4321;
    else if (iequals(*config.endian, "little"))
      config.input_byte_order = 1234;
    else
      fatal("When specifying `endian`, it must be either `big' or `little'.\n");
  }

  // The name is taken by the index of the 3D volume itself.
  if (config.line && iequals(*config.line, "3dvolume"))
    fatal("\"3dvolume\" is the only unacceptable line name.  Please choose another.\n");

  // Sizes and counts become unsigned byte counts and loop bounds further
  // on, where a negative value would wrap into something enormous.  A bin
  // count has its own long-standing message.
  if (config.bin_count < 0) fatal("invalid max_bin_count specified (%d).\n", config.bin_count);
  // Each count is paired with its option name so one message serves all three. 0 passes;
  // file_size=-1 gives "file_size= must not be negative (-1)".
  const std::pair<const char *, int> counts[] = {{"tile_cache", config.tile_cache},
                                                 {"file_size", config.file_size},
                                                 {"samples_per_brick", config.samples_per_brick}};
  for (const auto &[name, value] : counts)
    if (value < 0) fatal("%s= must not be negative (%d)\n", name, value);

  switch (config.mode) {
    case MODE_READ:
      validate_read();
      break;
    case MODE_WRITE:
      validate_write();
      break;
    case MODE_ANALYSE:
      validate_analyse();
      break;
    case MODE_UPDATE:
      // An update picks its modules the way validate_write does, but sets no defaults for sample
      // size or compression.
      if (!config.out_file) usage("An output file is required.\n");
      if (!config.type) config.type = "su";
      config.input_module = module_named(*config.type);
      config.output_module = module_named(brick_format_for(*config.type));
      note_ignored_endian();
      break;
    case MODE_SUMMARY:
    case MODE_CHECK:
      if (!config.in_file) usage("An input volume path is required.\n");
      config.input_module = module_named("su-bricks");
      break;
    case MODE_MERGE:
      if (config.input_files.empty()) usage("Input files are required.\n");
      if (!config.out_file) usage("An output file is required.\n");
      // The merge table has no type= row, so the type is fixed here, and both ends use the same
      // brick format.
      config.type = "su";
      config.input_module = module_named("su-bricks");
      config.output_module = module_named("su-bricks");
      break;
    case MODE_MD_LIST:
    case MODE_MD_GET:
    case MODE_MD_SET:
      validate_metadata();
      break;
    default:
      break;
  }
}

}  // namespace zemio
