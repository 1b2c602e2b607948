/* The speed floor for `tindrel embed`: the ten sherpa-onnx calls made
 * directly from C on one clip, with nothing else around them. Whatever
 * tindrel takes beyond this program's time is its own overhead.
 *
 *   floor <runtime-dir> <model.onnx> <clip.wav> [threads]
 *
 * The clip must be 16-bit mono 16 kHz PCM with the canonical 44-byte
 * header, which is skipped unread. Prints "dim <n> first <value>" on
 * standard error and nothing else; exits 1 on any failure. */
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

typedef struct {
  const char* model;
  int32_t num_threads;
  int32_t debug;
  const char* provider;
} Config;

static void* open_lib(const char* dir, const char* name, int flags) {
  char path[4096];
  snprintf(path, sizeof path, "%s/%s", dir, name);
  void* h = dlopen(path, flags);
  if (!h) {
    fprintf(stderr, "floor: %s\n", dlerror());
    exit(1);
  }
  return h;
}

static void* sym(void* lib, const char* name) {
  void* p = dlsym(lib, name);
  if (!p) {
    fprintf(stderr, "floor: %s\n", dlerror());
    exit(1);
  }
  return p;
}

int main(int argc, char** argv) {
  if (argc < 4 || argc > 5) {
    fprintf(stderr, "usage: floor <runtime-dir> <model.onnx> <clip.wav> [threads]\n");
    return 1;
  }
  open_lib(argv[1], "libonnxruntime.so", RTLD_NOW | RTLD_GLOBAL);
  void* lib = open_lib(argv[1], "libsherpa-onnx-c-api.so", RTLD_NOW);

  const void* (*create)(const Config*) = sym(lib, "SherpaOnnxCreateSpeakerEmbeddingExtractor");
  void (*destroy)(const void*) = sym(lib, "SherpaOnnxDestroySpeakerEmbeddingExtractor");
  int32_t (*dim)(const void*) = sym(lib, "SherpaOnnxSpeakerEmbeddingExtractorDim");
  const void* (*create_stream)(const void*) = sym(lib, "SherpaOnnxSpeakerEmbeddingExtractorCreateStream");
  void (*destroy_stream)(const void*) = sym(lib, "SherpaOnnxDestroyOnlineStream");
  void (*accept)(const void*, int32_t, const float*, int32_t) = sym(lib, "SherpaOnnxOnlineStreamAcceptWaveform");
  void (*finished)(const void*) = sym(lib, "SherpaOnnxOnlineStreamInputFinished");
  int32_t (*is_ready)(const void*, const void*) = sym(lib, "SherpaOnnxSpeakerEmbeddingExtractorIsReady");
  const float* (*compute)(const void*, const void*) = sym(lib, "SherpaOnnxSpeakerEmbeddingExtractorComputeEmbedding");
  void (*destroy_embedding)(const float*) = sym(lib, "SherpaOnnxSpeakerEmbeddingExtractorDestroyEmbedding");

  FILE* f = fopen(argv[3], "rb");
  if (!f) {
    perror("floor: clip");
    return 1;
  }
  fseek(f, 0, SEEK_END);
  long size = ftell(f);
  if (size < 46) {
    fprintf(stderr, "floor: clip too small\n");
    return 1;
  }
  size_t n = (size_t)(size - 44) / 2;
  int16_t* pcm = malloc(n * sizeof *pcm);
  float* samples = malloc(n * sizeof *samples);
  fseek(f, 44, SEEK_SET);
  if (!pcm || !samples || fread(pcm, 2, n, f) != n) {
    fprintf(stderr, "floor: cannot read clip\n");
    return 1;
  }
  fclose(f);
  for (size_t i = 0; i < n; i++) samples[i] = pcm[i] / 32768.0f;

  Config config = {argv[2], argc == 5 ? atoi(argv[4]) : 1, 0, "cpu"};
  if (config.num_threads < 1) config.num_threads = 1;
  const void* ex = create(&config);
  if (!ex) {
    fprintf(stderr, "floor: could not load model %s\n", argv[2]);
    return 1;
  }
  int32_t d = dim(ex);
  const void* stream = create_stream(ex);
  if (!stream) {
    fprintf(stderr, "floor: create stream failed\n");
    return 1;
  }
  accept(stream, 16000, samples, (int32_t)n);
  finished(stream);
  if (!is_ready(ex, stream)) {
    fprintf(stderr, "floor: clip too short\n");
    return 1;
  }
  const float* v = compute(ex, stream);
  if (!v) {
    fprintf(stderr, "floor: compute embedding returned null\n");
    return 1;
  }
  fprintf(stderr, "dim %d first %.9g\n", d, v[0]);
  destroy_embedding(v);
  destroy_stream(stream);
  destroy(ex);
  free(samples);
  free(pcm);
  return 0;
}
