// tindrel runtime end to end: the program (tindrel_mirrored, whose table
// points at a loopback server, tests/support/asset_mirror.cpp) installs the
// npm-packaged sherpa-onnx runtime, repacked as the release's .tar.bz2, and
// the test model, then checks them by loading the model for real.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/run.h"
#include "support/server.h"

namespace {

using testing_support::Outcome;
using testing_support::TempDir;
using testing_support::TestServer;
namespace fs = std::filesystem;

const std::string kDir = "sherpa-onnx-v1.13.1-linux-x64-shared-lib";
const std::string kArchive = kDir + ".tar.bz2";
const std::string kModel = testing_support::kModelName;
const std::string kArchivePath = "/k2-fsa/sherpa-onnx/releases/download/v1.13.1/" + kArchive;
const std::string kModelPath = "/k2-fsa/sherpa-onnx/releases/download/speaker-recongition-models/" + kModel;
const std::string kOk = "ok \u2014 run `tindrel runtime --check` to load the model once and time an embedding\n";

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

std::string sha256File(const std::string& path) {
  std::string out;
  FILE* p = popen(("sha256sum '" + path + "'").c_str(), "r");
  char buf[65] = {0};
  if (p != nullptr && fread(buf, 1, 64, p) == 64) out = buf;
  if (p != nullptr) pclose(p);
  return out;
}

int count(const std::string& haystack, const std::string& needle) {
  int n = 0;
  for (size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++n;
  return n;
}

// Names in `dir` that begin with a temporary prefix the command uses.
std::vector<std::string> leftovers(const std::string& dir) {
  std::vector<std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.rfind(".speaker-runtime-", 0) == 0 || name.find(".part") != std::string::npos) out.push_back(name);
  }
  return out;
}

class RuntimeCommand : public ::testing::Test {
 protected:
  // The release tree served over HTTP: the archive and the model at the
  // paths the table names.
  static void SetUpTestSuite() {
    tree_ = new TempDir;
    // scripts/setup.sh made the release files; a damaged archive goes
    // beside them, under a digest that matches it.
    fs::create_directory_symlink(testing_support::DepsDir() + "/release", tree_->path() + "/www");
    archive_sha_ = sha256File(tree_->path() + "/www" + kArchivePath);
    model_sha_ = sha256File(tree_->path() + "/www" + kModelPath);
    std::string bad = slurp(tree_->path() + "/www" + kArchivePath);
    for (size_t i = 100; i < 200; ++i) bad[i] = static_cast<char>(~bad[i]);
    fs::create_directories(tree_->path() + "/bad" + fs::path(kArchivePath).parent_path().string());
    std::ofstream(tree_->path() + "/bad" + kArchivePath, std::ios::binary) << bad;
    bad_sha_ = sha256File(tree_->path() + "/bad" + kArchivePath);
  }
  static void TearDownTestSuite() { delete tree_; }

  void SetUp() override {
    log_ = home_.path() + "/requests.log";
    server_ = std::make_unique<TestServer>(TestServer::Options{tree_->path(), log_, "", ""});
    model_dir_ = home_.path() + "/models/speaker";
    runtime_dir_ = model_dir_ + "/runtime/linux-amd64";
    mirror_ = server_->base() + "/files/www";
  }

  Outcome Run(std::vector<std::string> args, std::map<std::string, std::optional<std::string>> env = {},
              const std::string& bin = TINDREL_MIRRORED_BIN) {
    args.insert(args.begin(), {"runtime", "--model-dir", model_dir_});
    std::map<std::string, std::optional<std::string>> e{
        {"HOME", home_.path()},
        {"SPEAKER_MODEL_DIR", std::nullopt},
        {"SPEAKER_RUNTIME_DIR", std::nullopt},
        {"TINDREL_TEST_MIRROR", mirror_},
        {"TINDREL_TEST_SHA256", kArchive + "=" + archive_sha_ + "," + kModel + "=" + model_sha_},
    };
    for (auto& [k, v] : env) e[k] = v;
    return testing_support::RunTindrel(args, e, bin);
  }

  std::string requests() const { return slurp(log_); }
  std::string modelFile() const { return model_dir_ + "/" + kModel; }

  static TempDir* tree_;
  static std::string archive_sha_, model_sha_, bad_sha_;
  TempDir home_;
  std::string log_, model_dir_, runtime_dir_, mirror_;
  std::unique_ptr<TestServer> server_;
};

