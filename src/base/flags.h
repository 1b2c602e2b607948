// FlagSet: the command-line flag parser shared by every command.
//
// It behaves, as users see it, like a Go flag.FlagSet in ContinueOnError
// mode: the same syntax, the same messages and the same usage listing, byte
// for byte. In short:
//   - a flag is "-name" or "--name"; its value follows after "=" in the same
//     argument or as the next argument. A switch (Bool) never takes the next
//     argument; "-name=v" accepts 1 t T true TRUE True 0 f F false FALSE
//     False;
//   - parsing stops before the first argument that is empty, does not begin
//     with '-', or is exactly "-", and right after "--"; what is left is
//     Args();
//   - a flag given twice keeps its last value;
//   - Int values read like a Go integer literal: sign, then 0x/0o/0b or a
//     leading 0 for octal, underscores between digits; Float64 values read
//     as decimal or hexadecimal (with a p exponent) floating-point, or
//     inf/infinity/nan in any case;
//   - "-h", "-help", "--h", "--help" ask for help unless a flag of that name
//     is defined.
//
// On a parse error Parse writes the message and a line feed, then the usage
// listing (see Usage), to the output, and returns the message as the error.
// On a help request it writes only the listing and returns ErrHelp().
//
//   base::FlagSet fs("embed");
//   double* window = fs.Float64("window", 0, "embed in windows of this many seconds");
//   if (base::Error err = fs.Parse(args); !err.ok()) return err;
//   Use(*window, fs.Args());
//
// The pointers returned by the defining functions point into the FlagSet
// and stay valid for its lifetime (also across a move). A FlagSet is not
// safe for concurrent use; separate FlagSets are independent.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace base {

// The error Parse returns for a help request; its text is
// "flag: help requested". Test with err.Is(ErrHelp()).
const Error& ErrHelp();

class FlagSet {
 public:
  // `name` is the command word shown as "Usage of <name>:" in the listing
  // (an empty name gives "Usage:").
  explicit FlagSet(std::string name);

  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;
  FlagSet(FlagSet&&) = default;
  FlagSet& operator=(FlagSet&&) = default;

  // Where messages and the listing go: standard error by default, or
  // appended to *sink when one is given (nullptr restores standard error).
  // The sink is not owned and must outlive the FlagSet's use. Write
  // failures are ignored.
  void SetOutput(std::string* sink);

  // Define a flag and return where its value lives, set to `def` until
  // Parse assigns it. The help text may name the value between two
  // back-quotes (see Usage).
  // REQUIRES: `name` is not empty, does not start with '-', contains no
  // '=', and is not yet defined in this set. (A second definition of a
  // name replaces the first for parsing and listing; the first pointer
  // stays valid but is no longer written.)
  std::string* String(std::string name, std::string def, std::string help);
  int64_t* Int(std::string name, int64_t def, std::string help);
  double* Float64(std::string name, double def, std::string help);
  bool* Bool(std::string name, bool def, std::string help);

  // Leaves the flag `name` out of the listing (PrintDefaults); it parses as
  // before. For an opt-in whose absence must leave every output as it was,
  // the help listing included. Does nothing for an undefined name.
  void Unlist(const std::string& name);

  // Parses `args` (the arguments after the command word). Returns ok when
  // every flag parsed; Args() then holds the positional arguments. On
  // failure returns the message described above (or ErrHelp()); flags
  // parsed before the failing one keep their new values.
  Error Parse(const std::vector<std::string>& args);

  // The arguments left after the flags, valid after Parse.
  const std::vector<std::string>& Args() const { return args_; }

  // Writes the full listing: "Usage of <name>:\n" followed by
  // PrintDefaults(). This is what Parse writes on errors and for help.
  void Usage() const;

  // Writes one entry per flag, in ascending byte order of name:
  //   "  -" name [" " kind] "\n    \t" help [" (default " value ")"] "\n"
  // kind is "float", "int" or "string" (none for a switch), unless the help
  // text holds a `back-quoted` word: then that word is the kind (for a
  // switch too) and the help is shown without the two back-quotes. A line
  // feed in the help continues on a new "    \t" line. When "  -" name
  // [kind] is at most 4 bytes long, the help follows on the same line
  // after a tab instead. The default is left out when it is the type's zero
  // value (0, "", false); a text default is shown quoted (see quote.h), a
  // floating-point one in its shortest form (0.003, 1e-07, 1e+06).
  void PrintDefaults() const;

 private:
  enum class Kind { kString, kInt, kFloat, kBool };
  struct Flag {
    Kind kind;
    std::string help;
    std::string def_text;  // the default as the listing shows it
    void* value;           // std::string*, int64_t*, double* or bool*
    bool listed = true;    // shown by PrintDefaults
  };

  void define(std::string name, Kind kind, std::string help, std::string def_text, void* value);
  // Parses the flag at the front of `rest`; *done when no flag is left.
  Error parseOne(bool* done);
  Error fail(const std::string& message);

  std::string name_;
  std::string* sink_ = nullptr;
  void write(std::string_view text) const;
  std::map<std::string, Flag> flags_;  // ordered: the listing's order
  // Value storage; a deque never moves its elements, so returned pointers
  // stay valid as flags are added.
  std::deque<std::string> strings_;
  std::deque<int64_t> ints_;
  std::deque<double> floats_;
  std::deque<bool> bools_;
  std::vector<std::string> args_;
  size_t next_ = 0;  // index of the first unparsed argument during Parse
};

}  // namespace base
