/*
 * Moves flag tokens, each with any value it takes, ahead of the positional tokens.
 */
#include "cli/reorder.h"

#include <string_view>

namespace cli {
namespace {

bool isBoolFlag(std::string_view name) {
  return name == "check" || name == "convert" || name == "force" || name == "local" || name == "with-model";
}

}  // namespace

std::vector<std::string> reorder(const std::vector<std::string>& args) {
  std::vector<std::string> flags;
  std::vector<std::string> positional;
  flags.reserve(args.size());
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& tok = args[i];
    if (tok.empty() || tok[0] != '-' || tok == "-") {
      positional.push_back(tok);
      continue;
    }
    flags.push_back(tok);
    // A flag with an inline value, or in last position, takes no further token.
    if (tok.find('=') != std::string::npos || i + 1 == args.size()) continue;
    // Stripping the leading dashes lets "-force" and "--force" both count as switches, while "--"
    // has no name and so takes the next token.
    const size_t name_start = tok.find_first_not_of('-');  // npos for "--", "---"
    if (name_start != std::string::npos && isBoolFlag(std::string_view(tok).substr(name_start))) {
      continue;
    }
    flags.push_back(args[++i]);
  }
  flags.insert(flags.end(), std::make_move_iterator(positional.begin()),
               std::make_move_iterator(positional.end()));
  return flags;
}

}  // namespace cli
