/*
 * Reads tar archives, plain or bzip2-compressed, through libarchive functions bound at run time.
 * The factories only check that the library binds, then record the input (a descriptor or a memory
 * range) and the compression. open() builds the libarchive reader on the first Next, so errors in
 * the input surface there. Next moves to each header and fills an Entry, and Read then pulls that
 * entry's content. Any failure is stored in failed_ and returned by every later Next or Read.
 */
#include "syslib/tar_reader.h"

#include <archive.h>
#include <archive_entry.h>

#include <utility>

#include "base/dynlib.h"

namespace syslib {

namespace {

struct ArchiveApi {
  struct archive* (*read_new)() = nullptr;
  int (*support_filter_bzip2)(struct archive*) = nullptr;
  int (*support_format_tar)(struct archive*) = nullptr;
  int (*open_fd)(struct archive*, int fd, size_t block_size) = nullptr;
  int (*open_memory)(struct archive*, const void* buf, size_t size) = nullptr;
  int (*next_header)(struct archive*, struct archive_entry**) = nullptr;
  la_ssize_t (*read_data)(struct archive*, void* buf, size_t n) = nullptr;
  int (*filter_code)(struct archive*, int n) = nullptr;
  const char* (*error_string)(struct archive*) = nullptr;
  int (*read_free)(struct archive*) = nullptr;
  const char* (*entry_pathname)(struct archive_entry*) = nullptr;
  const char* (*entry_pathname_utf8)(struct archive_entry*) = nullptr;
  __LA_MODE_T (*entry_filetype)(struct archive_entry*) = nullptr;
  const char* (*entry_hardlink)(struct archive_entry*) = nullptr;
  la_int64_t (*entry_size)(struct archive_entry*) = nullptr;
  int (*entry_size_is_set)(struct archive_entry*) = nullptr;
};

inline constexpr base::SymbolBinding<ArchiveApi> kArchiveTable[] = {
    {"archive_read_new", &base::BindSlot<&ArchiveApi::read_new>},
    {"archive_read_support_filter_bzip2", &base::BindSlot<&ArchiveApi::support_filter_bzip2>},
    {"archive_read_support_format_tar", &base::BindSlot<&ArchiveApi::support_format_tar>},
    {"archive_read_open_fd", &base::BindSlot<&ArchiveApi::open_fd>},
    {"archive_read_open_memory", &base::BindSlot<&ArchiveApi::open_memory>},
    {"archive_read_next_header", &base::BindSlot<&ArchiveApi::next_header>},
    {"archive_read_data", &base::BindSlot<&ArchiveApi::read_data>},
    {"archive_filter_code", &base::BindSlot<&ArchiveApi::filter_code>},
    {"archive_error_string", &base::BindSlot<&ArchiveApi::error_string>},
    {"archive_read_free", &base::BindSlot<&ArchiveApi::read_free>},
    {"archive_entry_pathname", &base::BindSlot<&ArchiveApi::entry_pathname>},
    {"archive_entry_pathname_utf8", &base::BindSlot<&ArchiveApi::entry_pathname_utf8>},
    {"archive_entry_filetype", &base::BindSlot<&ArchiveApi::entry_filetype>},
    {"archive_entry_hardlink", &base::BindSlot<&ArchiveApi::entry_hardlink>},
    {"archive_entry_size", &base::BindSlot<&ArchiveApi::entry_size>},
    {"archive_entry_size_is_set", &base::BindSlot<&ArchiveApi::entry_size_is_set>},
};

base::Result<const ArchiveApi*> archiveApi() {
  // The binding is done once per process, and a failed bind is kept and returned to every later
  // caller.
  static const base::Result<ArchiveApi> api = base::BindLibrary(kArchiveLib, kArchiveTable);
  if (!api.ok()) return api.error();
  return &*api;
}

// Only reached after a successful archiveApi().
const ArchiveApi& api() { return **archiveApi(); }

base::Error archiveError(struct archive* a, const char* fallback) {
  // archive_error_string may give null or empty text when libarchive set no message, so the
  // caller's fallback names the step that failed.
  const char* text = api().error_string(a);
  return base::Error::New(text != nullptr && *text != '\0' ? text : fallback);
}

// libarchive reads in blocks of this size from a descriptor.
constexpr size_t kBlockSize = 1 << 20;

}  // namespace

TarReader::~TarReader() {
  // This frees the libarchive reader only; the descriptor or memory it read stays the caller's.
  if (archive_ != nullptr) api().read_free(static_cast<struct archive*>(archive_));
}

// other loses its archive handle so that only one destructor frees it.
TarReader::TarReader(TarReader&& other) noexcept
    : archive_(std::exchange(other.archive_, nullptr)),
      fd_(other.fd_),
      data_(other.data_),
      size_(other.size_),
      compression_(other.compression_),
      opened_(other.opened_),
      failed_(other.failed_) {}

TarReader& TarReader::operator=(TarReader&& other) noexcept {
  if (this != &other) {
    if (archive_ != nullptr) api().read_free(static_cast<struct archive*>(archive_));
    archive_ = std::exchange(other.archive_, nullptr);
    fd_ = other.fd_;
    data_ = other.data_;
    size_ = other.size_;
    compression_ = other.compression_;
    opened_ = other.opened_;
    failed_ = other.failed_;
  }
  return *this;
}

// Binding here, not in open(), reports a missing libarchive at construction. The descriptor is
// only recorded, and fd_ >= 0 later selects the descriptor path.
base::Result<TarReader> TarReader::FromFd(int fd, Compression compression) {
  base::Result<const ArchiveApi*> a = archiveApi();
  if (!a.ok()) return a.error();
  TarReader r;
  r.fd_ = fd;
  r.compression_ = compression;
  return r;
}

base::Result<TarReader> TarReader::FromMemory(const void* data, size_t size, Compression compression) {
  base::Result<const ArchiveApi*> a = archiveApi();
  if (!a.ok()) return a.error();
  TarReader r;
  r.data_ = data;
  r.size_ = size;
  r.compression_ = compression;
  return r;
}

base::Error TarReader::open() {
  // opened_ is set first so a failed open is not attempted again; Next keeps the error in failed_.
  opened_ = true;
  struct archive* a = api().read_new();
  if (a == nullptr) return base::Error::New("out of memory");
  // The handle is stored before the remaining steps, so the destructor frees it on any early
  // return below.
  archive_ = a;
  // Only the formats asked for: a stream is never sent to another reader
  // because it happens to look like something else.
  if (compression_ == kBzip2 && api().support_filter_bzip2(a) != ARCHIVE_OK) {
    return archiveError(a, "bzip2 not supported");
  }
  if (api().support_format_tar(a) != ARCHIVE_OK) return archiveError(a, "tar not supported");
  // FromMemory leaves fd_ at -1, which picks open_memory. A null data_ is replaced by a non-null
  // pointer, so libarchive always receives one.
  const int rc = fd_ >= 0 ? api().open_fd(a, fd_, kBlockSize)
                          : api().open_memory(a, data_ != nullptr ? data_ : "", size_);
  if (rc != ARCHIVE_OK) return archiveError(a, "cannot open archive");
  // Without the filter's signature libarchive passes the bytes through as
  // they are; that is not a bzip2 stream.
  if (compression_ == kBzip2 && api().filter_code(a, 0) != ARCHIVE_FILTER_BZIP2) {
    return base::Error::New("bzip2 data invalid: bad magic value");
  }
  return base::Error();
}

base::Result<bool> TarReader::Next(Entry& e) {
  // A stored error is returned as it is, before the archive is touched.
  if (!failed_.ok()) return failed_;
  if (!opened_) {
    if (base::Error err = open(); !err.ok()) return failed_ = err;
  }
  struct archive* a = static_cast<struct archive*>(archive_);
  struct archive_entry* entry = nullptr;
  const int rc = api().next_header(a, &entry);
  // The end of the archive is not stored in failed_, so only errors stick.
  if (rc == ARCHIVE_EOF) return false;
  // A warning (a name that does not convert to the locale's character set,
  // say) still delivers the entry.
  if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return failed_ = archiveError(a, "damaged archive");
  const char* name = api().entry_pathname(entry);
  // The name is tried in the locale's form first, and the UTF-8 form is used when that gives none.
  if (name == nullptr) name = api().entry_pathname_utf8(entry);
  e.name = name != nullptr ? name : "";
  // libarchive reports a hard link with the type of what it links to; it
  // has no content of its own and is not a file here.
  e.regular = api().entry_filetype(entry) == AE_IFREG && api().entry_hardlink(entry) == nullptr;
  // For a sparse entry this is the size of the whole file, holes included.
  e.size = api().entry_size_is_set(entry) != 0 ? api().entry_size(entry) : -1;
  return true;
}

base::Result<size_t> TarReader::Read(void* buf, size_t n) {
  if (!failed_.ok()) return failed_;
  // With no archive there is nothing to read: before the first Next, or for a reader whose open
  // never created one.
  if (archive_ == nullptr) return size_t{0};
  struct archive* a = static_cast<struct archive*>(archive_);
  // read_data returns 0 at the end of the current entry and a negative code on error. The error is
  // kept so later calls fail too.
  const la_ssize_t got = api().read_data(a, buf, n);
  if (got < 0) return failed_ = archiveError(a, "damaged archive");
  return static_cast<size_t>(got);
}

}  // namespace syslib
