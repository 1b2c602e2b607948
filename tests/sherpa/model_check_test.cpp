/*
 * Tests the ONNX model checks (CheckModelBytes, CheckModelFile, CheckVadModelBytes,
 * CheckVadModelFile) by building model bytes with a small protobuf encoder and comparing the error
 * text each check returns. varint, tag and bytesField encode fields, and the helpers above them
 * build ModelProto, GraphProto, ValueInfoProto, FunctionProto and TensorProto pieces. expectCases
 * runs each case in memory and then from a temporary file, both through CheckModelFile's own
 * window and through detail::CheckModelFileWithWindow with windows of 1, 7 and 64 bytes, so every
 * reader must give the same answer. A failing case is described only by its reason, the part after
 * the "could not load model" prefix; badAt builds the reason for bad protobuf at a byte offset.
 * Other tests use the installed real models, a sparse file, a FIFO and random noise.
 */
#include "sherpa/model_check.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/run.h"

namespace sherpa {
namespace {

using testing_support::TempDir;

// A protobuf encoder just big enough to build ONNX models with chosen
// metadata: real models come from Python, which the tests should not need.
std::string varint(uint64_t v) {
  // Base-128 encoding, low bits first: each byte carries 7 bits and all bytes but the last set the
  // high bit. For example, 300 gives 0xAC (0x2C with the high bit set) and then 0x02 (300 >> 7).
  std::string out;
  while (v >= 0x80) {
    out += static_cast<char>((v & 0x7f) | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
  return out;
}

// The key is the field number shifted left by 3, ORed with the wire type. Field 14 with wire type
// 2 gives 114, which fits in one byte; field 25 with wire type 2 gives 202, which takes two bytes.
// That is why ModelProto.functions headers count as 3 bytes in the offsets below.
std::string tag(uint32_t field, uint32_t wire_type) { return varint(uint64_t{field} << 3 | wire_type); }

// A length-delimited field (wire type 2): tag, payload size as a varint, then the payload. With a
// field number under 16 and a payload under 128 bytes the header is exactly two bytes, and the
// offset arithmetic in the tests depends on that.
std::string bytesField(uint32_t field, const std::string& payload) {
  return tag(field, 2) + varint(payload.size()) + payload;
}

std::string entry(const std::string& key, const std::string& value) {
  // A ModelProto.metadata_props entry is field 14, holding a key in field 1 and a value in field
  // 2.
  return bytesField(14, bytesField(1, key) + bytesField(2, value));
}

using Meta = std::vector<std::pair<std::string, std::string>>;

// Passes every metadata check, and its output_dim of 192 matches goodGraph's fixed last dimension.
// The cases derive from it through with and without, so a change here shifts many expected
// reasons.
const Meta kGoodMeta = {
    {"framework", "3d-speaker"}, {"output_dim", "192"},  {"sample_rate", "16000"},
    {"normalize_samples", "1"},  {"language", "English"}, {"feature_normalize_type", "global-mean"},
};

// Pieces of a graph's outputs: ValueInfoProto, TypeProto, TypeProto.Tensor,
// TensorShapeProto and its Dimension.
std::string dimValue(int64_t v) { return bytesField(1, tag(1, 0) + varint(static_cast<uint64_t>(v))); }
// A Dimension with dim_param (field 2), a symbolic size, instead of dim_value (field 1, a varint).
// The shape checks accept a symbolic dimension in place of a number.
std::string dimParam(const std::string& name) { return bytesField(1, bytesField(2, name)); }
// TypeProto.Tensor.elem_type, field 1 as a varint. The checks' messages treat 1 as float ("want 1,
// float").
std::string elemType(uint64_t t) { return tag(1, 0) + varint(t); }
std::string shape(const std::string& dims) { return bytesField(2, dims); }
std::string tensorType(const std::string& tensor) { return bytesField(1, tensor); }
// A ValueInfoProto named "e" (three bytes encoded), with its type in field 2, added to
// GraphProto.output (field 12).
std::string output(const std::string& type) { return bytesField(12, bytesField(1, "e") + bytesField(2, type)); }
std::string floatOutput(const std::string& dims) { return output(tensorType(elemType(1) + shape(dims))); }

// A graph with a name and an output shaped like the real model's.
std::string goodGraph() { return bytesField(2, "g") + floatOutput(dimParam("N") + dimValue(192)); }

// GraphProto.input: every graph below gets one, after what the case gives.
const std::string kInput = bytesField(11, bytesField(1, "x"));

// ModelProto.ir_version (field 1) set to 8. It takes two bytes, tag and value, which graph_at
// counts on.
const std::string kIr = tag(1, 0) + varint(8);

std::string withGraph(const std::string& graph, const Meta& meta) {
  // kInput is appended after the graph's own fields, so every graph built here has an input unless
  // a case writes its graph field by hand. The metadata entries follow the graph in the order
  // given.
  std::string out = kIr + bytesField(7, graph + kInput);
  for (const auto& [k, v] : meta) out += entry(k, v);
  return out;
}

// ir_version, a good graph, the metadata entries.
std::string header() { return kIr + bytesField(7, goodGraph() + kInput); }

// Byte for byte, header() followed by the metadata entries, so model(...).substr(header().size())
// leaves just the encoded entries.
std::string model(const Meta& meta) { return withGraph(goodGraph(), meta); }

// Drops every entry with this key and keeps the order of the rest.
Meta without(const std::string& key) {
  Meta m;
  for (const auto& kv : kGoodMeta)
    if (kv.first != key) m.push_back(kv);
  return m;
}

// Replaces the value of each entry with this key in place. A key that is not in kGoodMeta is not
// added.
Meta with(const std::string& key, const std::string& value) {
  Meta m = kGoodMeta;
  for (auto& kv : m)
    if (kv.first == key) kv.second = value;
  return m;
}

base::Error check(std::string_view bytes) {
  // The bytes are passed as an unsigned span. "m.onnx" is only the name shown in the error text;
  // nothing is read from disk.
  return CheckModelBytes({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}, "m.onnx");
}

// Returns "" for success so the result compares directly with Case::reason. Text without the
// expected prefix is returned whole, marked as unexpected, so a wrong prefix shows up as a
// mismatch instead of being cut off.
std::string reasonOf(const base::Error& e) {
  const std::string prefix = "sherpa: could not load model m.onnx: ";
  if (e.ok()) return "";
  if (e.text().rfind(prefix, 0) != 0) return "unexpected text: " + e.text();
  return e.text().substr(prefix.size());
}

// The offset is where the offending field's tag starts, as the cases below compute it, not where
// the bad byte itself sits.
std::string badAt(size_t offset) { return "not an ONNX model (bad protobuf at byte " + std::to_string(offset) + ")"; }

std::string readAll(const std::string& path) {
  // A file that cannot be opened yields an empty string and no error; the tests that use readAll
  // then assert on its size or content.
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

struct Case {
  const char* name;
  std::string bytes;
  // The check's reason without the prefix, compared exactly.
  std::string reason;  // "" when the model passes
};

// Each case also runs through a file, read with the real window and with
// windows so small that every field straddles an edge, so all ways of
// reading agree.
void expectCases(const std::vector<Case>& cases) {
  // One directory for all cases. Each case overwrites m.onnx before it is read.
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(reasonOf(check(c.bytes)), c.reason);
    std::string path = dir.Write("m.onnx", c.bytes);
    // Window 0 selects CheckModelFile with its own window. Windows of 1 and 7 bytes make nearly
    // every varint and field header cross a read boundary; 64 bytes is a middle case.
    for (size_t window : {size_t{0}, size_t{1}, size_t{7}, size_t{64}}) {
      SCOPED_TRACE("window " + std::to_string(window));
      base::Error from_file =
          window == 0 ? CheckModelFile(path) : detail::CheckModelFileWithWindow(path, window);
      if (c.reason.empty()) {
        EXPECT_TRUE(from_file.ok()) << from_file.text();
      } else {
        // Read from a file, the message names the real path instead of "m.onnx", so the full text
        // is rebuilt here rather than passed through reasonOf.
        EXPECT_EQ(from_file.text(), "sherpa: could not load model " + path + ": " + c.reason);
      }
    }
  }
}

TEST(CheckModel, Metadata) {
  // Names repeat in the generated cases, but SCOPED_TRACE still identifies the key.
  // feature_normalize_type is optional: both absent and empty pass. Strings in the reasons are
  // escaped (quote, backslash, newline, \xff) and cut to their first 64 bytes plus "..." without
  // splitting a UTF-8 character. output_dim must fit in int32. sample_rate must be the integer
  // 16000, and leading zeros are accepted.
  std::vector<Case> cases = {
      {"complete", model(kGoodMeta), ""},
      {"wespeaker", model(with("framework", "wespeaker")), ""},
      {"normalize type absent", model(without("feature_normalize_type")), ""},
      {"normalize type empty", model(with("feature_normalize_type", "")), ""},
      {"normalize type foo", model(with("feature_normalize_type", "foo")),
       "unsupported feature_normalize_type \"foo\" (want global-mean)"},
      {"no metadata", model({}), "model metadata lacks \"framework\""},
      {"framework empty", model(with("framework", "")), "model metadata lacks \"framework\""},
      {"framework unknown", model(with("framework", "xyz")),
       "unsupported framework \"xyz\" (want wespeaker or 3d-speaker)"},
      // The library knows NeMo models, but they need other metadata and
      // another feature pipeline.
      {"framework nemo", model(with("framework", "nemo")),
       "unsupported framework \"nemo\" (want wespeaker or 3d-speaker)"},
      {"framework quoted", model(with("framework", "a\"b\\\n\xff")),
       "unsupported framework \"a\\\"b\\\\\\n\\xff\" (want wespeaker or 3d-speaker)"},
      {"framework long", model(with("framework", std::string(100, 'z'))),
       "unsupported framework \"" + std::string(64, 'z') + "\"... (want wespeaker or 3d-speaker)"},
      // The cut does not split the two-byte "é" that straddles byte 64.
      {"framework long, cut before a character", model(with("framework", std::string(63, 'z') + "\xc3\xa9zz")),
       "unsupported framework \"" + std::string(63, 'z') + "\"... (want wespeaker or 3d-speaker)"},
      {"last framework wins", model([] {
         Meta m = kGoodMeta;
         // The bad framework comes before the good one, so the good one wins, because the last
         // entry with a key counts.
         m.insert(m.begin(), {"framework", "xyz"});
         return m;
       }()),
       ""},
      {"last framework wins, bad", model([] {
         Meta m = kGoodMeta;
         // Appended after the good one, so this time "xyz" is the value that counts.
         m.push_back({"framework", "xyz"});
         return m;
       }()),
       "unsupported framework \"xyz\" (want wespeaker or 3d-speaker)"},
      {"output_dim 0", model(with("output_dim", "0")), "bad output_dim \"0\" (want a positive integer)"},
      {"output_dim negative", model(with("output_dim", "-5")), "bad output_dim \"-5\" (want a positive integer)"},
      {"output_dim trailing", model(with("output_dim", "192x")), "bad output_dim \"192x\" (want a positive integer)"},
      {"output_dim over int32", model(with("output_dim", "2147483648")),
       "bad output_dim \"2147483648\" (want a positive integer)"},
      {"output_dim int32 max", withGraph(floatOutput(dimParam("N") + dimParam("D")), with("output_dim", "2147483647")),
       ""},
      {"sample_rate 16000", model(with("sample_rate", "16000")), ""},
      {"sample_rate 8000", model(with("sample_rate", "8000")), "bad sample_rate \"8000\" (want 16000, the rate the program gives the model)"},
      {"sample_rate 44100", model(with("sample_rate", "44100")), "bad sample_rate \"44100\" (want 16000, the rate the program gives the model)"},
      {"sample_rate 7999", model(with("sample_rate", "7999")), "bad sample_rate \"7999\" (want 16000, the rate the program gives the model)"},
      {"sample_rate 016000", model(with("sample_rate", "016000")), ""},
      {"sample_rate 16000.0", model(with("sample_rate", "16000.0")), "bad sample_rate \"16000.0\" (want 16000, the rate the program gives the model)"},
      {"sample_rate text", model(with("sample_rate", "16k")), "bad sample_rate \"16k\" (want 16000, the rate the program gives the model)"},
      {"normalize_samples 0", model(with("normalize_samples", "0")), ""},
      {"normalize_samples negative", model(with("normalize_samples", "-1")),
       "bad normalize_samples \"-1\" (want a non-negative integer)"},
      {"language empty", model(with("language", "")), "model metadata lacks \"language\""},
      // A value bigger than the file reader's window.
      {"language huge", model(with("language", std::string(70000, 'e'))), ""},
  };
  // Every required key fails the same way whether it is missing or has an empty value.
  // feature_normalize_type is left out of this loop because it is optional.
  for (const char* key : {"framework", "output_dim", "sample_rate", "normalize_samples", "language"}) {
    cases.push_back({key, model(without(key)), std::string("model metadata lacks \"") + key + "\""});
    cases.push_back({key, model(with(key, "")), std::string("model metadata lacks \"") + key + "\""});
  }
  expectCases(cases);
}

TEST(CheckModel, Protobuf) {
  // Just the encoded metadata entries, so cases can put them before the graph, after it, or
  // between malformed fields.
  const std::string good_meta = model(kGoodMeta).substr(header().size());
  const std::string ir = kIr;
  const std::string graph = bytesField(7, goodGraph() + kInput);
  // Malformed fields are placed right after prefix, so badAt(prefix.size()) is the offset of their
  // tag. Cases that append good_meta after the fault show that the check stops at the fault and
  // does not go on to judge the metadata.
  const std::string prefix = ir + graph;
  // A field number of 0, group wire types 3 and 4, wire types 6 and 7, varints longer than 10
  // bytes or wider than 64 bits, tags over 32 bits, and lengths past the end or of 2^31 bytes or
  // more are all rejected. "entry field past the entry" reports prefix + 2, the start of the
  // entry's payload just after the two-byte field-14 header.
  expectCases({
      {"fields in any order, unknown ones skipped",
       good_meta + tag(99, 1) + std::string(8, '\x01') + tag(98, 5) + "abcd" + tag(97, 0) + varint(UINT64_MAX) +
           bytesField(1000, "xyz") + graph,
       ""},
      {"no graph", ir + good_meta, "not an ONNX model (no graph)"},
      // Protobuf keeps a known number with another wire type as an unknown
      // field, so neither is what it seems.
      {"graph as varint", ir + tag(7, 0) + varint(1) + good_meta, "not an ONNX model (no graph)"},
      {"metadata as varint", prefix + tag(14, 0) + varint(1), "model metadata lacks \"framework\""},
      {"unknown field inside an entry", prefix + bytesField(14, tag(3, 0) + varint(5) + bytesField(1, "framework") +
                                                                    tag(4, 5) + "abcd" + bytesField(2, "xyz")),
       "unsupported framework \"xyz\" (want wespeaker or 3d-speaker)"},
      {"last key in an entry wins", prefix + bytesField(14, bytesField(1, "language") + bytesField(2, "xyz") +
                                                               bytesField(1, "framework")),
       "unsupported framework \"xyz\" (want wespeaker or 3d-speaker)"},
      {"entry without key", prefix + bytesField(14, bytesField(2, "3d-speaker")), "model metadata lacks \"framework\""},
      {"field number 0", prefix + tag(0, 0) + varint(1) + good_meta, badAt(prefix.size())},
      {"start group", prefix + tag(5, 3) + tag(5, 4) + good_meta, badAt(prefix.size())},
      {"end group", prefix + tag(5, 4) + good_meta, badAt(prefix.size())},
      {"wire type 6", prefix + tag(5, 6) + good_meta, badAt(prefix.size())},
      {"wire type 7", prefix + tag(5, 7) + good_meta, badAt(prefix.size())},
      {"varint of 11 bytes", prefix + tag(5, 0) + std::string(10, '\xff') + '\x01' + good_meta, badAt(prefix.size())},
      {"varint overflowing 64 bits", prefix + tag(5, 0) + std::string(9, '\xff') + '\x02' + good_meta,
       badAt(prefix.size())},
      {"tag over 32 bits", prefix + varint(uint64_t{1} << 35) + varint(1) + good_meta, badAt(prefix.size())},
      {"unterminated varint at the end", prefix + good_meta + tag(5, 0) + '\x80', badAt(prefix.size() + good_meta.size())},
      {"fixed64 past the end", prefix + good_meta + tag(5, 1) + "1234567", badAt(prefix.size() + good_meta.size())},
      {"fixed32 past the end", prefix + good_meta + tag(5, 5) + "123", badAt(prefix.size() + good_meta.size())},
      {"length past the end", ir + tag(7, 2) + varint(3) + "ab", badAt(ir.size())},
      {"length over 2 GiB", prefix + good_meta + tag(5, 2) + varint(uint64_t{1} << 31),
       badAt(prefix.size() + good_meta.size())},
      {"entry field past the entry", prefix + bytesField(14, tag(1, 2) + varint(5) + "ab") + "cde" + good_meta,
       badAt(prefix.size() + 2)},
      {"bad wire type in an entry", prefix + bytesField(14, tag(1, 3)) + good_meta, badAt(prefix.size() + 2)},
  });
}

// The first graph output must be a float tensor of rank 2. Its batch dimension may be symbolic or
// positive, and its last dimension, when fixed, must equal output_dim. A missing shape or a
// symbolic last dimension passes. Metadata is judged first, and only the first output is parsed.
TEST(CheckModel, GraphOutputs) {
  const std::string wrong_dim = "graph output has dimension 256, metadata output_dim 192";
  auto graph = [](const std::string& g) { return withGraph(g, kGoodMeta); };
  auto outputOf = [](const std::string& dims) { return floatOutput(dims); };
  const std::string n = dimParam("N");

  // Offsets for malformed cases: the graph's payload starts after the two
  // bytes of ir_version and its own two-byte header; an output's after its
  // two-byte header and the three-byte name "e".
  const size_t graph_at = kIr.size() + 2;
  // With kIr at 2 bytes, graph_at is 4, output_body_at is 4 + 2 + 3 = 9 (past the output header
  // and the name "e"), and dims_at is 9 + 8 = 17.
  const size_t output_body_at = graph_at + 2 + 3;
  // ValueInfoProto.type, TypeProto.tensor_type, elem_type, shape: nested
  // headers of two bytes each plus the two-byte elem_type.
  const size_t dims_at = output_body_at + 2 + 2 + 2 + 2;

  // A Dimension's own header is two bytes, so "bad varint in a dimension" reports dims_at + 2, the
  // tag of its dim_value field. The oneof and merge cases copy protobuf's parsing rules: a later
  // tensor_type replaces a sequence_type, and the other way round.
  expectCases({
      {"fixed dimension matching", graph(outputOf(n + dimValue(192))), ""},
      {"rank 1", graph(outputOf(dimValue(192))), "graph output has rank 1 (want [N, 192])"},
      {"rank 3", graph(outputOf(n + dimValue(1) + dimValue(192))), "graph output has rank 3 (want [N, 192])"},
      {"fixed batch", graph(outputOf(dimValue(1) + dimValue(192))), ""},
      {"empty batch", graph(outputOf(dimValue(0) + dimValue(192))),
       "graph output has batch dimension 0 (want [N, 192])"},
      {"fixed dimension not matching", graph(outputOf(n + dimValue(256))), wrong_dim},
      {"fixed dimension smaller", graph(outputOf(n + dimValue(128))),
       "graph output has dimension 128, metadata output_dim 192"},
      {"fixed dimension 0", graph(outputOf(n + dimValue(0))), "graph output has dimension 0, metadata output_dim 192"},
      {"fixed dimension negative", graph(outputOf(n + dimValue(-1))),
       "graph output has dimension -1, metadata output_dim 192"},
      {"only the last dimension counts", graph(outputOf(dimValue(256) + dimValue(192))), ""},
      {"symbolic dimension", graph(outputOf(n + dimParam("D"))), ""},
      {"dimension with neither", graph(outputOf(n + bytesField(1, bytesField(3, "denotation")))), ""},
      {"no shape", graph(output(tensorType(elemType(1)))), ""},
      {"no element type", graph(output(tensorType(shape(n + dimValue(192))))), "graph output has no element type (want 1, float)"},
      {"no element type, wrong dimension", graph(output(tensorType(shape(n + dimValue(256))))), "graph output has no element type (want 1, float)"},
      {"element type undefined", graph(output(tensorType(elemType(0) + shape(n + dimValue(192))))),
       "graph output has element type 0 (want 1, float)"},
      {"element type double", graph(output(tensorType(elemType(11) + shape(n + dimValue(192))))),
       "graph output has element type 11 (want 1, float)"},
      {"element type bool", graph(output(tensorType(elemType(9)))), "graph output has element type 9 (want 1, float)"},
      {"element type string", graph(output(tensorType(elemType(8)))), "graph output has element type 8 (want 1, float)"},
      {"no type", graph(bytesField(12, bytesField(1, "e"))), "graph output has no element type (want 1, float)"},
      {"empty type", graph(output("")), "graph output has no element type (want 1, float)"},
      {"a type this check does not know", graph(output(bytesField(99, elemType(1)))), "graph output has no element type (want 1, float)"},
      {"scalar", graph(outputOf("")), "graph output has rank 0 (want [N, 192])"},
      {"scalar, output_dim 1", withGraph(outputOf(""), with("output_dim", "1")),
       "graph output has rank 0 (want [N, 1])"},
      {"no outputs", graph(bytesField(2, "g")), "graph has no outputs"},
      {"empty graph", graph(""), "graph has no outputs"},
      {"output as varint", graph(tag(12, 0) + varint(1)), "graph has no outputs"},
      // Metadata errors come first: the output is judged against it.
      {"no outputs, bad metadata", withGraph("", with("output_dim", "x")),
       "bad output_dim \"x\" (want a positive integer)"},
      {"int64 output", graph(output(tensorType(elemType(7) + shape(n + dimValue(192))))),
       "graph output has element type 7 (want 1, float)"},
      {"float16 output", graph(output(tensorType(elemType(10)))), "graph output has element type 10 (want 1, float)"},
      {"sequence output", graph(output(bytesField(4, tensorType(elemType(1))))), "graph output is not a tensor"},
      {"sparse tensor output", graph(output(bytesField(8, elemType(1)))), "graph output is not a tensor"},
      // As protobuf parses them: another member of a oneof replaces the
      // tensor type, repeated messages merge, repeated dimensions add up.
      {"sequence replaced by a tensor", graph(output(bytesField(4, "") + tensorType(elemType(1)))), ""},
      {"tensor replaced by a sequence", graph(output(tensorType(elemType(1)) + bytesField(4, ""))),
       "graph output is not a tensor"},
      {"tensor replaced and given again", graph(output(tensorType(elemType(7)) + bytesField(4, "") +
                                                       tensorType(shape(n + dimValue(192))))),
       "graph output has no element type (want 1, float)"},
      {"last element type wins", graph(output(tensorType(elemType(7)) + tensorType(elemType(1)))), ""},
      {"shapes merge", graph(output(tensorType(elemType(1) + shape(n) + shape(dimValue(256))))), wrong_dim},
      {"types merge", graph(bytesField(12, bytesField(2, tensorType(elemType(1))) +
                                               bytesField(2, tensorType(shape(n + dimValue(256)))))),
       wrong_dim},
      {"dim_param after dim_value wins", graph(outputOf(n + bytesField(1, tag(1, 0) + varint(256) +
                                                                             bytesField(2, "D")))),
       ""},
      {"dim_value after dim_param wins", graph(outputOf(n + bytesField(1, bytesField(2, "D") + tag(1, 0) +
                                                                             varint(256)))),
       wrong_dim},
      {"dim_value as bytes is unknown", graph(outputOf(n + bytesField(1, bytesField(1, "ab")))), ""},
      // The library uses the first output; the others, nodes and weights are
      // not even parsed.
      {"second output ignored", graph(outputOf(n + dimValue(192)) + outputOf(n + dimValue(256))), ""},
      {"second output not parsed", graph(outputOf(n + dimValue(192)) + bytesField(12, "\xff\xff")), ""},
      {"nodes and weights not parsed",
       graph(bytesField(1, "\xff\xff") + bytesField(5, std::string(100, '\xff')) + outputOf(n + dimValue(192))),
       ""},
      {"second output before a wrong first", graph(outputOf(n + dimValue(256)) + outputOf(n + dimValue(192))),
       wrong_dim},
      // Two graph fields make one graph, the outputs in order.
      {"output in a second graph field", kIr + bytesField(7, kInput) + bytesField(7, outputOf(n + dimValue(256))) +
                                             model(kGoodMeta).substr(header().size()),
       wrong_dim},
      {"first graph field's output first", kIr + bytesField(7, outputOf(n + dimValue(192)) + kInput) +
                                               bytesField(7, outputOf(n + dimValue(256))) +
                                               model(kGoodMeta).substr(header().size()),
       ""},
      {"bad wire type in the output", graph(bytesField(12, bytesField(1, "e") + tag(2, 3))), badAt(output_body_at)},
      {"type past the output", graph(bytesField(12, bytesField(1, "e") + tag(2, 2) + varint(9) + "ab")),
       badAt(output_body_at)},
      {"bad varint in a dimension", graph(outputOf(bytesField(1, tag(1, 0) + '\x80'))), badAt(dims_at + 2)},
      {"bad field in the graph after the output",
       graph(outputOf(n + dimValue(192)) + tag(1, 2) + varint(50) + "ab"),
       badAt(graph_at + outputOf(n + dimValue(192)).size())},
      {"bad field in the graph before the output", graph(tag(5, 6) + outputOf(n + dimValue(192))), badAt(graph_at)},
  });
}

TEST(CheckModel, GraphInputs) {
  // The check needs at least one GraphProto.input message (field 11), and a varint under that
  // number does not count. Graph fields merge, so an input in a second graph field is enough. When
  // both inputs and outputs are missing, only the missing outputs are reported.
  expectCases({
      {"no input", kIr + bytesField(7, goodGraph()) + model(kGoodMeta).substr(header().size()),
       "graph has no inputs"},
      {"input as varint", kIr + bytesField(7, goodGraph() + tag(11, 0) + varint(1)) +
                              model(kGoodMeta).substr(header().size()),
       "graph has no inputs"},
      {"input in a second graph field", kIr + bytesField(7, goodGraph()) + bytesField(7, kInput) +
                                            model(kGoodMeta).substr(header().size()),
       ""},
      // Outputs are judged first.
      {"neither", withGraph("", kGoodMeta).substr(0, kIr.size()) + bytesField(7, "") +
                      model(kGoodMeta).substr(header().size()),
       "graph has no outputs"},
  });
}

// ModelProto.functions: FunctionProto {name, node, domain, overload} whose
// nodes (NodeProto {op_type, domain, attribute, overload}) call others.
std::string node(const std::string& op, const std::string& domain, const std::string& more = "") {
  // NodeProto: op_type in field 4, domain in field 7. `more` may add an overload (field 8) or
  // attributes.
  return bytesField(4, op) + bytesField(7, domain) + more;
}
std::string function(const std::string& name, const std::string& domain, const std::vector<std::string>& nodes,
                     const std::string& more = "") {
  // FunctionProto: name in field 1, domain in field 10, `more` for an overload (field 13), and
  // nodes in field 7. The whole function sits in ModelProto.functions, field 25, whose tag takes
  // two bytes.
  std::string body = bytesField(1, name) + bytesField(10, domain) + more;
  for (const std::string& n : nodes) body += bytesField(7, n);
  return bytesField(25, body);
}
// An AttributeProto holding a subgraph (g) whose nodes are `nodes`.
std::string subgraph(const std::vector<std::string>& nodes, uint32_t field = 6) {
  // The nodes form GraphProto.node (field 1) of a graph placed in AttributeProto field 6 (g), or
  // field 11 for the list form. The attribute, named "body", goes in NodeProto field 5.
  std::string graph;
  for (const std::string& n : nodes) graph += bytesField(1, n);
  return bytesField(5, bytesField(1, "body") + bytesField(field, graph));
}

// A call matches a function only when name, domain and overload all agree. The reported function
// is the one that appears again on its own call path: in a to b to c to b, that is "b", not "a",
// which only leads into the cycle.
TEST(CheckModel, RecursiveFunctions) {
  const std::string good = model(kGoodMeta);
  const std::string relu = node("Relu", "");
  // Both are 3000 bytes and differ only in the last byte, so they must be compared in full even
  // though the message shows just the first 64 characters and "...".
  const std::string long_a = std::string(3000, 'a');
  std::string long_b = long_a;
  long_b.back() = 'b';
  // Wrapped in the deepest nesting protobuf would still parse, and deeper.
  auto nested = [](std::string call, int levels) {
    for (int i = 0; i < levels; ++i) call = node("If", "", subgraph({call}));
    return call;
  };
  // In "function cut short", the offset adds 3 bytes for field 25's tag and length and 3 for the
  // name field, which lands on the node field whose length runs past the end. "node cut short"
  // adds the node field's own 2-byte header.
  expectCases({
      {"no functions", good, ""},
      {"calls another", good + function("f", "d", {relu, node("g", "d")}) + function("g", "d", {relu}), ""},
      {"calls itself", good + function("f", "d", {relu, node("f", "d")}), "model function \"f\" calls itself"},
      {"through another", good + function("f", "d", {node("g", "d")}) + function("g", "d", {node("f", "d")}),
       "model function \"f\" calls itself"},
      {"through two, declared later", good + function("a", "d", {node("b", "d")}) +
                                          function("b", "d", {node("c", "d")}) + function("c", "d", {node("b", "d")}),
       "model function \"b\" calls itself"},
      {"same name, other domain", good + function("f", "d", {node("f", "e")}), ""},
      {"same name, other overload",
       good + function("f", "d", {node("f", "d", bytesField(8, "v2"))}, bytesField(13, "v1")), ""},
      {"same overload", good + function("f", "d", {node("f", "d", bytesField(8, "v1"))}, bytesField(13, "v1")),
       "model function \"f\" calls itself"},
      {"inside a subgraph", good + function("f", "d", {node("If", "", subgraph({relu, node("f", "d")}))}),
       "model function \"f\" calls itself"},
      {"inside a list of subgraphs", good + function("f", "d", {node("If", "", subgraph({node("f", "d")}, 11))}),
       "model function \"f\" calls itself"},
      {"nested 30 deep", good + function("f", "d", {nested(node("f", "d"), 30)}), "model function \"f\" calls itself"},
      // Below protobuf's nesting limit the runtime never looks; nor do we,
      // and a file nested without end costs no stack.
      {"nested 40 deep", good + function("f", "d", {nested(node("f", "d"), 40)}), ""},
      {"nested 1000 deep", good + function("f", "d", {nested(relu, 1000)}), ""},
      {"long names", good + function(long_a, "d", {node(long_a, "d")}),
       "model function \"" + std::string(64, 'a') + "\"... calls itself"},
      {"long names differing at the end", good + function(long_a, "d", {node(long_b, "d")}), ""},
      {"function cut short", good + bytesField(25, bytesField(1, "f") + tag(7, 2) + varint(9) + "ab"),
       badAt(good.size() + 3 + 3)},  // field 25 tag and length, then the name
      {"node cut short", good + bytesField(25, bytesField(1, "f") + bytesField(7, tag(4, 2) + varint(9) + "ab")),
       badAt(good.size() + 3 + 3 + 2)},  // ... and the node's tag and length
  });
}

// A metadata value or key as long as a protobuf field may be is judged by
// its first bytes; the file reader does not read the rest.
TEST(CheckModel, HugeMetadataIsReadInPart) {
  const std::string prefix = model(kGoodMeta);
  const std::string framework = "unsupported framework \"" + std::string(64, 'x') +
                                "\"... (want wespeaker or 3d-speaker)";
  // A key or value is judged by its first bytes only. A key beginning with "framework" followed by
  // spaces does not match "framework", and huge language values and keys pass.
  expectCases({
      {"long value", prefix + entry("framework", std::string(100000, 'x')), framework},
      {"long digits", prefix + entry("output_dim", std::string(300, '1')),
       "bad output_dim \"" + std::string(64, '1') + "\"... (want a positive integer)"},
      {"long language", prefix + entry("language", std::string(100000, 'e')), ""},
      {"long key", prefix + entry(std::string(100000, 'k'), "v"), ""},
      {"long key starting like a known one", prefix + entry("framework" + std::string(300, ' '), "x"), ""},
  });

  // A value of a gigabyte, in a sparse file: the entry's bytes are zeros
  // that are never written, and never read.
  TempDir dir;
  // The value is 2^30 bytes long. Only the headers are written, and truncate extends the file with
  // a hole, so the zeros are never stored on disk. If the reader tried to read the value in full,
  // this test would read a gigabyte.
  const uint64_t kValue = uint64_t{1} << 30;
  const std::string key = bytesField(1, "framework");
  const std::string entry_head = tag(2, 2) + varint(kValue);
  // The entry's length must count the key field, the value's header and the value itself, so the
  // outer field 14 spans exactly to the end of the file.
  const std::string head = prefix + tag(14, 2) + varint(key.size() + entry_head.size() + kValue) + key + entry_head;
  const std::string path = dir.Write("huge.onnx", head);
  ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(head.size() + kValue)), 0);
  std::string zeros;
  // Each zero byte appears in the message escaped as the four characters \x00, and only 64 of them
  // before the "...".
  for (int i = 0; i < 64; ++i) zeros += "\\x00";
  EXPECT_EQ(CheckModelFile(path).text(), "sherpa: could not load model " + path +
                                             ": unsupported framework \"" + zeros +
                                             "\"... (want wespeaker or 3d-speaker)");
}

TEST(CheckModel, Files) {
  TempDir dir;
  // A fixed seed keeps the noise the same on every run. Only the failure and its prefix are
  // asserted, not which reason the noise leads to.
  std::mt19937 rng(42);
  std::string noise(4096, '\0');
  for (char& c : noise) c = static_cast<char>(rng());

  struct FileCase {
    const char* name;
    std::string path;
    std::string reason;
    // e.code() is compared against this, so cases that are not read failures expect 0.
    long code = 0;  // errno of a read failure
  };
  const FileCase cases[] = {
      {"model", testing_support::ModelDir() + "/" + testing_support::kModelName, ""},
      {"model 256", testing_support::Model256Dir() + "/" + testing_support::kModelName, ""},
      {"missing", dir.path() + "/nothing.onnx", "cannot read file: no such file or directory", ENOENT},
      {"directory", dir.path(), "cannot read file: is a directory", EISDIR},
      {"empty", dir.Write("empty.onnx", ""), "empty file"},
      // '{' reads as field 15 with the group wire type.
      {"json", dir.Write("json.onnx", "{\"model\": 1}\n"), badAt(0)},
  };
  for (const FileCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Both real installed models must pass, including the 256-dimension one whose metadata and
    // graph agree with each other.
    base::Error e = CheckModelFile(c.path);
    if (c.reason.empty()) {
      EXPECT_TRUE(e.ok()) << e.text();
    } else {
      EXPECT_EQ(e.text(), "sherpa: could not load model " + c.path + ": " + c.reason);
      EXPECT_EQ(e.code(), c.code);
    }
  }
  // Whatever the noise happens to parse as, it has no usable metadata.
  base::Error e = CheckModelFile(dir.Write("noise.onnx", noise));
  EXPECT_FALSE(e.ok());
  // rfind with position 0 tests for a prefix: the reason varies, but the path must be the noise
  // file's.
  EXPECT_EQ(e.text().rfind("sherpa: could not load model " + dir.path() + "/noise.onnx: ", 0), 0u) << e.text();
}

// Every proper prefix of a real model fails, except the one that only
// drops the last metadata entry, the optional "feature_normalize_type"
// (empty in the stand-in model, which wants the frames as they are): that
// one is a complete model.
TEST(CheckModel, EveryTruncationOfTheRealModel) {
  // The real model must still end with an empty feature_normalize_type entry. The asserts below
  // stop the test with a message if the fixture ever changes that.
  const std::string bytes = readAll(testing_support::ModelDir() + "/" + testing_support::kModelName);
  const std::string last = entry("feature_normalize_type", "");
  ASSERT_GT(bytes.size(), last.size());
  ASSERT_EQ(bytes.substr(bytes.size() - last.size()), last) << "the model no longer ends with this entry";
  // Cutting exactly before that entry leaves a complete model that still has the required keys.
  const size_t complete = bytes.size() - last.size();

  ASSERT_TRUE(check(bytes).ok());
  // Every length from 0 up, including the empty prefix, is checked in memory. Only a prefix that
  // passes is reported, because the reasons differ from cut to cut.
  for (size_t n = 0; n < bytes.size(); ++n) {
    base::Error e = check(std::string_view(bytes).substr(0, n));
    if (n == complete) {
      EXPECT_TRUE(e.ok()) << "prefix " << n << ": " << e.text();
    } else if (e.ok()) {
      ADD_FAILURE() << "prefix of " << n << " of " << bytes.size() << " bytes passed";
    }
  }

  // The same through files: cut inside the graph, inside the metadata, and
  // by one byte.
  TempDir dir;
  // 1 byte, half the file, 3 bytes before the last entry (inside the entry before it), and one
  // byte short of the end, each read through CheckModelFile.
  for (size_t n : {size_t{1}, bytes.size() / 2, complete - 3, bytes.size() - 1}) {
    SCOPED_TRACE(n);
    EXPECT_FALSE(CheckModelFile(dir.Write("cut.onnx", bytes.substr(0, n))).ok());
  }
}

// The file reader keeps a 64 KiB window; a graph output and metadata
// straddling its edge must read the same as from memory.
TEST(CheckModel, ReadWindowEdge) {
  TempDir dir;
  // The graph's name grows from 65480 to 65558 bytes in steps of 3, 27 sizes in all, so the output
  // that follows the name, and then the metadata, fall on or across the 64 KiB (65536) boundary at
  // different offsets.
  for (size_t name_size = 65480; name_size < 65560; name_size += 3) {
    SCOPED_TRACE(name_size);
    const std::string name = bytesField(2, std::string(name_size, 'g'));
    const std::string good = withGraph(name + floatOutput(dimParam("N") + dimValue(192)), kGoodMeta);
    EXPECT_TRUE(check(good).ok());
    EXPECT_TRUE(CheckModelFile(dir.Write("m.onnx", good)).ok());

    const std::string wrong_dim = "graph output has dimension 256, metadata output_dim 192";
    std::string bytes = withGraph(name + floatOutput(dimParam("N") + dimValue(256)), kGoodMeta);
    EXPECT_EQ(reasonOf(check(bytes)), wrong_dim);
    std::string path = dir.Write("m.onnx", bytes);
    EXPECT_EQ(CheckModelFile(path).text(), "sherpa: could not load model " + path + ": " + wrong_dim);

    // An extra framework entry appended after the good ones is the last one and so wins, making
    // the model fail even though the earlier metadata near the window edge was good.
    bytes = good + entry("framework", "xyz");
    EXPECT_EQ(reasonOf(check(bytes)), "unsupported framework \"xyz\" (want wespeaker or 3d-speaker)");
    EXPECT_FALSE(CheckModelFile(dir.Write("m.onnx", bytes)).ok());
  }
}

}  // namespace
}  // namespace sherpa

