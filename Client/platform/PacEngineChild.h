// The proxy script's program: reads its job from descriptor 0, confines itself, runs the script
// and answers on the same descriptor.
#pragma once

namespace kovrax {

// Tests only: run once confined, before the script, with the job's probe text.
using PacProbe = void (*)(const char* what);

// The whole life of the program; returns only when the job could not be read.
int PacScriptMain(PacProbe probe = nullptr);

}  // namespace kovrax