TempDir* RuntimeCommand::tree_ = nullptr;
std::string RuntimeCommand::archive_sha_, RuntimeCommand::model_sha_, RuntimeCommand::bad_sha_;

TEST_F(RuntimeCommand, InstallsWithTheModelThenFindsEverythingPresent) {
  Outcome o = Run({"--with-model"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "");
  const std::string fetch_model = "fetching model " + kModel + "\n  -> " + modelFile() + "\n";
  const std::string fetch_libs = "fetching sherpa-onnx 1.13.1 runtime for linux/amd64\n  -> " + runtime_dir_ + "\n";
  ASSERT_EQ(o.err.rfind(fetch_model, 0), 0u) << o.err;
  const size_t libs_at = o.err.find(fetch_libs);
  ASSERT_NE(libs_at, std::string::npos) << o.err;
  // The model's progress: the server announced its length.
  EXPECT_NE(o.err.substr(0, libs_at).find("\r  model 100% (0/0 MB)\n"), std::string::npos) << o.err;
  const std::string tail = "extracted libonnxruntime.so, libsherpa-onnx-c-api.so\n" + kOk;
  EXPECT_EQ(o.err.substr(o.err.size() - tail.size()), tail);
  EXPECT_NE(o.err.find("\r  libs  100% ("), std::string::npos);

  EXPECT_EQ(slurp(modelFile()), slurp(testing_support::ModelDir() + "/" + kModel));
  EXPECT_EQ(slurp(runtime_dir_ + "/libonnxruntime.so"), slurp(testing_support::RuntimeDir() + "/libonnxruntime.so"));
  EXPECT_EQ(fs::status(runtime_dir_ + "/libsherpa-onnx-c-api.so").permissions() & fs::perms::all,
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                fs::perms::others_exec);
  EXPECT_EQ(fs::status(modelFile()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  EXPECT_FALSE(fs::exists(runtime_dir_ + "/libsherpa-onnx-c-api.a"));
  EXPECT_TRUE(leftovers(home_.path()).empty());

  // Again: nothing is fetched.
  const size_t before = requests().size();
  o = Run({});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.err, "runtime present: " + runtime_dir_ + "\n" + kOk);
  o = Run({"--with-model"});
  EXPECT_EQ(o.err, "model present: " + modelFile() + "\nruntime present: " + runtime_dir_ + "\n" + kOk);
  EXPECT_EQ(requests().size(), before);

  // --force alone fetches the libraries again, never the model; with
  // --with-model both.
  o = Run({"--force"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(count(requests(), kArchive), 2);
  EXPECT_EQ(count(requests(), kModel), 1);
  o = Run({"--with-model", "--force"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(count(requests(), kArchive), 3);
  EXPECT_EQ(count(requests(), kModel), 2);
  EXPECT_TRUE(leftovers(home_.path()).empty());

  // Check mode loads the model and embeds the test tone.
  o = Run({"--check"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "");
  const std::string head = "model:   " + modelFile() + "\n         sha256 ok\nruntime: " + runtime_dir_ +
                           "\n         loaded, dim 192, test embedding in ";
  const std::string tail_check = " (linux/amd64, sherpa-onnx 1.13.1)\n";
  ASSERT_GT(o.err.size(), head.size() + tail_check.size()) << o.err;
  EXPECT_EQ(o.err.substr(0, head.size()), head);
  EXPECT_EQ(o.err.substr(o.err.size() - tail_check.size()), tail_check);
  const std::string took = o.err.substr(head.size(), o.err.size() - head.size() - tail_check.size());
  EXPECT_EQ(took.find_first_not_of("0123456789.ms"), std::string::npos) << took;
  EXPECT_TRUE(took.back() == 's') << took;
}

TEST_F(RuntimeCommand, MissingModelAfterInstallingTheLibraries) {
  Outcome o = Run({});
  EXPECT_EQ(o.status, 3);
  const std::string want_end = "extracted libonnxruntime.so, libsherpa-onnx-c-api.so\ntindrel: missing: model " +
                               modelFile() + " not found; run `qor model speaker-eres2net init` (or `tindrel runtime --with-model`)\n";
  EXPECT_EQ(o.err.substr(o.err.size() - std::min(o.err.size(), want_end.size())), want_end) << o.err;
  EXPECT_TRUE(fs::exists(runtime_dir_ + "/libonnxruntime.so"));

  // An empty model file counts as present for --with-model, as absent for the check.
  fs::create_directories(model_dir_);
  std::ofstream(modelFile()).close();
  o = Run({"--with-model"});
  EXPECT_EQ(o.status, 3);
  EXPECT_EQ(o.err.rfind("model present: " + modelFile() + "\nruntime present: ", 0), 0u) << o.err;
  o = Run({"--with-model", "--force"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(fs::file_size(modelFile()), fs::file_size(testing_support::ModelDir() + "/" + kModel));
}

TEST_F(RuntimeCommand, CheckModeFailures) {
  // No model: the open error, after the model line only; status 1.
  Outcome o = Run({"--check"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "model:   " + modelFile() + "\ntindrel: open " + modelFile() + ": no such file or directory\n");

  // A wrong model: the mismatch, naming the file.
  fs::create_directories(model_dir_);
  std::ofstream(modelFile()) << "not the model";
  o = Run({"--check"});
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(o.err.find("tindrel: assets: " + kModel + ": checksum mismatch\n  want " + model_sha_ + "\n  got  "),
            std::string::npos)
      << o.err;

  // The right model, no libraries: status 3.
  fs::copy_file(testing_support::ModelDir() + "/" + kModel, modelFile(), fs::copy_options::overwrite_existing);
  o = Run({"--check"});
  EXPECT_EQ(o.status, 3);
  EXPECT_EQ(o.err, "model:   " + modelFile() + "\n         sha256 ok\nruntime: " + runtime_dir_ +
                       "\ntindrel: missing: libraries not present; run `tindrel runtime`\n");
  EXPECT_EQ(requests(), "") << "check mode fetches nothing";
}

TEST_F(RuntimeCommand, FailedFetchesLeaveNothingBehind) {
  struct Case {
    const char* what;
    std::string mirror, digests, want;  // want: prefix of the final error line
  } const kCases[] = {
      {"404", server_->base() + "/s404", "", "tindrel: assets: get " + server_->base() + "/s404" + kArchivePath + ": HTTP 404\n"},
      {"500", server_->base() + "/s500", "", "tindrel: assets: get " + server_->base() + "/s500" + kArchivePath + ": HTTP 500\n"},
      {"mismatch", mirror_, kArchive + "=" + std::string(64, 'a'),
       "tindrel: assets: " + kArchive + ": checksum mismatch\n  want " + std::string(64, 'a') + "\n  got  " + archive_sha_ + "\n"},
      {"damaged archive", server_->base() + "/files/bad", kArchive + "=" + bad_sha_, "tindrel: assets: read archive: "},
      {"refused", "http://127.0.0.1:1", "", "tindrel: assets: get http://127.0.0.1:1" + kArchivePath + ": Get \""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    std::map<std::string, std::optional<std::string>> env{{"TINDREL_TEST_MIRROR", c.mirror}};
    if (!c.digests.empty()) env["TINDREL_TEST_SHA256"] = c.digests;
    Outcome o = Run({}, env);
    EXPECT_EQ(o.status, 1);
    const size_t line = o.err.rfind("tindrel: ");
    ASSERT_NE(line, std::string::npos) << o.err;
    EXPECT_EQ(o.err.compare(line, c.want.size(), c.want), 0) << o.err.substr(line);
    EXPECT_TRUE(leftovers(home_.path()).empty());
    EXPECT_FALSE(fs::exists(runtime_dir_ + "/libonnxruntime.so"));
  }
}

TEST_F(RuntimeCommand, UnpinnedArchivesAreRefusedByTheReleaseBuild) {
  // The program as shipped: the library archives carry no digest yet.
  Outcome o = Run({}, {}, TINDREL_BIN);
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "fetching sherpa-onnx 1.13.1 runtime for linux/amd64\n  -> " + runtime_dir_ +
                       "\ntindrel: assets: refusing to download a file without a checksum\n");
  EXPECT_TRUE(leftovers(home_.path()).empty());
  EXPECT_EQ(requests(), "");
}

TEST_F(RuntimeCommand, StopSignalsCancelADownloadAndLeaveNothingBehind) {
  // Half of the file, then silence: the signal comes after the first
  // progress line, while the temporary directory (archive) or the model's
  // partial file exists.
  struct Case {
    int sig;
    bool model;  // the model download rather than the archive
  } const kCases[] = {{SIGINT, false}, {SIGTERM, false}, {SIGHUP, false}, {SIGTERM, true}, {SIGHUP, true}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(strsignal(c.sig)) + (c.model ? ", model" : ", archive"));
    std::vector<std::string> args = {"runtime", "--model-dir", model_dir_};
    if (c.model) args.push_back("--with-model");
    auto running = testing_support::Start(
        args,
        {{"HOME", home_.path()},
         {"TINDREL_TEST_MIRROR", server_->base() + "/stall/www"},
         {"TINDREL_TEST_SHA256", kArchive + "=" + archive_sha_ + "," + kModel + "=" + model_sha_}},
        TINDREL_MIRRORED_BIN);
    ASSERT_TRUE(running->WaitForStderr(c.model ? "\r  model" : "\r  libs "));
    // The temporary file or directory is there now, to be cleaned up.
    EXPECT_FALSE(leftovers(home_.path()).empty());
    kill(running->pid(), c.sig);
    Outcome o = running->Wait();
    EXPECT_EQ(o.status, 1);
    const std::string want = "tindrel: assets: read " + server_->base() + "/stall/www" +
                             (c.model ? kModelPath : kArchivePath) + ": context canceled\n";
    EXPECT_EQ(o.err.substr(o.err.size() - std::min(o.err.size(), want.size())), want) << o.err;
    EXPECT_TRUE(leftovers(home_.path()).empty());
    EXPECT_FALSE(fs::exists(modelFile()));
    EXPECT_FALSE(fs::exists(runtime_dir_ + "/libonnxruntime.so"));
  }
}

TEST_F(RuntimeCommand, DefaultDirectoriesOpenToOthersAreRefused) {
  // Without --model-dir the program writes into directories it makes under
  // $HOME; one that someone else could write in is refused before anything
  // is fetched or written.
  const std::string model_dir = home_.path() + "/.qor-cli/models/speaker-eres2net";
  const std::string runtime_parent = model_dir + "/runtime";
  const std::string runtime_dir = runtime_parent + "/linux-amd64";
  const std::map<std::string, std::optional<std::string>> env{
      {"HOME", home_.path()},
      {"SPEAKER_MODEL_DIR", std::nullopt},
      {"SPEAKER_RUNTIME_DIR", std::nullopt},
      {"TINDREL_TEST_MIRROR", mirror_},
      {"TINDREL_TEST_SHA256", kArchive + "=" + archive_sha_ + "," + kModel + "=" + model_sha_},
  };
  const std::string me = std::to_string(::geteuid());
  struct Case {
    std::string dir;
    mode_t mode;
    const char* octal;
  } const kCases[] = {
      {model_dir, 0777, "0777"},
      {runtime_parent, 0775, "0775"},
      {runtime_dir, 0757, "0757"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.dir);
    fs::create_directories(runtime_dir);
    ASSERT_EQ(::chmod(c.dir.c_str(), c.mode), 0);
    const Outcome o = testing_support::RunTindrel({"runtime", "--with-model"}, env, TINDREL_MIRRORED_BIN);
    EXPECT_EQ(o.status, 1);
    const std::string want = "tindrel: " + c.dir + ": directory not private: owned by uid " + me + " with mode " +
                             c.octal + "; it must belong to uid " + me + " and not be writable by group or others\n";
    EXPECT_EQ(o.err.substr(o.err.size() - std::min(o.err.size(), want.size())), want) << o.err;
    ASSERT_EQ(::chmod(c.dir.c_str(), 0755), 0);
    EXPECT_EQ(requests(), "") << "nothing fetched";
    EXPECT_FALSE(fs::exists(model_dir + "/" + kModel));
    EXPECT_FALSE(fs::exists(runtime_dir + "/libonnxruntime.so"));
    EXPECT_TRUE(leftovers(home_.path()).empty());
  }
  // A link where a default directory belongs is not followed: whoever
  // planted it could swap it later, even for a private directory.
  {
    const std::string elsewhere = home_.path() + "/elsewhere";
    fs::create_directories(elsewhere);
    ASSERT_EQ(::chmod(elsewhere.c_str(), 0700), 0);
    fs::remove_all(runtime_dir);
    fs::create_directory_symlink(elsewhere, runtime_dir);
    const Outcome o = testing_support::RunTindrel({"runtime", "--with-model"}, env, TINDREL_MIRRORED_BIN);
    EXPECT_EQ(o.status, 1);
    EXPECT_THAT(o.err, ::testing::EndsWith("tindrel: " + runtime_dir +
                                           ": directory not private: a symbolic link; it must be a directory of its "
                                           "own\n"));
    EXPECT_EQ(requests(), "") << "nothing fetched";
    EXPECT_TRUE(fs::is_empty(elsewhere));
    fs::remove(runtime_dir);
    fs::remove_all(elsewhere);
  }
  // Closed to others again: installed as usual.
  const Outcome o = testing_support::RunTindrel({"runtime", "--with-model"}, env, TINDREL_MIRRORED_BIN);
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_TRUE(fs::exists(runtime_dir + "/libonnxruntime.so"));
}

TEST_F(RuntimeCommand, FileSystemFailures) {
  // A file-size limit: the write fails, the partial files go.
  Outcome o = testing_support::RunTindrel(
      {"--fsize=1000000", TINDREL_MIRRORED_BIN, "runtime", "--model-dir", model_dir_},
      {{"HOME", home_.path()},
       {"TINDREL_TEST_MIRROR", mirror_},
       {"TINDREL_TEST_SHA256", kArchive + "=" + archive_sha_}},
      "/usr/bin/prlimit");
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(o.err.find(": file too large\n"), std::string::npos) << o.err;
  EXPECT_TRUE(leftovers(home_.path()).empty());

  // A runtime directory that cannot be made.
  const std::string file = home_.Write("plain", "x");
  o = Run({"--runtime-dir", file + "/rt"});
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(o.err.find("tindrel: mkdir " + file + ": not a directory\n"), std::string::npos) << o.err;

  // A runtime directory whose parents do not exist yet.
  const std::string deep = home_.path() + "/a/b/c/rt/";
  o = Run({"--runtime-dir", deep});
  EXPECT_EQ(o.status, 3) << o.err;  // libraries installed, no model
  EXPECT_TRUE(fs::exists(deep + "libonnxruntime.so"));
  EXPECT_TRUE(leftovers(home_.path()).empty());
}

TEST_F(RuntimeCommand, DiskFull) {
  // A small file system of its own (tmpfs in a private mount namespace)
  // holds the model directory and so the runtime and the download. After
  // the program exits, the script lists what is left there under a
  // temporary or a final name.
  const std::string script =
      "m=$1; shift; mount -t tmpfs -o size=$DISK none \"$m\" || exit 97; \"$@\"; st=$?; echo left:; "
      "find \"$m\" \\( -name '.speaker-runtime-*' -o -name '*.part' -o -name '*.so' \\) -print; exit $st";
  const std::string disk = home_.path() + "/disk";
  fs::create_directory(disk);
  struct Case {
    const char* size;
    const char* why;
  };
  // The archive is about 9 MB, the libraries in it about 30 MB.
  for (const Case& c : {Case{"4m", "the download"}, Case{"20m", "the extraction"}}) {
    SCOPED_TRACE(c.why);
    Outcome o = testing_support::RunTindrel(
        {"-rm", "sh", "-c", script, "sh", disk, TINDREL_MIRRORED_BIN, "runtime", "--model-dir",
         disk + "/models/speaker"},
        {{"HOME", home_.path()},
         {"DISK", c.size},
         {"TINDREL_TEST_MIRROR", mirror_},
         {"TINDREL_TEST_SHA256", kArchive + "=" + archive_sha_}},
        "/usr/bin/unshare");
    if (o.status == 97) GTEST_SKIP() << "no private tmpfs here: " << o.err;
    EXPECT_EQ(o.status, 1) << o.err;
    EXPECT_NE(o.err.find(": no space left on device\n"), std::string::npos) << o.err;
    EXPECT_EQ(o.out, "left:\n");  // no partial file, no temporary directory, no library
  }
}

}  // namespace

namespace {

TEST(RuntimeFlags, HelpListingNamesTheModelInstaller) {
  testing_support::Outcome o = testing_support::RunTindrel({"runtime", "-h"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err,
            "Usage of runtime:\n"
            "  -check\n"
            "    \tverify the libraries and the model (hashes, load, a test embedding) and fetch nothing\n"
            "  -force\n"
            "    \tdownload again even if the files are present\n"
            "  -model-dir string\n"
            "    \tdirectory with the ONNX model (default: $SPEAKER_MODEL_DIR or ~/.qor-cli/models/speaker-eres2net)\n"
            "  -runtime-dir string\n"
            "    \tdirectory with the sherpa-onnx libraries (default: $SPEAKER_RUNTIME_DIR or <model "
            "dir>/runtime/<os>-<arch>)\n"
            "  -threads int\n"
            "    \tONNX Runtime intra-op threads (default 2)\n"
            "  -with-model qor model speaker-eres2net init\n"
            "    \talso download the model into the model dir if it is missing (normally qor model "
            "speaker-eres2net init does this)\n"
            "tindrel: flag: help requested\n");
}

}  // namespace
