// The test build's fault-injecting file layer (see fault_layer.cc).
#pragma once

// Puts the fault layer in front of the host's, configured from the environment.
void InstallFaultLayer();
