// The process entry point: parse, run, and print any failure exactly once.
#include <cstdio>

#include "commands/commands.hpp"
#include "opts/opts.hpp"
#include "utils/fs.hpp"
#include "utils/term.hpp"

namespace {

int report_failure(const quarn::AppError& error) {
  const std::string text = error.render() + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  quarn::reserve_standard_descriptors();
  auto parsed = quarn::parse_command_line(argc, argv);
  if (!parsed) return report_failure(parsed.error());
  const auto& [options, policy] = *parsed;
  auto result = quarn::run(options.command, policy);
  if (!result) return report_failure(result.error());
  return 0;
}
