// What the channels give the session runtime (reply drops at a turn's end, progress rows, the
// mirrors into the logs), installed into its slot once at daemon start.
#pragma once

namespace tarn::channel {

void channel_hooks_install();

}  // namespace tarn::channel
