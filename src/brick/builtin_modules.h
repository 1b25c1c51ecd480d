// The trace modules this build has: "su" (SU streams) and "su-bricks" (SU
// traces in brick volumes).  Whoever embeds the core registers them once,
// before creating instances by name.
#pragma once

namespace zemio {

// Registers "su" and "su-bricks", once; later calls do nothing.
void register_builtin_modules();

}  // namespace zemio
