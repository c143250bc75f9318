// A copy of the program started the way a user starts it: only the environment given (HOME and
// XDG_CONFIG_HOME in the test's folder, PATH, and the caller's extras), stderr on a pipe. It is
// killed at the end when it still runs.
#pragma once
#include <string>
#include <vector>

#include "support/ChildProcess.h"

namespace kovrax::test {

inline ProgramStart AsUserStarts(const std::vector<std::string>& args, const std::string& home,
                                 const std::vector<std::string>& extraEnv, const std::string& program) {
  ProgramStart start;
  start.argv = {program};
  start.argv.insert(start.argv.end(), args.begin(), args.end());
  std::vector<std::string> env{"XDG_CONFIG_HOME=" + home, "HOME=" + home, "PATH=/usr/bin:/bin"};
  env.insert(env.end(), extraEnv.begin(), extraEnv.end());
  start.env = env;
  start.err = Output::Pipe();
  start.stdinNull = false;
  return start;
}

class StartedProgram : public ChildProcess {
 public:
  StartedProgram(const std::vector<std::string>& args, const std::string& home,
                 const std::vector<std::string>& extraEnv = {}, const std::string& program = KOVRAX_BINARY)
      : ChildProcess(AsUserStarts(args, home, extraEnv, program)) {}
};

}  // namespace kovrax::test
