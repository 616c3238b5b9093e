/*
 * Collects the arguments after the program name and runs the mode they select.
 */
#include <string_view>
#include <vector>

#include "engine/modes.hpp"

int main(int argc, char** argv) {
  std::vector<std::string_view> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return engine::run(engine::parse_args(args));
}
