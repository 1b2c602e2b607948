// FFmpeg's decoding libraries (libavformat, libavcodec, libavutil,
// libswresample), opened at run time by their sonames and bound through
// symbol tables, so that only a request or a command that converts a
// recording pays for loading them and the codec libraries behind them.
//
// Ffmpeg() opens the four libraries, binds the entry points below,
// silences the libraries' own logging and bounds their single allocations
// to kMaxAllocBytes (av_max_alloc), once per process; every call returns
// the outcome of the first. The entry points keep FFmpeg's own signatures and
// types (the headers of FFmpeg 5.1, whose sonames are named here), so the
// library documentation applies to them as written. The structures the
// headers define (AVFormatContext, AVFrame, ...) are read and written
// directly: their layout is fixed for a major soname version.
//
// Thread safety: Ffmpeg() may be called from any thread; the bound functions
// are as thread-safe as FFmpeg's (one set of contexts per thread).
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include "base/error.h"

namespace syslib {

// The sonames that are opened (Debian 12 ships FFmpeg 5.1 under these).
inline constexpr const char* kAvUtilLib = "libavutil.so.57";
inline constexpr const char* kAvCodecLib = "libavcodec.so.59";
inline constexpr const char* kAvFormatLib = "libavformat.so.59";
inline constexpr const char* kSwResampleLib = "libswresample.so.4";

// No single allocation of the libraries may exceed this (av_max_alloc; the
// libraries' own default is 2 GiB): what a recording's header makes the
// demuxer allocate, an index or a table, fails past it instead.
inline constexpr size_t kMaxAllocBytes = size_t{32} << 20;

struct AvUtilApi {
  unsigned (*version)() = nullptr;
  void (*log_set_level)(int level) = nullptr;
  void (*max_alloc)(size_t max) = nullptr;
  void* (*malloc)(size_t size) = nullptr;
  void (*freep)(void* ptr) = nullptr;
  int (*strerror)(int errnum, char* errbuf, size_t errbuf_size) = nullptr;
  AVFrame* (*frame_alloc)() = nullptr;
  void (*frame_free)(AVFrame** frame) = nullptr;
  void (*frame_unref)(AVFrame* frame) = nullptr;
  int (*opt_set_int)(void* obj, const char* name, int64_t val, int search_flags) = nullptr;
  const char* (*get_sample_fmt_name)(enum AVSampleFormat sample_fmt) = nullptr;
};

struct AvCodecApi {
  unsigned (*version)() = nullptr;
  const AVCodec* (*find_decoder)(enum AVCodecID id) = nullptr;
  AVCodecContext* (*alloc_context3)(const AVCodec* codec) = nullptr;
  void (*free_context)(AVCodecContext** avctx) = nullptr;
  int (*parameters_to_context)(AVCodecContext* codec, const AVCodecParameters* par) = nullptr;
  int (*open2)(AVCodecContext* avctx, const AVCodec* codec, AVDictionary** options) = nullptr;
  int (*send_packet)(AVCodecContext* avctx, const AVPacket* avpkt) = nullptr;
  int (*receive_frame)(AVCodecContext* avctx, AVFrame* frame) = nullptr;
  const char* (*get_name)(enum AVCodecID id) = nullptr;
  AVPacket* (*packet_alloc)() = nullptr;
  void (*packet_free)(AVPacket** pkt) = nullptr;
  void (*packet_unref)(AVPacket* pkt) = nullptr;
};

struct AvFormatApi {
  unsigned (*version)() = nullptr;
  AVFormatContext* (*alloc_context)() = nullptr;
  int (*open_input)(AVFormatContext** ps, const char* url, const AVInputFormat* fmt,
                    AVDictionary** options) = nullptr;
  void (*close_input)(AVFormatContext** s) = nullptr;
  int (*read_frame)(AVFormatContext* s, AVPacket* pkt) = nullptr;
  const AVInputFormat* (*probe_input_format3)(const AVProbeData* pd, int is_opened, int* score_ret) = nullptr;
  AVIOContext* (*avio_alloc_context)(unsigned char* buffer, int buffer_size, int write_flag, void* opaque,
                                     int (*read_packet)(void* opaque, uint8_t* buf, int buf_size),
                                     int (*write_packet)(void* opaque, uint8_t* buf, int buf_size),
                                     int64_t (*seek)(void* opaque, int64_t offset, int whence)) = nullptr;
  void (*avio_context_free)(AVIOContext** s) = nullptr;
};

struct SwResampleApi {
  unsigned (*version)() = nullptr;
  int (*alloc_set_opts2)(SwrContext** ps, const AVChannelLayout* out_ch_layout, enum AVSampleFormat out_sample_fmt,
                         int out_sample_rate, const AVChannelLayout* in_ch_layout,
                         enum AVSampleFormat in_sample_fmt, int in_sample_rate, int log_offset,
                         void* log_ctx) = nullptr;
  int (*init)(SwrContext* s) = nullptr;
  void (*free)(SwrContext** s) = nullptr;
  int (*convert)(SwrContext* s, uint8_t** out, int out_count, const uint8_t** in, int in_count) = nullptr;
  int (*get_out_samples)(SwrContext* s, int in_samples) = nullptr;
};

struct FfmpegApi {
  AvUtilApi util;
  AvCodecApi codec;
  AvFormatApi format;
  SwResampleApi swr;
};

// The bound libraries, or the error "<soname>: <loader's text>" (also for a
// missing symbol, "<soname>: <symbol>: <text>") of the first that failed.
// A library of another major version than the headers' is refused:
// "<soname>: version <v>, want <major>.x".
base::Result<const FfmpegApi*> Ffmpeg();

}  // namespace syslib
