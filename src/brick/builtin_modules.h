// The trace modules this build has: "su" (SU streams), "su-bricks" (SU
// traces in brick volumes) and "segy" (SEG-Y files, whose traces are SU
// traces in another byte order and go into "su-bricks" volumes).  Whoever
// embeds the core registers them once, before creating instances by name.
#pragma once

namespace zemio {

// Registers "su", "su-bricks" and "segy", once; later calls do nothing.
void register_builtin_modules();

}  // namespace zemio
