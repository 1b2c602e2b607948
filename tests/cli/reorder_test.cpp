/*
 * Checks that reorder moves each flag, together with the value a value-taking flag swallows, in
 * front of the positional arguments while keeping each group in its original order. Every case
 * gives the exact expected output; a second check then compares sorted copies, so no token may be
 * lost or duplicated. The cases cover "=" forms, a bare "--", dashes-only words, empty strings and
 * switch names that differ only by a letter or by case.
 */
#include "cli/reorder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace cli {
namespace {

using Args = std::vector<std::string>;

TEST(Reorder, MovesFlagsWithTheirValuesInFront) {
  struct Case {
    Args in, want;
  };
  const Case kCases[] = {
      {{}, {}},
      {{"a.wav", "b.json"}, {"a.wav", "b.json"}},
      {{"clip.wav", "--window", "2", "--min-rms", "0.01"},
       {"--window", "2", "--min-rms", "0.01", "clip.wav"}},
      {{"a.wav", "b.json", "--mean=m.json"}, {"--mean=m.json", "a.wav", "b.json"}},
      {{"--local", "extra"}, {"--local", "extra"}},
      {{"--", "-x.wav"}, {"--", "-x.wav"}},
      {{"x", "--", "-y"}, {"--", "-y", "x"}},
      {{"--check", "a"}, {"--check", "a"}},
      {{"-with-model", "a", "-force", "b"}, {"-with-model", "-force", "a", "b"}},
      {{"a.mp3", "--convert", "--window", "2"}, {"--convert", "--window", "2", "a.mp3"}},
      {{"---check", "x"}, {"---check", "x"}},
      {{"--check=1", "x"}, {"--check=1", "x"}},
      {{"--min-rms", "-1", "clip.wav"}, {"--min-rms", "-1", "clip.wav"}},
      {{"clip.wav", "--min-rms", "-1"}, {"--min-rms", "-1", "clip.wav"}},
      // A flag written last takes nothing; the parser then reads the first
      // positional argument as its value.
      {{"clip.wav", "--window"}, {"--window", "clip.wav"}},
      // Value-taking flags swallow the next token whatever it looks like.
      {{"--model-dir", "--window", "2", "c"}, {"--model-dir", "--window", "2", "c"}},
      {{"--mean", "", "a"}, {"--mean", "", "a"}},
      {{"", "-", "x", "-a"}, {"-a", "", "-", "x"}},
      {{"a", "--", "--", "b"}, {"--", "--", "a", "b"}},
      {{"a", "---", "b"}, {"---", "b", "a"}},
      // Switch names are exact once the dashes are gone.
      {{"--checks", "x", "y"}, {"--checks", "x", "y"}},
      {{"--Check", "x"}, {"--Check", "x"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::PrintToString(c.in));
    const Args got = reorder(c.in);
    EXPECT_EQ(got, c.want);
    // Sorting both copies turns the order check into a multiset check: {"a", "--", "--", "b"} must
    // still hold two "--" afterwards, whatever order reorder picks.
    Args sorted_in = c.in, sorted_got = got;
    std::sort(sorted_in.begin(), sorted_in.end());
    std::sort(sorted_got.begin(), sorted_got.end());
    EXPECT_EQ(sorted_got, sorted_in);
  }
}

}  // namespace
}  // namespace cli
