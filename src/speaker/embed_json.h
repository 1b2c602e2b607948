// The JSON object that reports an embedding, the same for the embed
// command and the /v1/embed route, so that both give the same bytes:
//
//   {"dim":192,"embedding":[...],"model":"speaker-eres2net","seconds":3.2}
//   {"dim":192,"model":"speaker-eres2net","seconds":60,"windows":[
//     {"start":0,"end":3,"rms":0.0964,"embedding":[...]}, ...]}
//
// Members in key order; each window keeps its field order.
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "base/json_write.h"
#include "speaker/engine.h"

namespace speaker {

// Writes the object for one vector for the whole clip.
void WriteEmbedding(base::JsonWriter& w, const Engine& engine, double seconds,
                    std::span<const float> embedding);

// Writes the object for a windowed embedding.
void WriteWindows(base::JsonWriter& w, const Engine& engine, double seconds,
                  const std::vector<Window>& windows);

}  // namespace speaker
