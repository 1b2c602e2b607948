#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "assets/download.h"
#include "assets/extract.h"
#include "assets/fetch.h"
#include "assets/locate.h"
#include "assets/table.h"
#include "base/context.h"
#include "base/flags.h"
#include "base/fs.h"
#include "base/interrupt.h"
#include "base/path.h"
#include "base/temp_dir.h"
#include "cli/commands.h"
#include "cli/duration.h"
#include "cli/engine_open.h"
#include "cli/progress.h"
#include "cli/reorder.h"
#include "cli/test_tone.h"

namespace cli {

namespace {

// Everything the command says goes to standard error; a failed write
// changes nothing.
void say(std::string_view text) {
  (void)std::fwrite(text.data(), 1, text.size(), stderr);
  (void)std::fflush(stderr);
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

base::Error checkMode(const LocFlags& loc, const assets::Locations& where, const assets::Runtime& rt) {
  say("model:   " + where.model_path + "\n");
  if (base::Error err = assets::Verify(assets::ModelAsset(), where.model_path); !err.ok()) return err;
  say("         sha256 ok\n");
  say("runtime: " + where.runtime_dir + "\n");
  if (!assets::LibsPresent(where.runtime_dir, rt)) {
    const base::Error& missing = assets::ErrAssetsMissing();
    return base::Error::Wrap(missing.text() + ": libraries not present; run `tindrel runtime`", missing);
  }
  // The engine is closed when `open` goes out of scope.
  base::Result<OpenEngine> open = openEngine(*loc.model_dir, *loc.runtime_dir, *loc.threads);
  if (!open.ok()) return open.error();
  const std::vector<float> tone = TestTone();
  const auto start = std::chrono::steady_clock::now();
  base::Result<std::vector<float>> emb = open->engine().Embed(tone);
  const auto took = std::chrono::steady_clock::now() - start;
  if (!emb.ok()) return base::Error::Wrap("test embedding: " + emb.error().text(), emb.error());
  say("         loaded, dim " + std::to_string(emb->size()) + ", test embedding in " +
      FormatDuration(took) + " (" + std::string(assets::ThisOS()) + "/" + std::string(assets::ThisArch()) +
      ", sherpa-onnx " + std::string(assets::SherpaVersion) + ")\n");
  return base::Error();
}

// The default directories are ones the program makes for the user. Before
// anything is written into them, those that already exist must belong to
// the user and be closed to group and others: whoever else could write
// there could swap the libraries the program later loads. (Directories
// still missing are created by the program itself, 0755.) Directories the
// user named are the user's own choice and are not second-guessed.
base::Error checkDefaultDirs(const std::vector<std::string>& dirs) {
  for (const std::string& dir : dirs) {
    if (!exists(dir)) continue;
    if (base::Error err = base::CheckPrivateDir(dir); !err.ok()) return err;
  }
  return base::Error();
}

base::Error installLibs(const base::Context& ctx, const assets::Locations& where, const assets::Runtime& rt) {
  // The archive is downloaded beside the runtime directory.
  const std::string parent = base::DirName(base::CleanPath(where.runtime_dir));
  base::Result<base::TempDir> tmp = base::TempDir::Make(parent, ".speaker-runtime-*");
  if (!tmp.ok()) {
    // Typically the parent does not exist yet.
    if (base::Error err = base::MkdirAll(parent, 0755); !err.ok()) return err;
    tmp = base::TempDir::Make(parent, ".speaker-runtime-*");
    if (!tmp.ok()) return tmp.error();
  }
  // The temporary directory and all it holds go when `tmp` does.
  say("fetching sherpa-onnx " + std::string(assets::SherpaVersion) + " runtime for " + rt.OS + "/" + rt.Arch +
      "\n  -> " + where.runtime_dir + "\n");
  const std::string archive = base::JoinPath({tmp->path(), rt.Archive.Name});
  ProgressPrinter progress("  libs ", say);
  if (base::Error err = assets::Download(ctx, rt.Archive, archive, std::ref(progress)); !err.ok()) return err;
  if (base::Error err = assets::ExtractLibs(archive, where.runtime_dir, rt); !err.ok()) return err;
  std::string names;
  for (const std::string& lib : rt.Libs) names += (names.empty() ? "" : ", ") + lib;
  say("extracted " + names + "\n");
  return base::Error();
}

base::Error installMode(const base::Context& ctx, const assets::Locations& where, const assets::Runtime& rt,
                        bool with_model, bool force) {
  const bool fetch_model = with_model && (!exists(where.model_path) || force);
  const bool fetch_libs = !assets::LibsPresent(where.runtime_dir, rt) || force;
  std::vector<std::string> dirs;
  if (fetch_model && where.model_dir_default) dirs.push_back(base::DirName(where.model_path));
  if (fetch_libs && where.runtime_dir_default) {
    dirs.push_back(base::DirName(base::CleanPath(where.runtime_dir)));
    dirs.push_back(where.runtime_dir);
  }
  if (base::Error err = checkDefaultDirs(dirs); !err.ok()) return err;
  if (with_model) {
    if (fetch_model) {
      const assets::Asset& model = assets::ModelAsset();
      say("fetching model " + model.Name + "\n  -> " + where.model_path + "\n");
      ProgressPrinter progress("  model", say);
      if (base::Error err = assets::Download(ctx, model, where.model_path, std::ref(progress)); !err.ok()) {
        return err;
      }
    } else {
      say("model present: " + where.model_path + "\n");
    }
  }
  if (fetch_libs) {
    if (base::Error err = installLibs(ctx, where, rt); !err.ok()) return err;
  } else {
    say("runtime present: " + where.runtime_dir + "\n");
  }
  if (base::Error err = assets::Check(where); !err.ok()) return err;
  say("ok \u2014 run `tindrel runtime --check` to load the model once and time an embedding\n");
  return base::Error();
}

}  // namespace

base::Error cmdRuntime(const Args& args) {
  base::FlagSet fs("runtime");
  LocFlags loc = locFlags(fs);
  bool* check = fs.Bool("check", false, "verify the libraries and the model (hashes, load, a test embedding) and fetch nothing");
  bool* with_model = fs.Bool(
      "with-model", false,
      "also download the model into the model dir if it is missing (normally `qor model speaker-eres2net init` does this)");
  bool* force = fs.Bool("force", false, "download again even if the files are present");
  if (base::Error err = fs.Parse(reorder(args)); !err.ok()) return err;

  base::Result<assets::Locations> where = assets::Resolve(*loc.model_dir, *loc.runtime_dir);
  if (!where.ok()) return where.error();
  base::Result<assets::Runtime> rt = assets::ThisRuntime();
  if (!rt.ok()) return rt.error();

  // Ctrl+C cancels a download in progress rather than ending the process,
  // so that its temporary files are cleaned up.
  base::Context ctx;
  base::InterruptCapture capture(ctx);
  // Past a file-size limit a write fails with EFBIG instead of killing the
  // process, and the partial file is removed like after any write error.
#ifdef SIGXFSZ
  std::signal(SIGXFSZ, SIG_IGN);
#endif
  if (*check) return checkMode(loc, *where, *rt);
  return installMode(ctx, *where, *rt, *with_model, *force);
}

}  // namespace cli
