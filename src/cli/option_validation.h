// The validation pass after parsing: completes and checks the
// configuration for the mode, and creates the run's trace modules.
#pragma once

namespace zemio {

// Completes and checks the configuration after parsing, for the current
// mode, and creates the run's input and output trace modules.  Every
// problem ends the process (a fatal error, or usage()).
void validate_options();

}  // namespace zemio
