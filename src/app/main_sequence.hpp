#pragma once

namespace tillpod {

// Takes the tillpod from a bound configuration to serving.
void runMainSequence();

}  // namespace tillpod
