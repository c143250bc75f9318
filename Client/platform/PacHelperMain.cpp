// kovrax-pac: the agent starts it for each proxy script it evaluates, with an empty environment
// and only its channel open, so that the script runs in a process that never held any of the
// agent's memory.
#include "platform/PacEngineChild.h"

int main() { return kovrax::PacScriptMain(); }
