/*
 * Tests FlagSet, a parser that follows Go's flag package. Each String, Int, Float64 or Bool call
 * registers a flag and returns a pointer to its storage, which Parse later fills. SetOutput sends
 * printed text into a string so tests can compare it exactly. The tests cover the usage listing
 * format, defaults in shortest form, switch and valued-flag syntax, error output and help
 * requests. They also cover integers and floats read like Go literals, and pointers that stay
 * valid after growth and moves.
 */
#include "base/flags.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace base {
namespace {

using Args = std::vector<std::string>;

// The flags of the embed command, registered in the command's order.
struct EmbedFlags {
  // This string captures everything the flag set prints, including error messages and listings.
  std::string out;
  // out is declared first, so it exists when the constructor body passes its address to fs.
  FlagSet fs{"embed"};
  // These pointers refer to storage inside fs and stay valid as long as fs does.
  std::string* model_dir;
  std::string* runtime_dir;
  int64_t* threads;
  double* window;
  double* hop;
  double* min_len;
  double* min_rms;

  // Flags are registered in command order, while Usage prints them sorted by name.
  EmbedFlags() {
    fs.SetOutput(&out);
    model_dir = fs.String("model-dir", "",
                          "directory with the ONNX model (default: $SPEAKER_MODEL_DIR or "
                          "~/.qor-cli/models/speaker-eres2net)");
    runtime_dir = fs.String("runtime-dir", "",
                            "directory with the sherpa-onnx libraries (default: "
                            "$SPEAKER_RUNTIME_DIR or <model dir>/runtime/<os>-<arch>)");
    threads = fs.Int("threads", 2, "ONNX Runtime intra-op threads");
    window = fs.Float64("window", 0,
                        "embed in windows of this many seconds (0 = one vector for the clip)");
    hop = fs.Float64("hop", 0, "seconds between window starts (default: the window)");
    min_len = fs.Float64(
        "min-len", 0,
        "keep a final partial window of at least this many seconds (default: half the window)");
    min_rms = fs.Float64("min-rms", 0.003, "skip windows quieter than this RMS");
  }
};

// The listing sorts flags by name and follows each name with its type. Help goes on the next line,
// after four spaces and a tab. A default appears only when it differs from the zero value ("" or
// 0), which is why -hop, -window, -min-len and -model-dir show none.
constexpr char kEmbedUsage[] =
    "Usage of embed:\n"
    "  -hop float\n"
    "    \tseconds between window starts (default: the window)\n"
    "  -min-len float\n"
    "    \tkeep a final partial window of at least this many seconds (default: half the "
    "window)\n"
    "  -min-rms float\n"
    "    \tskip windows quieter than this RMS (default 0.003)\n"
    "  -model-dir string\n"
    "    \tdirectory with the ONNX model (default: $SPEAKER_MODEL_DIR or "
    "~/.qor-cli/models/speaker-eres2net)\n"
    "  -runtime-dir string\n"
    "    \tdirectory with the sherpa-onnx libraries (default: $SPEAKER_RUNTIME_DIR or <model "
    "dir>/runtime/<os>-<arch>)\n"
    "  -threads int\n"
    "    \tONNX Runtime intra-op threads (default 2)\n"
    "  -window float\n"
    "    \tembed in windows of this many seconds (0 = one vector for the clip)\n";

// The switches of the runtime command, one with a back-quoted value name.
struct RuntimeFlags {
  std::string out;
  FlagSet fs{"runtime"};
  bool* check;
  bool* with_model;
  bool* force;

