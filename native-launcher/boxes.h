#pragma once
// When the launcher may show its modal boxes.
//
// The installation procedure starts the launcher with VOLMAR_UPDATE_HEALTH and
// waits for the health proof: a box waiting for a click would leave it waiting.
// Once the proof is written nobody waits any more, and a failure later in the
// session (a hand-over after the window closed) must be told to the player.

#include <optional>
#include <string>

namespace volmar::launcher {

// Reads VOLMAR_UPDATE_HEALTH and removes it from this process's environment, so
// that nothing the launcher starts later (the setup program of an update)
// inherits a nonce that is not its own. While the variable was set, boxes stay
// silent until AllowBoxes.
std::optional<std::string> TakeHealthVariable();

bool BoxesAllowed();
void AllowBoxes();

}  // namespace volmar::launcher
