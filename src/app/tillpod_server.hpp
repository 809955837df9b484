#pragma once

namespace tillpod {

// Starts the tillpod's own queue server on a task of its own when the tillpod
// is attached (an identifier and a connection string in `config`); returns at
// once either way. When the cloud does not answer the probe, the server waits
// on its task until it does. Called once, from the main task.
void addTillpod();

}  // namespace tillpod
