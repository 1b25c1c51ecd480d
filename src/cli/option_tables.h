// The option tables of every mode, and the callbacks of the options that
// are more than a value: every option stores into the configuration record.
#pragma once

#include <optional>
#include <string>

#include "cli/option_parser.h"

namespace zemio {

// Option tables of every mode.
extern const option_table main_options;
extern const option_table read_options;
extern const option_table write_options;
extern const option_table analyze_options;
extern const option_table multiwrite_options;
extern const option_table summary_options;
extern const option_table check_options;
extern const option_table merge_options;
extern const option_table md_list_options;
extern const option_table md_get_options;
extern const option_table md_set_options;

// Option callbacks.
void parse_tile_size(const std::string &name, const std::optional<std::string> &value);
void parse_checksums(const std::string &name, const std::optional<std::string> &value);
void parse_invalid(const std::string &name, const std::optional<std::string> &value);
void parse_interactive(const std::string &name, const std::optional<std::string> &value);
void merge_input_files(const std::string &name, const std::optional<std::string> &value);

}  // namespace zemio
