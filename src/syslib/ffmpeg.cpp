/*
 * Binds the four FFmpeg libraries into one FfmpegApi. Each table pairs an exported symbol with a
 * slot of its library's struct. bind fills one struct and refuses a library whose major version
 * differs from the headers'. load binds the libraries in a fixed order, stops at the first error,
 * and only then sets the log level and the allocation limit. Ffmpeg keeps that first outcome in a
 * function-local static.
 */
#include "syslib/ffmpeg.h"

#include <string>

#include "base/dynlib.h"

namespace syslib {

namespace {

// Every table binds the library's version function, because bind calls it right after binding; a
// table without that entry would leave the slot null.
inline constexpr base::SymbolBinding<AvUtilApi> kAvUtilTable[] = {
    {"avutil_version", &base::BindSlot<&AvUtilApi::version>},
    {"av_log_set_level", &base::BindSlot<&AvUtilApi::log_set_level>},
    {"av_max_alloc", &base::BindSlot<&AvUtilApi::max_alloc>},
    {"av_malloc", &base::BindSlot<&AvUtilApi::malloc>},
    {"av_freep", &base::BindSlot<&AvUtilApi::freep>},
    {"av_strerror", &base::BindSlot<&AvUtilApi::strerror>},
    {"av_frame_alloc", &base::BindSlot<&AvUtilApi::frame_alloc>},
    {"av_frame_free", &base::BindSlot<&AvUtilApi::frame_free>},
    {"av_frame_unref", &base::BindSlot<&AvUtilApi::frame_unref>},
    {"av_opt_set_int", &base::BindSlot<&AvUtilApi::opt_set_int>},
    {"av_get_sample_fmt_name", &base::BindSlot<&AvUtilApi::get_sample_fmt_name>},
};

// The av_packet_* functions are exported by libavcodec, so they are bound here and not in the
// libavutil table.
inline constexpr base::SymbolBinding<AvCodecApi> kAvCodecTable[] = {
    {"avcodec_version", &base::BindSlot<&AvCodecApi::version>},
    {"avcodec_find_decoder", &base::BindSlot<&AvCodecApi::find_decoder>},
    {"avcodec_alloc_context3", &base::BindSlot<&AvCodecApi::alloc_context3>},
    {"avcodec_free_context", &base::BindSlot<&AvCodecApi::free_context>},
    {"avcodec_parameters_to_context", &base::BindSlot<&AvCodecApi::parameters_to_context>},
    {"avcodec_open2", &base::BindSlot<&AvCodecApi::open2>},
    {"avcodec_send_packet", &base::BindSlot<&AvCodecApi::send_packet>},
    {"avcodec_receive_frame", &base::BindSlot<&AvCodecApi::receive_frame>},
    {"avcodec_get_name", &base::BindSlot<&AvCodecApi::get_name>},
    {"av_packet_alloc", &base::BindSlot<&AvCodecApi::packet_alloc>},
    {"av_packet_free", &base::BindSlot<&AvCodecApi::packet_free>},
    {"av_packet_unref", &base::BindSlot<&AvCodecApi::packet_unref>},
};

// avio_* comes from libavformat, next to the demuxing calls that use its contexts.
inline constexpr base::SymbolBinding<AvFormatApi> kAvFormatTable[] = {
    {"avformat_version", &base::BindSlot<&AvFormatApi::version>},
    {"avformat_alloc_context", &base::BindSlot<&AvFormatApi::alloc_context>},
    {"avformat_open_input", &base::BindSlot<&AvFormatApi::open_input>},
    {"avformat_close_input", &base::BindSlot<&AvFormatApi::close_input>},
    {"av_read_frame", &base::BindSlot<&AvFormatApi::read_frame>},
    {"av_probe_input_format3", &base::BindSlot<&AvFormatApi::probe_input_format3>},
    {"avio_alloc_context", &base::BindSlot<&AvFormatApi::avio_alloc_context>},
    {"avio_context_free", &base::BindSlot<&AvFormatApi::avio_context_free>},
};

inline constexpr base::SymbolBinding<SwResampleApi> kSwResampleTable[] = {
    {"swresample_version", &base::BindSlot<&SwResampleApi::version>},
    {"swr_alloc_set_opts2", &base::BindSlot<&SwResampleApi::alloc_set_opts2>},
    {"swr_init", &base::BindSlot<&SwResampleApi::init>},
    {"swr_free", &base::BindSlot<&SwResampleApi::free>},
    {"swr_convert", &base::BindSlot<&SwResampleApi::convert>},
    {"swr_get_out_samples", &base::BindSlot<&SwResampleApi::get_out_samples>},
};

// The structures are used directly, so the library's major version must be
// the one the headers describe.
base::Error checkMajor(const char* soname, unsigned version, unsigned want_major) {
  // The version is packed as major<<16 | minor<<8 | micro. For example, 59.37.100 is 0x3B2564,
  // which gives major 59 and minor 37.
  if (AV_VERSION_MAJOR(version) == want_major) return base::Error();
  return base::Error::New(std::string(soname) + ": version " + std::to_string(AV_VERSION_MAJOR(version)) + "." +
                          std::to_string(AV_VERSION_MINOR(version)) + ", want " + std::to_string(want_major) +
                          ".x");
}

// Binds into a temporary and copies it into out only after both the symbols and the version check
// pass, so out is left as it was on any failure.
template <typename Api, size_t N>
base::Error bind(const char* soname, const base::SymbolBinding<Api> (&table)[N], unsigned want_major, Api& out) {
  base::Result<Api> api = base::BindLibrary(soname, table);
  if (!api.ok()) return api.error();
  if (base::Error e = checkMajor(soname, api->version(), want_major); !e.ok()) return e;
  out = *api;
  return base::Error();
}

base::Result<FfmpegApi> load() {
  FfmpegApi api;
  // libavutil first: the others need it, and a missing one is named as
  // itself rather than as the dependency of another.
  if (base::Error e = bind(kAvUtilLib, kAvUtilTable, LIBAVUTIL_VERSION_MAJOR, api.util); !e.ok()) return e;
  // Each failure returns at once, so later libraries are never opened, and the partly filled local
  // api is discarded.
  if (base::Error e = bind(kSwResampleLib, kSwResampleTable, LIBSWRESAMPLE_VERSION_MAJOR, api.swr); !e.ok()) {
    return e;
  }
  if (base::Error e = bind(kAvCodecLib, kAvCodecTable, LIBAVCODEC_VERSION_MAJOR, api.codec); !e.ok()) return e;
  if (base::Error e = bind(kAvFormatLib, kAvFormatTable, LIBAVFORMAT_VERSION_MAJOR, api.format); !e.ok()) {
    return e;
  }
  // The libraries log to standard error by default; a service's log is its
  // own, and every failure comes back to the caller as a value.
  api.util.log_set_level(AV_LOG_QUIET);
  // Both settings are made only after all four binds succeed; av_max_alloc sets a process-wide
  // limit inside libavutil.
  api.util.max_alloc(kMaxAllocBytes);
  return api;
}

}  // namespace

base::Result<const FfmpegApi*> Ffmpeg() {
  // Only the first call runs load. A failure is cached as well, so a library installed later is
  // not picked up by this process.
  static const base::Result<FfmpegApi> api = load();
  if (!api.ok()) return api.error();
  // Points into the static, which stays valid for the rest of the process.
  return &*api;
}

}  // namespace syslib
