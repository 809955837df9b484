#pragma once

namespace tillpod {

// Starts the tillpod's own queue server on a task of its own when the cloud is
// reachable and the tillpod is attached (an identifier and a connection string
// in `config`); returns at once either way. Called once, from the main task.
void addTillpod();

}  // namespace tillpod
