// The desktop shell's entry: single instance, the status window, its message loop, shutdown.
#pragma once

namespace kovrax {

struct TShellHooks;  // window/ServerUnit.h

int RunGui(int argc, char** argv);

// The window's start-up and shutdown over the real gateway: the key storage of the configured
// module, the platform-key methods and the worker.
TShellHooks GatewayHooks();

}  // namespace kovrax