  // All three switches default to false, so no default suffix appears in their listing.
  RuntimeFlags() {
    fs.SetOutput(&out);
    check = fs.Bool("check", false,
                    "verify the libraries and the model (hashes, load, a test embedding) and "
                    "fetch nothing");
    with_model = fs.Bool("with-model", false,
                         "also download the model into the model dir if it is missing (normally "
                         "`qor model speaker-eres2net init` does this)");
    force = fs.Bool("force", false, "download again even if the files are present");
  }
};

// Bool flags show no type, but a back-quoted word in the help becomes the value name of
// -with-model, and the help loses its back quotes.
constexpr char kRuntimeUsage[] =
    "Usage of runtime:\n"
    "  -check\n"
    "    \tverify the libraries and the model (hashes, load, a test embedding) and fetch "
    "nothing\n"
    "  -force\n"
    "    \tdownload again even if the files are present\n"
    "  -with-model qor model speaker-eres2net init\n"
    "    \talso download the model into the model dir if it is missing (normally qor model "
    "speaker-eres2net init does this)\n";

// Whole listings are compared byte for byte with the strings above.
TEST(FlagSet, UsageListingIsGoFormat) {
  EmbedFlags e;
  e.fs.Usage();
  EXPECT_EQ(e.out, kEmbedUsage);

  RuntimeFlags r;
  r.fs.Usage();
  EXPECT_EQ(r.out, kRuntimeUsage);
}

// An empty set name prints plain "Usage:". One-letter flags with no value name keep their help on
// the same line after a tab, while a type or a back-quoted name moves it down. A string default is
// shown Go-quoted with escapes, and -0.0 counts as non-zero and shows as -0.
TEST(FlagSet, ListingEdgeShapes) {
  std::string out;
  FlagSet fs("");
  fs.SetOutput(&out);
  (void)fs.Bool("v", true, "verbose");              // short switch: same line
  (void)fs.String("s", "a \"b\"\t", "a `name` to use");  // back-quoted kind
  (void)fs.Int("n", -3, "two\nlines");               // help continues indented
  (void)fs.Float64("z", -0.0, "negative zero is not the zero value");
  (void)fs.String("e", "", "x``y");                   // empty back-quoted kind
  (void)fs.Bool("t", false, "one ` back-quote only");
  fs.Usage();
  EXPECT_EQ(out,
            "Usage:\n"
            "  -e\tx" "y\n"
            "  -n int\n    \ttwo\n    \tlines (default -3)\n"
            "  -s name\n    \ta name to use (default \"a \\\"b\\\"\\t\")\n"
            "  -t\tone ` back-quote only\n"
            "  -v\tverbose (default true)\n"
            "  -z float\n    \tnegative zero is not the zero value (default -0)\n");
}

// An unlisted flag parses like any other and is absent from the listing,
// also from the one an error prints.
TEST(FlagSet, UnlistedFlagsParseButAreNotListed) {
  EmbedFlags e;
  bool* convert = e.fs.Bool("convert", false, "convert recordings");
  e.fs.Unlist("convert");
  // Unlisting a name that was never defined is accepted without error.
  e.fs.Unlist("no-such-flag");
  e.fs.Usage();
  EXPECT_EQ(e.out, kEmbedUsage);
  ASSERT_TRUE(e.fs.Parse({"--convert", "clip.mp3"}).ok());
  EXPECT_TRUE(*convert);
  EXPECT_EQ(e.fs.Args(), std::vector<std::string>{"clip.mp3"});
  e.out.clear();
  // A bool value error prints the message and the listing, and the listing still leaves out
  // -convert.
  EXPECT_FALSE(e.fs.Parse({"--convert=maybe"}).ok());
  // A multi-letter bool puts its help on the next line, so "-convert\n" is exactly what its
  // listing line would contain.
  EXPECT_EQ(e.out.find("-convert\n"), std::string::npos);
  EXPECT_NE(e.out.find("Usage of embed:"), std::string::npos);
}

// A zero default prints no suffix. Other values use the shortest text that reads back to the same
// double. Large or small values switch to exponent form: 123456 stays plain while 1e6 and 1234567
// do not, and 0.0001 stays plain while 1.5e-5 becomes "1.5e-05". Infinities print with an explicit
// sign, and NaN prints as "NaN".
TEST(FlagSet, FloatDefaultsInShortestForm) {
  struct Case {
    double def;
    std::string shown;  // empty: no default suffix
  };
  const Case kCases[] = {
      {0, ""},
      {0.003, "0.003"},
      {2, "2"},
      {1e-7, "1e-07"},
      {1.5e-5, "1.5e-05"},
      {0.0001, "0.0001"},
      {123456, "123456"},
      {1e6, "1e+06"},
      {1234567, "1.234567e+06"},
      {100, "100"},
      {-2.5, "-2.5"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e21, "1e+21"},
      {1e100, "1e+100"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.shown);
    std::string out;
    FlagSet fs("f");
    fs.SetOutput(&out);
    (void)fs.Float64("x", c.def, "h");
    fs.PrintDefaults();
    EXPECT_EQ(out, "  -x float\n    \th" +
                             (c.shown.empty() ? std::string() : " (default " + c.shown + ")") +
                             "\n");
  }
}

// One or two dashes work, with "name value" or "name=value", and a later occurrence overwrites an
// earlier one. A valued flag takes the next argument even if it looks like a flag, so "--model-dir
// --window" stores "--window". Parsing stops at a lone "-", an empty string or any other non-flag
// argument, and everything from there on is kept.
TEST(FlagSet, ParsesEmbedArguments) {
  struct Case {
    Args args;
    std::string model_dir;
    int64_t threads;
    double window, hop, min_rms;
    Args rest;
  };
  const Case kCases[] = {
      {{}, "", 2, 0, 0, 0.003, {}},
      {{"clip.wav"}, "", 2, 0, 0, 0.003, {"clip.wav"}},
      {{"-window", "2", "--hop=1", "clip.wav"}, "", 2, 2, 1, 0.003, {"clip.wav"}},
      {{"--window=2", "--window", "3", "-window=4.5"}, "", 2, 4.5, 0, 0.003, {}},
      {{"--min-rms", "-1", "x"}, "", 2, 0, 0, -1, {"x"}},
      {{"--threads=0x10"}, "", 16, 0, 0, 0.003, {}},
      {{"--threads", "-3"}, "", -3, 0, 0, 0.003, {}},
      {{"--model-dir", "--window"}, "--window", 2, 0, 0, 0.003, {}},
      {{"--model-dir="}, "", 2, 0, 0, 0.003, {}},
      {{"--model-dir=a=b"}, "a=b", 2, 0, 0, 0.003, {}},
      // Parsing stops at the first positional argument, or after "--".
      {{"--", "-x.wav"}, "", 2, 0, 0, 0.003, {"-x.wav"}},
      {{"--", "--", "a"}, "", 2, 0, 0, 0.003, {"--", "a"}},
      {{"-", "--window", "2"}, "", 2, 0, 0, 0.003, {"-", "--window", "2"}},
      {{"", "--window", "2"}, "", 2, 0, 0, 0.003, {"", "--window", "2"}},
      {{"x", "--window", "2"}, "", 2, 0, 0, 0.003, {"x", "--window", "2"}},
      {{"--window", "2", "x", "--hop", "1"}, "", 2, 2, 0, 0.003, {"x", "--hop", "1"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EmbedFlags e;
    ASSERT_TRUE(e.fs.Parse(c.args).ok());
    EXPECT_EQ(*e.model_dir, c.model_dir);
    EXPECT_EQ(*e.threads, c.threads);
    EXPECT_EQ(*e.window, c.window);
    EXPECT_EQ(*e.hop, c.hop);
    EXPECT_EQ(*e.min_rms, c.min_rms);
    EXPECT_EQ(e.fs.Args(), c.rest);
    // A successful parse prints nothing.
    EXPECT_EQ(e.out, "");
  }
}

// A switch takes a value only through "=", so "--force false" sets force and leaves "false" as a
// positional argument. Forms such as 1, t, T, True and TRUE, and their false counterparts, are
// accepted.
TEST(FlagSet, SwitchesNeverTakeTheNextArgument) {
  struct Case {
    Args args;
    bool check, with_model, force;
    Args rest;
  };
  const Case kCases[] = {
      {{"--check"}, true, false, false, {}},
      {{"--check", "extra"}, true, false, false, {"extra"}},
      {{"--force", "false"}, false, false, true, {"false"}},
      {{"-check=false"}, false, false, false, {}},
      {{"--check", "--check=0"}, false, false, false, {}},
      {{"--with-model=T", "--force=1"}, false, true, true, {}},
      {{"--check=t", "--force=True", "--with-model=TRUE"}, true, true, true, {}},
      {{"--check=F", "--force=FALSE", "--with-model=f"}, false, false, false, {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    RuntimeFlags r;
    ASSERT_TRUE(r.fs.Parse(c.args).ok());
    EXPECT_EQ(*r.check, c.check);
    EXPECT_EQ(*r.with_model, c.with_model);
    EXPECT_EQ(*r.force, c.force);
    EXPECT_EQ(r.fs.Args(), c.rest);
  }
}

// Every failure returns the message as the error text and prints the message, a newline, then the
// full listing; none of them counts as a help request. Names match case-sensitively. Three or more
// dashes or an empty name is bad syntax, and a valued flag with nothing after it needs an
// argument. Values are Go-quoted in messages, so a tab shows as \t and the byte 0xff as \xff.
TEST(FlagSet, ErrorsPrintMessageThenListing) {
  struct Case {
    bool runtime;  // which flag set
    Args args;
    std::string message;
  };
  const Case kCases[] = {
      {false, {"--check"}, "flag provided but not defined: -check"},
      {false, {"--check", "clip.wav"}, "flag provided but not defined: -check"},
      {false, {"-nope=1"}, "flag provided but not defined: -nope"},
      {false, {"-Window", "2"}, "flag provided but not defined: -Window"},
      {false, {"---check"}, "bad flag syntax: ---check"},
      {false, {"-=x"}, "bad flag syntax: -=x"},
      {false, {"--=x"}, "bad flag syntax: --=x"},
      {false, {"---"}, "bad flag syntax: ---"},
      {false, {"--window"}, "flag needs an argument: -window"},
      {false, {"clip.wav", "x"}, ""},  // no flags: no error
      {false, {"--window", "clip.wav"},
       "invalid value \"clip.wav\" for flag -window: parse error"},
      {false, {"--window="}, "invalid value \"\" for flag -window: parse error"},
      {false, {"--window=\t"}, "invalid value \"\\t\" for flag -window: parse error"},
      {false, {"--min-rms=1e999"}, "invalid value \"1e999\" for flag -min-rms: value out of range"},
      {false, {"--threads=1e3"}, "invalid value \"1e3\" for flag -threads: parse error"},
      {false, {"--threads", "99999999999999999999"},
       "invalid value \"99999999999999999999\" for flag -threads: value out of range"},
      {true, {"--check=yes"}, "invalid boolean value \"yes\" for -check: parse error"},
      {true, {"--force="}, "invalid boolean value \"\" for -force: parse error"},
      {true, {"--check=\xff"}, "invalid boolean value \"\\xff\" for -check: parse error"},
      {true, {"--window", "2"}, "flag provided but not defined: -window"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EmbedFlags e;
    RuntimeFlags r;
    // Both sets are built for every case so the flag that picks the set also picks its output
    // string.
    FlagSet& fs = c.runtime ? r.fs : e.fs;
    const std::string usage = c.runtime ? kRuntimeUsage : kEmbedUsage;
    const Error err = fs.Parse(c.args);
    if (c.message.empty()) {
      EXPECT_TRUE(err.ok());
      continue;
    }
    ASSERT_FALSE(err.ok());
    EXPECT_EQ(err.text(), c.message);
    EXPECT_FALSE(err.Is(ErrHelp()));
    EXPECT_EQ((c.runtime ? r.out : e.out), c.message + "\n" + usage);
  }
}

// When no flag by that name is defined, -h and -help, with one or two dashes and even with a
// value, are help requests. Parsing stops there, so the bad "--threads x" after "-h" is never
// read. Only the listing is printed.
TEST(FlagSet, HelpRequestPrintsListingOnly) {
  for (const Args& args : {Args{"-h"}, Args{"-help"}, Args{"--h"}, Args{"--help"},
                           Args{"--help=1"}, Args{"--window", "1", "-h", "--threads", "x"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    EmbedFlags e;
    const Error err = e.fs.Parse(args);
    EXPECT_TRUE(err.Is(ErrHelp()));
    EXPECT_EQ(err.text(), "flag: help requested");
    EXPECT_EQ(e.out, kEmbedUsage);
  }

  // A defined flag named help is an ordinary flag.
  std::string out;
  FlagSet fs("x");
  fs.SetOutput(&out);
  bool* help = fs.Bool("help", false, "show help");
  ASSERT_TRUE(fs.Parse({"-help"}).ok());
  EXPECT_TRUE(*help);
  // With -help defined, -h is still a help request, and the listing shows only the defined flags.
  const Error err = fs.Parse({"-h"});
  EXPECT_TRUE(err.Is(ErrHelp()));
  // out holds only the listing from "-h", because the successful "-help" parse printed nothing.
  EXPECT_EQ(out, "Usage of x:\n  -help\n    \tshow help\n");
}

// error is the text expected after "for flag -n: ".
struct IntCase {
  std::string in;
  int64_t want;
  std::string error;  // "", "parse error" or "value out of range"
};

// Integers follow Go literal syntax with an optional sign. The prefix 0x or 0X means hex, 0o, 0O
// or a leading 0 means octal, and 0b or 0B means binary; single underscores may sit between digits
// or right after a prefix. Anything past the int64 range is "value out of range". Other malformed
// text, such as spaces, a second sign, a fraction or an exponent, is "parse error".
TEST(FlagSet, IntValuesReadLikeGoLiterals) {
  const IntCase kCases[] = {
      {"0", 0, ""},
      {"7", 7, ""},
      {"+7", 7, ""},
      {"-7", -7, ""},
      {"0x10", 16, ""},
      {"-0x10", -16, ""},
      {"0XfF", 255, ""},
      {"010", 8, ""},
      {"00", 0, ""},
      {"0o17", 15, ""},
      {"0O7", 7, ""},
      {"0b101", 5, ""},
      {"0B11", 3, ""},
      {"1_000", 1000, ""},
      {"0x_1F", 31, ""},
      {"0b_1", 1, ""},
      {"0_7", 7, ""},
      {"9223372036854775807", INT64_MAX, ""},
      {"-9223372036854775808", INT64_MIN, ""},
      {"0x7fffffffffffffff", INT64_MAX, ""},
      {"9223372036854775808", 0, "value out of range"},
      {"-9223372036854775809", 0, "value out of range"},
      {"18446744073709551615", 0, "value out of range"},
      {"18446744073709551616", 0, "value out of range"},  // wraps in the last digit
      {"99999999999999999999", 0, "value out of range"},
      {"99999999999999999999x", 0, "value out of range"},  // overflow is seen first
      {"", 0, "parse error"},
      {"-", 0, "parse error"},
      {"1__0", 0, "parse error"},
      {"_1", 0, "parse error"},
      {"1_", 0, "parse error"},
      {"08", 0, "parse error"},
      {"0x", 0, "parse error"},
      {"0b", 0, "parse error"},
      {"0b2", 0, "parse error"},
      {"0x1g", 0, "parse error"},
      {"1.5", 0, "parse error"},
      {"--1", 0, "parse error"},
      {"+-1", 0, "parse error"},
      {" 1", 0, "parse error"},
      {"1 ", 0, "parse error"},
      {"1e3", 0, "parse error"},
  };
  // Every case gets a fresh set with default 42, so a successful parse that stored nothing would
  // fail the value check.
  for (const IntCase& c : kCases) {
    SCOPED_TRACE(c.in);
    std::string out;
    FlagSet fs("t");
    fs.SetOutput(&out);
    int64_t* n = fs.Int("n", 42, "");
    const Error err = fs.Parse({"-n", c.in});
    if (c.error.empty()) {
      ASSERT_TRUE(err.ok()) << err.text();
      EXPECT_EQ(*n, c.want);
    } else {
      EXPECT_EQ(err.text(), "invalid value \"" + c.in + "\" for flag -n: " + c.error);
    }
  }
}

struct FloatCase {
  std::string in;
  double want;
  std::string error;
};

// Floats take an optional sign, a decimal number with optional fraction and exponent, a hex form
// whose p exponent is required, or inf and infinity in any case. Single underscores are allowed
// between digits or after 0x. Underflow rounds without error: 1e-400 gives 0, and 4.9e-324 gives
// the smallest denormal, 5e-324. A finite value beyond the largest double, such as
// 1.7976931348623159e308, is out of range.
TEST(FlagSet, FloatValuesReadLikeGoParseFloat) {
  const double inf = std::numeric_limits<double>::infinity();
  const FloatCase kCases[] = {
      {"0", 0, ""},
      {"1.5", 1.5, ""},
      {"-2", -2, ""},
      {"+3", 3, ""},
      {".5", 0.5, ""},
      {"5.", 5, ""},
      {"1e3", 1000, ""},
      {"1E-3", 0.001, ""},
      {"+1e+3", 1000, ""},
      {"0.003", 0.003, ""},
      {"007.5", 7.5, ""},
      {"0.1", 0.1, ""},
      {"2.2250738585072011e-308", 2.2250738585072011e-308, ""},
      {"1e-400", 0, ""},  // underflow is not an error
      {"4.9e-324", 5e-324, ""},
      {"1.7976931348623157e308", 1.7976931348623157e308, ""},
      {"0e10000000000", 0, ""},
      {"0x1p-2", 0.25, ""},
      {"0X1.8P1", 3, ""},
      {"-0x.8p1", -1, ""},
      {"0x1p-1075", 0, ""},
      {"0x_1p0", 1, ""},
      {"1_000.5", 1000.5, ""},
      {"1e1_0", 1e10, ""},
      {"inf", inf, ""},
      {"+INF", inf, ""},
      {"-Infinity", -inf, ""},
      {"iNfInItY", inf, ""},
      {"1e400", 0, "value out of range"},
      {"-1e400", 0, "value out of range"},
      {"1.7976931348623159e308", 0, "value out of range"},
      {"0x1p1024", 0, "value out of range"},
      {"1e10000000000", 0, "value out of range"},
      {"", 0, "parse error"},
      {"abc", 0, "parse error"},
      {".", 0, "parse error"},
      {"-", 0, "parse error"},
      {"e1", 0, "parse error"},
      {"1e", 0, "parse error"},
      {"1e+", 0, "parse error"},
      {"1e_1", 0, "parse error"},
      {"0x1", 0, "parse error"},  // a hex float needs its exponent
      {"0x", 0, "parse error"},
      {"0xp1", 0, "parse error"},
      {"1.2.3", 0, "parse error"},
      {"1,5", 0, "parse error"},
      {" 1", 0, "parse error"},
      {"1 ", 0, "parse error"},
      {"+nan", 0, "parse error"},
      {"nanx", 0, "parse error"},
      {"infin", 0, "parse error"},
      {"infinityx", 0, "parse error"},
      {"1_", 0, "parse error"},
      {"_1", 0, "parse error"},
      {"1__0", 0, "parse error"},
      {"1_.5", 0, "parse error"},
      {"0x1_p0", 0, "parse error"},
      {"1e400x", 0, "parse error"},  // trailing text outweighs the overflow
      {"1f", 0, "parse error"},
      {"0x1p1a", 0, "parse error"},
  };
  for (const FloatCase& c : kCases) {
    SCOPED_TRACE(c.in);
    std::string out;
    FlagSet fs("t");
    fs.SetOutput(&out);
    double* x = fs.Float64("x", 42, "");
    // The value is passed through "-x=" so that a leading "-" in it is never read as a flag.
    const Error err = fs.Parse({"-x=" + c.in});
    if (c.error.empty()) {
      ASSERT_TRUE(err.ok()) << err.text();
      // Bit patterns are compared so that the exact rounding is checked and -0 would not pass for
      // +0.
      EXPECT_EQ(std::bit_cast<uint64_t>(*x), std::bit_cast<uint64_t>(c.want)) << *x;
    } else {
      EXPECT_EQ(err.text(), "invalid value \"" + c.in + "\" for flag -x: " + c.error);
    }
  }
}

// NaN is accepted in any letter case, though the table above shows a signed "+nan" is rejected.
// isnan is used because NaN never compares equal.
TEST(FlagSet, NaNIsAcceptedInAnyCase) {
  for (const char* in : {"nan", "NaN", "NAN"}) {
    SCOPED_TRACE(in);
    FlagSet fs("t");
    double* x = fs.Float64("x", 0, "");
    ASSERT_TRUE(fs.Parse({"-x", in}).ok());
    EXPECT_TRUE(std::isnan(*x));
  }
}

// A pointer from the first registration must survive 200 more flags and a move of the whole set.
// Each value is therefore held where neither growth of the flag list nor the move relocates it.
TEST(FlagSet, PointersSurviveMoreDefinitionsAndMoves) {
  auto fs = std::make_unique<FlagSet>("m");
  std::string* first = fs->String("a", "x", "");
  for (int i = 0; i < 200; ++i) (void)fs->String("f" + std::to_string(i), "", "");
  FlagSet moved = std::move(*fs);
  // Destroying the moved-from set must leave the values the moved set now reaches intact.
  fs.reset();
  ASSERT_TRUE(moved.Parse({"-a", "y", "-f199", "z"}).ok());
  EXPECT_EQ(*first, "y");
}

}  // namespace
}  // namespace base
