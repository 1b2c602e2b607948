/* A stand-in for the sherpa-onnx C API library, built by loader_test into
 * a temporary directory. Define OMIT_<n> (n = 1..10, binding order) to
 * leave one symbol out, or NO_API for a library with none of them. The
 * functions only need to be distinguishable, not to work. */
#include <stddef.h>
#include <stdint.h>

#if !defined(NO_API)
#if !defined(OMIT_1)
const void* SherpaOnnxCreateSpeakerEmbeddingExtractor(const void* config) { return config; }
#endif
#if !defined(OMIT_2)
void SherpaOnnxDestroySpeakerEmbeddingExtractor(const void* p) { (void)p; }
#endif
#if !defined(OMIT_3)
int32_t SherpaOnnxSpeakerEmbeddingExtractorDim(const void* p) { (void)p; return 77; }
#endif
#if !defined(OMIT_4)
const void* SherpaOnnxSpeakerEmbeddingExtractorCreateStream(const void* p) { return p; }
#endif
#if !defined(OMIT_5)
void SherpaOnnxDestroyOnlineStream(const void* p) { (void)p; }
#endif
#if !defined(OMIT_6)
void SherpaOnnxOnlineStreamAcceptWaveform(const void* s, int32_t rate, const float* x, int32_t n) {
  (void)s; (void)rate; (void)x; (void)n;
}
#endif
#if !defined(OMIT_7)
void SherpaOnnxOnlineStreamInputFinished(const void* p) { (void)p; }
#endif
#if !defined(OMIT_8)
int32_t SherpaOnnxSpeakerEmbeddingExtractorIsReady(const void* e, const void* s) {
  (void)e; (void)s; return 1;
}
#endif
#if !defined(OMIT_9)
const float* SherpaOnnxSpeakerEmbeddingExtractorComputeEmbedding(const void* e, const void* s) {
  (void)e; (void)s; return NULL;
}
#endif
#if !defined(OMIT_10)
void SherpaOnnxSpeakerEmbeddingExtractorDestroyEmbedding(const float* p) { (void)p; }
#endif
#endif

int fake_sherpa_marker = 1;
