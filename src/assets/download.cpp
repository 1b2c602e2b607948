#include "assets/download.h"

#include <vector>

#include "base/file.h"
#include "base/fs.h"
#include "base/path.h"
#include "syslib/http_get.h"
#include "syslib/sha256.h"

namespace assets {

namespace {

constexpr size_t kBufferSize = 1 << 20;

base::Error mismatch(const std::string& name, const std::string& want, const std::string& got) {
  return base::Error::New("assets: " + name + ": checksum mismatch\n  want " + want + "\n  got  " + got);
}

// Receives the body into the temporary file and the digest, in one pass.
class FileSink : public syslib::ResponseSink {
 public:
  FileSink(const Asset& asset, std::string dir, std::string base, const ProgressFunc& progress,
           syslib::Sha256& digest)
      : asset_(asset), dir_(std::move(dir)), base_(std::move(base)), progress_(progress),
        digest_(digest) {}

  bool OnResponse(long status, int64_t content_length) override {
    status_ = status;
    if (status != 200) return false;
    return start(content_length);
  }

  bool OnData(const char* data, size_t n) override {
    if (!file_.is_open() && !start(-1)) return false;
    if (base::Error err = file_.Write(data, n); !err.ok()) {
      failure_ = err;
      return false;
    }
    if (base::Error err = digest_.Update(data, n); !err.ok()) {
      failure_ = err;
      return false;
    }
    received_ += static_cast<int64_t>(n);
    if (progress_) progress_(received_, total_);
    return true;
  }

  // Creates the temporary file (once) and fixes the progress total.
  bool start(int64_t content_length) {
    if (file_.is_open() || !failure_.ok()) return failure_.ok();
    base::Result<base::File> f = base::File::CreateTemp(dir_, "." + base_ + ".*.part");
    if (!f.ok()) {
      failure_ = f.error();
      return false;
    }
    file_ = std::move(*f);
    total_ = content_length > 0 ? content_length : asset_.Size;
    return true;
  }

  long status() const { return status_; }
  const base::Error& failure() const { return failure_; }
  base::File& file() { return file_; }

 private:
  const Asset& asset_;
  std::string dir_, base_;
  const ProgressFunc& progress_;
  syslib::Sha256& digest_;
  long status_ = 0;
  base::File file_;
  base::Error failure_;
  int64_t received_ = 0, total_ = 0;
};

// Deletes the temporary file on every way out; after the rename there is
// nothing left to delete and the failure is ignored.
struct RemoveOnExit {
  const base::File& file;
  ~RemoveOnExit() {
    if (!file.path().empty()) (void)base::Remove(file.path());
  }
};

}  // namespace

base::Error Download(const base::Context& ctx, const Asset& asset, const std::string& dest,
                     const ProgressFunc& progress) {
  if (asset.SHA256.empty()) return base::Error::New("assets: refusing to download a file without a checksum");
  const std::string dir = base::DirName(dest);
  if (base::Error err = base::MkdirAll(dir, 0755); !err.ok()) return err;
  base::Result<syslib::Sha256> digest = syslib::Sha256::New();
  if (!digest.ok()) return digest.error();

  FileSink sink(asset, dir, base::BaseName(dest), progress, *digest);
  RemoveOnExit cleanup{sink.file()};
  syslib::GetRequest req;
  req.url = asset.URL;
  req.user_agent = "tindrel";
  req.timeout_ms = kDownloadTimeoutMs;
  req.ctx = &ctx;
  req.buffer_size = kBufferSize;
  base::Result<syslib::GetOutcome> got = syslib::HttpGet(req, sink);
  if (!got.ok()) return got.error();
  if (!sink.failure().ok()) return sink.failure();
  if (got->responded && sink.status() != 200) {
    return base::Error::New("assets: get " + asset.URL + ": HTTP " + std::to_string(sink.status()));
  }
  if (!got->err.ok()) {
    const char* op = got->responded ? "assets: read " : "assets: get ";
    return base::Error::Wrap(op + asset.URL + ": " + got->err.text(), got->err);
  }
  // An empty body never reached OnData.
  if (!sink.start(-1)) return sink.failure();

  base::File& file = sink.file();
  const std::string tmp = file.path();
  base::Result<std::string> hex = digest->HexDigest();
  if (!hex.ok()) return hex.error();
  if (*hex != asset.SHA256) return mismatch(asset.Name, asset.SHA256, *hex);
  // Through the descriptor, not the name: the mode goes to the file just
  // written, whatever the name might have been made to point at.
  if (base::Error err = file.Chmod(0644); !err.ok()) return err;
  // On the device before it has the final name: after a crash the name
  // holds the old file or the whole new one, never an empty one.
  if (base::Error err = file.Sync(); !err.ok()) return err;
  if (base::Error err = file.Close(); !err.ok()) return err;
  return base::Rename(tmp, dest);
}

base::Error Verify(const Asset& asset, const std::string& path) {
  base::Result<base::File> f = base::File::Open(path);
  if (!f.ok()) return f.error();
  base::Result<syslib::Sha256> digest = syslib::Sha256::New();
  if (!digest.ok()) return digest.error();
  std::vector<char> buf(kBufferSize);
  for (;;) {
    base::Result<size_t> n = f->Read(buf.data(), buf.size());
    if (!n.ok()) return n.error();
    if (*n == 0) break;
    if (base::Error err = digest->Update(buf.data(), *n); !err.ok()) return err;
  }
  base::Result<std::string> hex = digest->HexDigest();
  if (!hex.ok()) return hex.error();
  if (*hex != asset.SHA256) return mismatch(base::BaseName(path), asset.SHA256, *hex);
  return base::Error();
}

}  // namespace assets
