// Runs a program with an explicit environment and collects what it wrote.
#pragma once

#include <string>
#include <vector>

namespace velmorine::testing {

struct Outcome {
  int status = -1;  // exit status, or -1 when it did not exit normally
  std::string out;
  std::string err;
};

Outcome RunProgram(const std::string& path, const std::vector<std::string>& env,
                   const std::vector<std::string>& args = {});

}  // namespace velmorine::testing
