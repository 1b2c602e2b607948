/*
 * Turns a finished Diarization into its two written forms: a JSON object written through the
 * caller's JsonWriter, and RTTM text built in a string. Both name each segment's speaker by
 * looking up its index in d.speakers, so every segment's speaker must be a valid index there.
 */
#include "speaker/diarize_json.h"

#include <cmath>

namespace speaker {

void WriteDiarization(base::JsonWriter& w, const Engine& engine, const Diarization& d) {
  w.BeginObject();
  w.Key("dim");
  w.Int(engine.Dim());
  w.Key("model");
  w.String(engine.Model);
  w.Key("seconds");
  w.Float64(d.seconds);
  w.Key("segments");
  w.BeginArray();
  for (const Segment& s : d.segments) {
    w.BeginObject();
    w.Key("end");
    w.Float64(s.end);
    w.Key("speaker");
    // Segments hold an index; both forms write the speaker's label instead.
    w.String(d.speakers[s.speaker].label);
    w.Key("start");
    w.Float64(s.start);
    w.EndObject();
  }
  w.EndArray();
  w.Key("speakers");
  w.BeginArray();
  for (const SpeakerSummary& s : d.speakers) {
    w.BeginObject();
    w.Key("embedding");
    w.Float32Array(s.embedding);
    w.Key("seconds");
    w.Float64(s.seconds);
    w.Key("speaker");
    w.String(s.label);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
}

std::string DiarizationRTTM(const Diarization& d) {
  std::string out;
  for (const Segment& s : d.segments) {
    // RTTM puts the duration, not the end, after the onset: a segment from 0.2 to 3.4 gives 0.2
    // 3.2.
    out += "SPEAKER audio 1 ";
    base::AppendFloat64(out, s.start);
    out += ' ';
    // Both ends are whole hundredths; so is the length, once rounded.
    base::AppendFloat64(out, std::round((s.end - s.start) * 100) / 100);
    out += " <NA> <NA> ";
    out += d.speakers[s.speaker].label;
    out += " <NA> <NA>\n";
  }
  return out;
}

}  // namespace speaker
