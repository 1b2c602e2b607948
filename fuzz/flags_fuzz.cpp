// Fuzzes argument reordering and flag parsing: the input is split at NUL
// bytes into arguments, reordered as the commands do, then parsed by a flag
// set with one flag of every kind (two of them switches that reorder
// knows). Checks that reorder returns a permutation of its input, that
// parsing never crashes, that it fails exactly when it writes something,
// and that it leaves a suffix of its input as the positional arguments.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string>
#include <string_view>
#include <vector>

#include "base/flags.h"
#include "base/quote.h"
#include "cli/reorder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args;
  const char* p = reinterpret_cast<const char*>(data);
  const char* end = p + size;
  while (true) {
    const char* nul = std::find(p, end, '\0');
    args.emplace_back(p, nul);
    if (nul == end) break;
    p = nul + 1;
  }

  const std::vector<std::string> reordered = cli::reorder(args);
  std::vector<std::string> a = args, b = reordered;
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  if (a != b) std::abort();

  std::string out;
  base::FlagSet fs("fuzz");
  fs.SetOutput(&out);
  (void)fs.String("model-dir", "", "a `dir`");
  (void)fs.Int("threads", 2, "threads");
  (void)fs.Float64("window", 0.003, "seconds");
  (void)fs.Bool("check", false, "switch");
  (void)fs.Bool("local", true, "switch");
  const base::Error err = fs.Parse(reordered);
  if (err.ok() != out.empty()) std::abort();
  const std::vector<std::string>& rest = fs.Args();
  if (rest.size() > reordered.size()) std::abort();
  const auto suffix = reordered.end() - static_cast<std::ptrdiff_t>(rest.size());
  if (!std::equal(rest.begin(), rest.end(), suffix)) std::abort();

  // Quoting is total and always yields a double-quoted string.
  const std::string q = base::Quote(std::string_view(reinterpret_cast<const char*>(data), size));
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') std::abort();
  return 0;
}