namespace sherpa {
namespace {

// A graph value (input or output) by name, with a float tensor type or none.
std::string value(uint32_t field, const std::string& name, const std::string& type = "") {
  // A ValueInfoProto with its name in field 1. The type goes in field 2 only if one is given, so
  // an empty type leaves the value untyped.
  return bytesField(field, bytesField(1, name) + (type.empty() ? "" : bytesField(2, type)));
}
// Inputs go in field 11 and outputs in field 12, in the order given. Only the first output is
// typed, by default as a float tensor of shape [N, 1]. Unlike withGraph, no kInput and no metadata
// are added.
std::string vadGraph(const std::vector<std::string>& inputs, const std::vector<std::string>& outputs,
                     const std::string& first_output_type = tensorType(elemType(1) + shape(dimParam("N") + dimValue(1)))) {
  std::string g = bytesField(2, "g");
  for (const std::string& i : inputs) g += value(11, i);
  for (size_t o = 0; o < outputs.size(); ++o) g += value(12, outputs[o], o == 0 ? first_output_type : "");
  return kIr + bytesField(7, g);
}

// The reader the library uses for Silero files ends the process on any
// other inputs or outputs; the check names what it wants instead.
TEST(CheckVadModel, Graphs) {
  // The two accepted signatures, with input and output names in exact order. Any other names, an
  // extra one, a missing one, or a mix of the two generations get this same reason.
  const std::string want =
      "not a Silero VAD model (want inputs input, sr, h, c and outputs output, hn, cn; or inputs input, state, sr "
      "and outputs output, stateN)";
  const std::vector<std::string> v4_in = {"input", "sr", "h", "c"}, v4_out = {"output", "hn", "cn"};
  const std::vector<std::string> v5_in = {"input", "state", "sr"}, v5_out = {"output", "stateN"};
  struct VadCase {
    const char* name;
    std::string bytes;
    std::string reason;  // "" for accepted
  };
  const std::string good = vadGraph(v5_in, v5_out);
  // The first output must be declared a float tensor with no zero-sized dimension. The function
  // recursion check, the empty-file check and the protobuf checks apply as they do for speaker
  // models, under a "VAD model" prefix.
  const VadCase cases[] = {
      {"first generation", vadGraph(v4_in, v4_out), ""},
      {"later generations", good, ""},
      {"inputs in another order", vadGraph({"input", "sr", "state"}, v5_out), want},
      {"an extra input", vadGraph({"input", "state", "sr", "x"}, v5_out), want},
      {"one output short", vadGraph(v5_in, {"output"}), want},
      {"v4 inputs, v5 outputs", vadGraph(v4_in, v5_out), want},
      {"no inputs or outputs", vadGraph({}, {}), want},
      {"a speaker model", model(kGoodMeta), want},
      {"output of doubles", vadGraph(v5_in, v5_out, tensorType(elemType(11))), "graph output is not declared a float tensor"},
      {"output without a type", vadGraph(v5_in, v5_out, ""), "graph output is not declared a float tensor"},
      {"output of no values", vadGraph(v5_in, v5_out, tensorType(elemType(1) + shape(dimValue(1) + dimValue(0)))),
       "graph output has an empty dimension"},
      {"calls itself", good + function("f", "d", {node("f", "d")}), "model function \"f\" calls itself"},
      {"empty", "", "empty file"},
      {"not protobuf", "\xff\xff\xff", "not an ONNX model (bad protobuf at byte 0)"},
      {"no graph", kIr, "not an ONNX model (no graph)"},
  };
  for (const VadCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The name "m.onnx" is only for the message; the bytes are checked in memory.
    const base::Error e = CheckVadModelBytes({reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size()}, "m.onnx");
    if (c.reason.empty()) {
      EXPECT_TRUE(e.ok()) << e.text();
    } else {
      EXPECT_EQ(e.text(), "sherpa: could not load VAD model m.onnx: " + c.reason);
    }
  }
}

// A tensor named `name` of ONNX type `type` holding `data` in the field
// `field` (9 raw_data, 4 float_data, 10 double_data, 5 int32_data).
std::string tensor(const std::string& name, uint64_t type, uint32_t field, const std::string& data) {
  // TensorProto: data_type in field 2 as a varint, name in field 8, then the data in the given
  // field, always length-delimited, so float_data goes in packed form.
  return tag(2, 0) + varint(type) + bytesField(8, name) + bytesField(field, data);
}
// The low byte comes first, as in raw_data and fixed32 fields.
std::string le32(uint32_t bits) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[static_cast<size_t>(i)] = static_cast<char>(bits >> (8 * i));
  return out;
}
std::string floats(const std::vector<uint32_t>& bits) {
  std::string out;
  for (uint32_t b : bits) out += le32(b);
  return out;
}

// A model whose weights hold a NaN or an infinity loads and answers NaN for
// every input: refused, wherever the tensor sits (an initializer, a
// Constant node's value, a subgraph's), in whatever field and type.
TEST(CheckVadModel, Weights) {
  // These names are the second accepted signature, so any failure below comes from the weights and
  // not from the graph's interface.
  const std::vector<std::string> in = {"input", "state", "sr"}, out = {"output", "stateN"};
  const std::string good = vadGraph(in, out);
  // vadGraph's graph, with more fields appended to it.
  const auto with = [&](const std::string& extra) {
    std::string g = bytesField(2, "g");
    for (const std::string& i : in) g += value(11, i);
    for (size_t o = 0; o < out.size(); ++o) {
      g += value(12, out[o], o == 0 ? tensorType(elemType(1) + shape(dimParam("N") + dimValue(1))) : "");
    }
    return kIr + bytesField(7, g + extra);
  };
  // GraphProto.initializer is field 5.
  const auto initializer = [](const std::string& t) { return bytesField(5, t); };
  // A node with op_type Constant whose attribute (NodeProto field 5) is named "value" and holds
  // the tensor in AttributeProto field 5 (t).
  const auto constant = [](const std::string& t) {
    return bytesField(1, bytesField(4, "Constant") + bytesField(5, bytesField(1, "value") + bytesField(5, t)));
  };
  // An If node whose then_branch attribute holds a graph (AttributeProto field 6) made of the
  // given fields, so a weight inside it is one level down.
  const auto inIf = [](const std::string& graph_fields) {
    return bytesField(1, bytesField(4, "If") + bytesField(5, bytesField(1, "then_branch") + bytesField(6, graph_fields)));
  };
  // kMax is the largest finite float, so finite must mean not NaN or infinite rather than within
  // some smaller range.
  const uint32_t kNaN = 0x7fc00000, kInf = 0x7f800000, kOne = 0x3f800000, kMax = 0x7f7fffff;
  struct WeightCase {
    const char* name;
    std::string bytes;
    bool finite;
  };
  // The type decides how the data is read. Going by the case names, the same NaN bits pass in a
  // type 6 (int32) tensor and fail as type 1 (float). Type 11 is read as 8-byte doubles and type
  // 10 as 2-byte halves, even when the halves sit in int32_data. "type after the data" shows the
  // data is judged after the whole tensor is parsed, not when the data field appears.
  const WeightCase cases[] = {
      {"no weights", good, true},
      {"finite raw floats", with(initializer(tensor("w", 1, 9, floats({kOne, kMax, 0x80000000})))), true},
      {"NaN in raw floats", with(initializer(tensor("w", 1, 9, floats({kOne, kNaN})))), false},
      {"infinity in packed float_data", with(initializer(tensor("w", 1, 4, floats({kInf})))), false},
      {"NaN as one fixed32 float_data", with(initializer(tag(2, 0) + varint(1) + bytesField(8, "w") + tag(4, 5) + le32(kNaN))), false},
      {"negative infinity", with(initializer(tensor("w", 1, 9, floats({0xff800000})))), false},
      {"NaN bits in an int32 tensor", with(initializer(tensor("w", 6, 9, floats({kNaN})))), true},
      {"NaN double", with(initializer(tensor("w", 11, 9, std::string("\0\0\0\0\0\0\xf8\x7f", 8)))), false},
      {"finite double", with(initializer(tensor("w", 11, 9, std::string("\0\0\0\0\0\0\xf0\x3f", 8)))), true},
      {"float16 infinity in raw_data", with(initializer(tensor("w", 10, 9, std::string("\x00\x7c", 2)))), false},
      {"float16 NaN in int32_data", with(initializer(tensor("w", 10, 5, varint(0x7e00)))), false},
      {"type after the data", with(initializer(bytesField(8, "w") + bytesField(9, floats({kNaN})) + tag(2, 0) + varint(1))), false},
      {"a Constant node's NaN", with(constant(tensor("c", 1, 9, floats({kNaN})))), false},
      {"a subgraph's NaN", with(inIf(initializer(tensor("s", 1, 9, floats({kOne, kNaN}))))), false},
      {"a subgraph's Constant", with(inIf(constant(tensor("s", 1, 4, floats({kInf}))))), false},
  };
  for (const WeightCase& c : cases) {
    SCOPED_TRACE(c.name);
    const base::Error e = CheckVadModelBytes({reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size()}, "m.onnx");
    if (c.finite) {
      EXPECT_TRUE(e.ok()) << e.text();
    } else {
      // Only the start of the message is fixed; the tensor's name and what follows it are not
      // asserted.
      EXPECT_NE(e.text().find("sherpa: could not load VAD model m.onnx: weights are not finite numbers (tensor \""),
                std::string::npos)
          << e.text();
    }
  }
}

// A FIFO in the model's place is refused at once, never waited on (opening
// one for reading blocks until a writer comes); so is a directory.
TEST(CheckVadModel, OnlyRegularFiles) {
  TempDir dir;
  const std::string fifo = dir.path() + "/silero_vad.onnx";
  // mode 0600 suffices: the FIFO is never opened for writing here. If the checks opened it for
  // reading, they would block and the test would hang instead of failing.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(CheckVadModelFile(fifo).text(), "sherpa: could not load VAD model " + fifo + ": not a regular file");
  EXPECT_EQ(CheckModelFile(fifo).text(), "sherpa: could not load model " + fifo + ": not a regular file");
  // A directory is refused with the system's EISDIR code, not with the "not a regular file"
  // reason.
  EXPECT_EQ(CheckVadModelFile(dir.path()).code(), EISDIR);
}

// The model setup.sh fetches passes; cut short, or swapped with the
// speaker model, it fails, each way round.
TEST(CheckVadModel, Files) {
  // Both models come from the installed model directory, so this test needs setup to have run.
  const std::string vad = testing_support::ModelDir() + "/silero_vad.onnx";
  const std::string speaker = testing_support::ModelDir() + "/" + testing_support::kModelName;
  EXPECT_TRUE(CheckVadModelFile(vad).ok()) << CheckVadModelFile(vad).text();
  EXPECT_FALSE(CheckVadModelFile(speaker).ok());
  // Passed to the speaker check, the VAD model fails on its metadata before its graph is examined.
  EXPECT_EQ(CheckModelFile(vad).text(), "sherpa: could not load model " + vad + ": model metadata lacks \"framework\"");
  const std::string bytes = readAll(vad);
  TempDir dir;
  // Cuts at 0 (an empty file), 1, 100, half, and one byte short; each must fail, whatever the
  // reason.
  for (size_t n : {size_t{0}, size_t{1}, size_t{100}, bytes.size() / 2, bytes.size() - 1}) {
    SCOPED_TRACE(n);
    EXPECT_FALSE(CheckVadModelFile(dir.Write("cut.onnx", bytes.substr(0, n))).ok());
  }
  const base::Error missing = CheckVadModelFile(dir.path() + "/none.onnx");
  EXPECT_EQ(missing.text(), "sherpa: could not load VAD model " + dir.path() +
                                "/none.onnx: cannot read file: no such file or directory");
  // A missing file keeps the system's error code, ENOENT, along with the message.
  EXPECT_EQ(missing.code(), ENOENT);
}

}  // namespace
}  // namespace sherpa
