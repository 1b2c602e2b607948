// reorder: lets users write flags after positional arguments.
//
// The flag parser (base::FlagSet) stops at the first positional argument,
// so the embed, score, serve and runtime commands first move every flag,
// with the value that belongs to it, in front of the positional arguments:
//
//   clip.wav --window 2 --min-rms 0.01  ->  --window 2 --min-rms 0.01 clip.wav
//
// A token is positional when it is empty, does not begin with '-', or is
// exactly "-". Any other token is a flag token. A flag token takes the next
// token (whatever it looks like, "-1" included) as its value unless it
// contains '=', is the last token, or names one of the switches "check",
// "convert", "force", "local", "with-model" once all its leading dashes are
// removed.
// The switch list is the same for every command, so a switch given to a
// command that lacks it still leaves the next token alone and the parser
// reports the unknown flag. "--" is a flag token like any other: the token
// after it moves with it and, since the parser stops after "--", becomes
// the first positional argument.
//
// Pure function; safe to call from any thread.
#pragma once

#include <string>
#include <vector>

namespace cli {

// Returns the flag tokens (with their values) followed by the positional
// tokens, each group in its original order. The result is a permutation of
// `args`; never fails.
std::vector<std::string> reorder(const std::vector<std::string>& args);

}  // namespace cli
