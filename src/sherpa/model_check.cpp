#include "sherpa/model_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "base/fs.h"
#include "base/quote.h"
#include "sherpa/proto_wire.h"

namespace sherpa {
namespace {

using proto::EachField;
using proto::Field;
using proto::FileSource;
using proto::IsMessage;
using proto::IsVarint;
using proto::kLengthDelimited;
using proto::kVarint;
using proto::MemorySource;
using proto::Outcome;
using proto::Parse;
using proto::ReadField;
using proto::ReadVarint;

// Field numbers from onnx.proto.
constexpr uint32_t kGraphField = 7;      // ModelProto.graph
constexpr uint32_t kMetadataField = 14;  // ModelProto.metadata_props
constexpr uint32_t kKeyField = 1;        // StringStringEntryProto.key
constexpr uint32_t kValueField = 2;      // StringStringEntryProto.value
constexpr uint32_t kInputField = 11;     // GraphProto.input
constexpr uint32_t kOutputField = 12;    // GraphProto.output
constexpr uint32_t kTypeField = 2;       // ValueInfoProto.type
constexpr uint32_t kTensorTypeField = 1; // TypeProto.tensor_type
constexpr uint32_t kElemTypeField = 1;   // TypeProto.Tensor.elem_type
constexpr uint32_t kShapeField = 2;      // TypeProto.Tensor.shape
constexpr uint32_t kDimField = 1;        // TensorShapeProto.dim
constexpr uint32_t kDimValueField = 1;   // TensorShapeProto.Dimension.dim_value
constexpr uint32_t kDimParamField = 2;   // TensorShapeProto.Dimension.dim_param

// Model-local functions and what their nodes call.
constexpr uint32_t kFunctionField = 25;      // ModelProto.functions
constexpr uint32_t kFnNameField = 1;         // FunctionProto.name
constexpr uint32_t kFnNodeField = 7;         // FunctionProto.node
constexpr uint32_t kFnDomainField = 10;      // FunctionProto.domain
constexpr uint32_t kFnOverloadField = 13;    // FunctionProto.overload
constexpr uint32_t kNodeOpTypeField = 4;     // NodeProto.op_type
constexpr uint32_t kNodeAttributeField = 5;  // NodeProto.attribute
constexpr uint32_t kNodeDomainField = 7;     // NodeProto.domain
constexpr uint32_t kNodeOverloadField = 8;   // NodeProto.overload
constexpr uint32_t kAttrGraphField = 6;      // AttributeProto.g
constexpr uint32_t kAttrGraphsField = 11;    // AttributeProto.graphs
constexpr uint32_t kGraphNodeField = 1;      // GraphProto.node

// The other members of TypeProto's "value" oneof: sequence, map,
// sparse_tensor and optional types.
constexpr uint32_t kOtherTypeFields[] = {4, 5, 8, 9};

constexpr int32_t kFloat = 1;  // TensorProto.DataType.FLOAT

// Values longer than this are cut in error messages.
constexpr size_t kMaxQuoted = 64;

// How much of a metadata key or value is read. Every value the check
// compares against, and every key it looks for, is much shorter, and
// messages show at most kMaxQuoted bytes, so a longer text reads the same
// as its first kMaxText bytes: unequal to all of them, and cut with "...".
// A crafted file cannot make the check hold a gigabyte-long value.
constexpr size_t kMaxText = 256;

// Function and op names are compared whole; longer ones are kept as their
// first bytes, their length and a hash of all of them.
constexpr size_t kMaxName = 1024;

// Protobuf stops parsing messages nested deeper than 100 levels, so the
// runtime never sees anything below that; neither does the function scan.
constexpr int kMaxNesting = 100;

// The metadata keys the library reads; other keys are ignored.
struct Metadata {
  std::optional<std::string> framework;
  std::optional<std::string> output_dim;
  std::optional<std::string> sample_rate;
  std::optional<std::string> normalize_samples;
  std::optional<std::string> language;
  std::optional<std::string> feature_normalize_type;

  std::optional<std::string>* slot(std::string_view key) {
    if (key == "framework") return &framework;
    if (key == "output_dim") return &output_dim;
    if (key == "sample_rate") return &sample_rate;
    if (key == "normalize_samples") return &normalize_samples;
    if (key == "language") return &language;
    if (key == "feature_normalize_type") return &feature_normalize_type;
    return nullptr;
  }
};


// Parses one StringStringEntryProto in [pos, end) and records it.
template <typename Source>
Outcome readEntry(Source& src, uint64_t pos, uint64_t end, Metadata* meta) {
  std::string key;
  std::string value;
  Outcome o = EachField(src, pos, end, [&](const Field& f) -> Outcome {
    if (IsMessage(f, kKeyField) || IsMessage(f, kValueField)) {
      // Of repeated occurrences the last wins, as in protobuf.
      std::string& dst = f.number == kKeyField ? key : value;
      dst.resize(static_cast<size_t>(std::min<uint64_t>(f.length, kMaxText)));
      if (!dst.empty() && !src.Read(f.payload, dst.data(), dst.size())) return {Parse::kReadError, f.payload};
    }
    return {};
  });
  if (o.parse != Parse::kOk) return o;
  if (auto* slot = meta->slot(key)) *slot = std::move(value);
  return {};
}

// What the first graph output declares about the tensor the library will
// copy the embedding from.
struct OutputType {
  // kUnknown: no type, or one this check does not know.
  enum class Kind { kUnknown, kTensor, kOther } kind = Kind::kUnknown;
  std::optional<int32_t> elem_type;
  bool has_shape = false;
  uint64_t rank = 0;
  // The first and last dimensions: a fixed size, or unknown (symbolic or
  // not given).
  std::optional<int64_t> first_dim;
  std::optional<int64_t> last_dim;
};

// Protobuf merges repeated occurrences of a message field and concatenates
// repeated fields, and so do these readers: dimensions from two "shape"
// fields make one shape, and the last of dim_value and dim_param wins.
template <typename Source>
Outcome readDimension(Source& src, const Field& dim, OutputType* out) {
  std::optional<int64_t> value;
  Outcome o = EachField(src, dim.payload, dim.next, [&](const Field& f) -> Outcome {
    if (IsVarint(f, kDimValueField)) value = static_cast<int64_t>(f.value);
    if (IsMessage(f, kDimParamField)) value.reset();
    return {};
  });
  if (o.parse != Parse::kOk) return o;
  if (++out->rank == 1) out->first_dim = value;
  out->last_dim = value;
  return {};
}

template <typename Source>
Outcome readTensorType(Source& src, const Field& tensor, OutputType* out) {
  return EachField(src, tensor.payload, tensor.next, [&](const Field& f) -> Outcome {
    if (IsVarint(f, kElemTypeField)) out->elem_type = static_cast<int32_t>(f.value);
    if (IsMessage(f, kShapeField)) {
      out->has_shape = true;
      return EachField(src, f.payload, f.next, [&](const Field& d) -> Outcome {
        return IsMessage(d, kDimField) ? readDimension(src, d, out) : Outcome{};
      });
    }
    return {};
  });
}

template <typename Source>
Outcome readType(Source& src, const Field& type, OutputType* out) {
  return EachField(src, type.payload, type.next, [&](const Field& f) -> Outcome {
    if (IsMessage(f, kTensorTypeField)) {
      // Another member of the oneof in between cleared the tensor.
      if (out->kind != OutputType::Kind::kTensor) {
        *out = OutputType();
        out->kind = OutputType::Kind::kTensor;
      }
      return readTensorType(src, f, out);
    }
    for (uint32_t other : kOtherTypeFields) {
      if (IsMessage(f, other)) out->kind = OutputType::Kind::kOther;
    }
    return {};
  });
}

// The names of a graph's inputs and outputs, in order, as far as
// kMaxNames of each; longer lists are only counted.
struct GraphNames {
  std::vector<std::string> inputs;
  std::vector<std::string> outputs;
  uint64_t input_count = 0;
  uint64_t output_count = 0;
};
constexpr size_t kMaxNames = 16;
constexpr uint32_t kValueNameField = 1;  // ValueInfoProto.name

template <typename Source>
Parse readName(Source& src, const Field& f, std::string* out);

// The name of one ValueInfoProto (the last of repeated ones), or "".
template <typename Source>
Outcome readValueName(Source& src, const Field& value, std::string* name) {
  return EachField(src, value.payload, value.next, [&](const Field& f) -> Outcome {
    if (!IsMessage(f, kValueNameField)) return {};
    if (Parse p = readName(src, f, name); p != Parse::kOk) return {p, f.payload};
    return {};
  });
}

// Scans one GraphProto for inputs and outputs. Everything else in it
// (nodes, initializers: nearly all of the file) is skipped by its length,
// unread; so are the types of inputs and outputs past the first output,
// which the library does not use.
template <typename Source>
Outcome readGraph(Source& src, const Field& graph, bool* has_input, bool* has_output,
                  OutputType* out, GraphNames* names) {
  return EachField(src, graph.payload, graph.next, [&](const Field& f) -> Outcome {
    if (IsMessage(f, kInputField) || IsMessage(f, kOutputField)) {
      const bool input = f.number == kInputField;
      uint64_t& count = input ? names->input_count : names->output_count;
      std::vector<std::string>& list = input ? names->inputs : names->outputs;
      // The speaker check does not use these, and the library does not
      // read a value past the first output: one it cannot parse only
      // leaves a name that matches nothing.
      if (++count <= kMaxNames) {
        list.emplace_back();
        if (readValueName(src, f, &list.back()).parse != Parse::kOk) list.back() = std::string(1, '\0');
      }
    }
    if (IsMessage(f, kInputField)) *has_input = true;
    if (!IsMessage(f, kOutputField) || *has_output) return {};
    *has_output = true;
    return EachField(src, f.payload, f.next, [&](const Field& v) -> Outcome {
      return IsMessage(v, kTypeField) ? readType(src, v, out) : Outcome{};
    });
  });
}

// A function's identity, or what a node calls: domain, name and overload.
// Names longer than kMaxName are kept as their first bytes, their length
// and a hash of all their bytes, so a crafted name costs no memory.
template <typename Source>
Parse readName(Source& src, const Field& f, std::string* out) {
  const size_t keep = static_cast<size_t>(std::min<uint64_t>(f.length, kMaxName));
  out->resize(keep);
  if (keep != 0 && !src.Read(f.payload, out->data(), keep)) return Parse::kReadError;
  if (f.length <= kMaxName) return Parse::kOk;
  uint64_t hash = 0xcbf29ce484222325u;  // FNV-1a
  uint8_t buf[4096];
  for (uint64_t at = f.payload; at < f.next;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(sizeof buf, f.next - at));
    if (!src.Read(at, buf, n)) return Parse::kReadError;
    for (size_t i = 0; i < n; ++i) hash = (hash ^ buf[i]) * 0x100000001b3u;
    at += n;
  }
  *out += '\0' + std::to_string(f.length) + '\0' + std::to_string(hash);
  return Parse::kOk;
}

std::string functionKey(const std::string& domain, const std::string& name,
                        const std::string& overload) {
  std::string key = domain;
  key += '\0';
  key += name;
  key += '\0';
  key += overload;
  return key;
}

struct Function {
  std::string name;                 // for messages
  std::string key;                  // functionKey
  std::set<std::string> calls;      // functionKey of every node inside
};

template <typename Source>
Outcome readNodes(Source& src, uint64_t pos, uint64_t end, uint32_t node_field, int depth,
                  std::set<std::string>* calls);

// The nodes of a subgraph held by one AttributeProto (If, Loop, Scan
// bodies) call functions too.
template <typename Source>
Outcome readAttribute(Source& src, const Field& attr, int depth, std::set<std::string>* calls) {
  return EachField(src, attr.payload, attr.next, [&](const Field& f) -> Outcome {
    if (IsMessage(f, kAttrGraphField) || IsMessage(f, kAttrGraphsField)) {
      return readNodes(src, f.payload, f.next, kGraphNodeField, depth + 1, calls);
    }
    return {};
  });
}

// Records what every node (field `node_field`) of the message in
// [pos, end) calls, its subgraphs included, down to kMaxNesting levels.
template <typename Source>
Outcome readNodes(Source& src, uint64_t pos, uint64_t end, uint32_t node_field, int depth,
                  std::set<std::string>* calls) {
  if (depth > kMaxNesting) return {};
  return EachField(src, pos, end, [&](const Field& node) -> Outcome {
    if (!IsMessage(node, node_field)) return {};
    std::string op, domain, overload;
    Outcome o = EachField(src, node.payload, node.next, [&](const Field& f) -> Outcome {
      std::string* dst = IsMessage(f, kNodeOpTypeField)     ? &op
                         : IsMessage(f, kNodeDomainField)   ? &domain
                         : IsMessage(f, kNodeOverloadField) ? &overload
                                                            : nullptr;
      if (dst != nullptr) {
        if (Parse p = readName(src, f, dst); p != Parse::kOk) return {p, f.payload};
        return {};
      }
      if (IsMessage(f, kNodeAttributeField)) return readAttribute(src, f, depth + 2, calls);
      return {};
    });
    if (o.parse != Parse::kOk) return o;
    calls->insert(functionKey(domain, op, overload));
    return {};
  });
}

template <typename Source>
Outcome readFunction(Source& src, const Field& fn, std::vector<Function>* functions) {
  Function out;
  std::string domain, overload;
  Outcome o = EachField(src, fn.payload, fn.next, [&](const Field& f) -> Outcome {
    std::string* dst = IsMessage(f, kFnNameField)       ? &out.name
                       : IsMessage(f, kFnDomainField)   ? &domain
                       : IsMessage(f, kFnOverloadField) ? &overload
                                                        : nullptr;
    if (dst != nullptr) {
      if (Parse p = readName(src, f, dst); p != Parse::kOk) return {p, f.payload};
    }
    return {};
  });
  if (o.parse != Parse::kOk) return o;
  // The nodes in a second pass: a node may come before the function's name.
  o = readNodes(src, fn.payload, fn.next, kFnNodeField, 1, &out.calls);
  if (o.parse != Parse::kOk) return o;
  out.key = functionKey(domain, out.name, overload);
  functions->push_back(std::move(out));
  return {};
}

// The index of a function that calls itself, directly or through others,
// if there is one. The runtime expands calls to model-local functions
// while it builds the session and recurses without end on such a cycle.
std::optional<size_t> recursiveFunction(const std::vector<Function>& functions) {
  std::map<std::string, std::vector<size_t>> by_key;
  for (size_t i = 0; i < functions.size(); ++i) by_key[functions[i].key].push_back(i);
  std::vector<std::vector<size_t>> callees(functions.size());
  for (size_t i = 0; i < functions.size(); ++i) {
    for (const std::string& call : functions[i].calls) {
      auto it = by_key.find(call);
      if (it != by_key.end()) callees[i].insert(callees[i].end(), it->second.begin(), it->second.end());
    }
  }
  // Depth-first search without recursion: a crafted chain of calls can be
  // as long as the file allows.
  enum : uint8_t { kNew, kOnPath, kDone };
  std::vector<uint8_t> state(functions.size(), kNew);
  for (size_t root = 0; root < functions.size(); ++root) {
    if (state[root] != kNew) continue;
    std::vector<std::pair<size_t, size_t>> stack{{root, 0}};  // function, next callee
    state[root] = kOnPath;
    while (!stack.empty()) {
      auto& [fn, next] = stack.back();
      if (next == callees[fn].size()) {
        state[fn] = kDone;
        stack.pop_back();
        continue;
      }
      const size_t callee = callees[fn][next++];
      if (state[callee] == kOnPath) return callee;
      if (state[callee] == kNew) {
        state[callee] = kOnPath;
        stack.emplace_back(callee, 0);
      }
    }
  }
  return std::nullopt;
}

// The weights: every tensor a graph holds (its initializers, the tensors
// of its nodes' attributes such as Constant's, and those of its subgraphs)
// must hold finite numbers. A model whose weights are NaN loads and runs,
// and answers NaN for every input, which a detector reads as "no speech"
// everywhere: a silent failure the check turns into a refusal.
constexpr uint32_t kGraphInitializerField = 5;  // GraphProto.initializer
constexpr uint32_t kGraphSparseField = 15;      // GraphProto.sparse_initializer
constexpr uint32_t kSparseValuesField = 1;      // SparseTensorProto.values
constexpr uint32_t kAttrTensorField = 5;        // AttributeProto.t
constexpr uint32_t kAttrTensorsField = 10;      // AttributeProto.tensors
constexpr uint32_t kTensorDataTypeField = 2;    // TensorProto.data_type
constexpr uint32_t kTensorFloatsField = 4;      // TensorProto.float_data
constexpr uint32_t kTensorInt32Field = 5;       // TensorProto.int32_data (float16 bits)
constexpr uint32_t kTensorNameField = 8;        // TensorProto.name
constexpr uint32_t kTensorRawField = 9;         // TensorProto.raw_data
constexpr uint32_t kTensorDoublesField = 10;    // TensorProto.double_data
constexpr int32_t kFloat16 = 10;
constexpr int32_t kDouble = 11;

// Whether the `n`-byte little-endian value at `p` of ONNX type `type` is
// finite (types that cannot hold a non-finite value always are).
bool finiteValue(int32_t type, const uint8_t* p) {
  if (type == kFloat) {
    const uint32_t bits = uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
    return (bits & 0x7f800000u) != 0x7f800000u;
  }
  if (type == kDouble) return (p[7] & 0x7f) != 0x7f || (p[6] & 0xf0) != 0xf0;
  if (type == kFloat16) return (p[1] & 0x7c) != 0x7c;
  return true;
}

size_t valueBytes(int32_t type) { return type == kDouble ? 8 : type == kFloat16 ? 2 : 4; }

// Checks the values in [pos, end) as packed values of `type`.
template <typename Source>
Outcome finiteRun(Source& src, uint64_t pos, uint64_t end, int32_t type, bool* finite) {
  const size_t width = valueBytes(type);
  uint8_t buf[4096];
  while (pos + width <= end && *finite) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(sizeof buf / width, (end - pos) / width)) * width;
    if (!src.Read(pos, buf, n)) return {Parse::kReadError, pos};
    for (size_t i = 0; i < n && *finite; i += width) *finite = finiteValue(type, buf + i);
    pos += n;
  }
  return {};
}

template <typename Source>
Outcome finiteTensor(Source& src, const Field& tensor, bool* finite, std::string* name) {
  int32_t type = 0;
  std::vector<Field> data;
  Outcome o = EachField(src, tensor.payload, tensor.next, [&](const Field& f) -> Outcome {
    if (IsVarint(f, kTensorDataTypeField)) type = static_cast<int32_t>(f.value);
    if (IsMessage(f, kTensorNameField)) {
      if (Parse p = readName(src, f, name); p != Parse::kOk) return {p, f.payload};
    }
    if (f.number == kTensorRawField || f.number == kTensorFloatsField || f.number == kTensorDoublesField ||
        f.number == kTensorInt32Field) {
      if (data.size() < 4096) data.push_back(f);
    }
    return {};
  });
  if (o.parse != Parse::kOk) return o;
  for (const Field& f : data) {
    if (!*finite) break;
    if (f.number == kTensorRawField && f.wire_type == kLengthDelimited) {
      o = finiteRun(src, f.payload, f.next, type, finite);
    } else if (f.number == kTensorFloatsField && type == kFloat) {
      o = f.wire_type == kLengthDelimited ? finiteRun(src, f.payload, f.next, kFloat, finite)
          : f.wire_type == proto::kFixed32 ? finiteRun(src, f.next - 4, f.next, kFloat, finite)
                                           : Outcome{};
    } else if (f.number == kTensorDoublesField && type == kDouble) {
      o = f.wire_type == kLengthDelimited ? finiteRun(src, f.payload, f.next, kDouble, finite)
          : f.wire_type == proto::kFixed64 ? finiteRun(src, f.next - 8, f.next, kDouble, finite)
                                           : Outcome{};
    } else if (f.number == kTensorInt32Field && type == kFloat16) {
      // Each float16 is a varint of its 16 bits.
      if (f.wire_type == kVarint) {
        *finite = (f.value & 0x7c00) != 0x7c00;
      } else if (f.wire_type == kLengthDelimited) {
        uint64_t at = f.payload;
        while (at < f.next && *finite) {
          uint64_t v = 0;
          if (Parse p = ReadVarint(src, &at, f.next, &v); p != Parse::kOk) return {p, at};
          *finite = (v & 0x7c00) != 0x7c00;
        }
      }
    }
    if (o.parse != Parse::kOk) return o;
  }
  return {};
}

template <typename Source>
Outcome finiteGraph(Source& src, uint64_t pos, uint64_t end, int depth, bool* finite, std::string* name);

template <typename Source>
Outcome finiteAttribute(Source& src, const Field& attr, int depth, bool* finite, std::string* name) {
  return EachField(src, attr.payload, attr.next, [&](const Field& f) -> Outcome {
    if (!*finite) return {};
    if (IsMessage(f, kAttrTensorField) || IsMessage(f, kAttrTensorsField)) return finiteTensor(src, f, finite, name);
    if (IsMessage(f, kAttrGraphField) || IsMessage(f, kAttrGraphsField)) {
      return finiteGraph(src, f.payload, f.next, depth + 1, finite, name);
    }
    return {};
  });
}

// Clears `*finite` at the first tensor of the graph in [pos, end) that holds
// a value that is not finite, and names it in `*name`.
template <typename Source>
Outcome finiteGraph(Source& src, uint64_t pos, uint64_t end, int depth, bool* finite, std::string* name) {
  if (depth > kMaxNesting) return {};
  return EachField(src, pos, end, [&](const Field& f) -> Outcome {
    if (!*finite) return {};
    if (IsMessage(f, kGraphInitializerField)) return finiteTensor(src, f, finite, name);
    if (IsMessage(f, kGraphSparseField)) {
      return EachField(src, f.payload, f.next, [&](const Field& v) -> Outcome {
        return IsMessage(v, kSparseValuesField) && *finite ? finiteTensor(src, v, finite, name) : Outcome{};
      });
    }
    if (IsMessage(f, kGraphNodeField)) {
      return EachField(src, f.payload, f.next, [&](const Field& a) -> Outcome {
        return IsMessage(a, kNodeAttributeField) && *finite ? finiteAttribute(src, a, depth + 1, finite, name)
                                                             : Outcome{};
      });
    }
    return {};
  });
}

// Quotes a metadata value for a message, cut to kMaxQuoted bytes (at a
// character boundary) so that a junk value cannot flood the log.
std::string quote(std::string_view s) {
  if (s.size() <= kMaxQuoted) return base::Quote(s);
  size_t n = kMaxQuoted;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xc0) == 0x80) --n;
  return base::Quote(s.substr(0, n)) + "...";
}

// The library reads these with atoi and accepts anything non-negative; we
// ask for plain decimal digits that fit its int32_t.
std::optional<int64_t> parseCount(std::string_view s) {
  if (s.empty() || s.size() > 10) return std::nullopt;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  if (v > INT32_MAX) return std::nullopt;
  return v;
}

// Returns the reason the metadata would break the library, or "" when it
// will not.
std::string checkMetadata(const Metadata& meta) {
  auto lacks = [](const char* key) { return std::string("model metadata lacks \"") + key + "\""; };
  // An empty value is the library's "absent" too.
  auto missing = [](const std::optional<std::string>& v) { return !v || v->empty(); };

  if (missing(meta.framework)) return lacks("framework");
  if (*meta.framework != "wespeaker" && *meta.framework != "3d-speaker") {
    return "unsupported framework " + quote(*meta.framework) + " (want wespeaker or 3d-speaker)";
  }
  // The program gives the model 16 kHz audio and nothing else. At any
  // other model rate the library resamples every clip and says so on
  // standard error, a few lines per embedding, which in `serve` would land
  // between the request log's records; and a model made for 8 kHz speech
  // is not what the program promises to run. So it is refused here, once,
  // with the reason. (The feature extractor would also crash below 100 Hz
  // and stall on absurd rates.)
  struct Count {
    const char* key;
    const std::optional<std::string>& value;
    int64_t min;
    int64_t max;
    const char* want;
  };
  const Count counts[] = {
      {"output_dim", meta.output_dim, 1, INT32_MAX, "a positive integer"},
      {"sample_rate", meta.sample_rate, 16000, 16000, "16000, the rate the program gives the model"},
      {"normalize_samples", meta.normalize_samples, 0, INT32_MAX, "a non-negative integer"},
  };
  for (const Count& c : counts) {
    if (missing(c.value)) return lacks(c.key);
    std::optional<int64_t> v = parseCount(*c.value);
    if (!v || *v < c.min || *v > c.max) {
      return std::string("bad ") + c.key + " " + quote(*c.value) + " (want " + c.want + ")";
    }
  }
  if (missing(meta.language)) return lacks("language");
  if (meta.feature_normalize_type && !meta.feature_normalize_type->empty() &&
      *meta.feature_normalize_type != "global-mean") {
    return "unsupported feature_normalize_type " + quote(*meta.feature_normalize_type) +
           " (want global-mean)";
  }
  return "";
}

// Returns the reason the graph's first output cannot hold `output_dim`
// floats, or "" when it can or when its declared type cannot tell. The
// library copies exactly `output_dim` floats out of that output, so a
// smaller one would be read past its end.
std::string checkOutput(const OutputType& out, int64_t output_dim) {
  if (out.kind == OutputType::Kind::kOther) return "graph output is not a tensor";
  // The library reads the output as floats without asking the runtime what
  // it holds: an output that does not say it is a float tensor (no type, a
  // type this check does not know, a tensor without an element type or
  // with UNDEFINED, 0) may yield bools, doubles or strings at run time,
  // read as garbage floats. A real export always declares its output.
  if (out.kind != OutputType::Kind::kTensor || !out.elem_type) {
    return "graph output has no element type (want 1, float)";
  }
  if (*out.elem_type != kFloat) {
    return "graph output has element type " + std::to_string(*out.elem_type) + " (want 1, float)";
  }
  if (!out.has_shape) return "";
  // The library takes the embedding's length from the output's second
  // dimension, so anything but [N, output_dim] is misread.
  const std::string want = " (want [N, " + std::to_string(output_dim) + "])";
  if (out.rank != 2) return "graph output has rank " + std::to_string(out.rank) + want;
  if (out.first_dim && *out.first_dim < 1) {
    return "graph output has batch dimension " + std::to_string(*out.first_dim) + want;
  }
  if (out.last_dim && *out.last_dim != output_dim) {
    return "graph output has dimension " + std::to_string(*out.last_dim) +
           ", metadata output_dim " + std::to_string(output_dim);
  }
  return "";
}

// `code`: the errno behind a read failure, else 0.
base::Error failure(const std::string& path, const std::string& reason, int code = 0) {
  std::string text = "sherpa: could not load model " + path + ": " + reason;
  return code != 0 ? base::Error::WithCode(std::move(text), code) : base::Error::New(std::move(text));
}

// Which library reader the file is checked for.
enum class Kind { kSpeaker, kVad };

// `code`: the errno behind a read failure, else 0.
base::Error failureOf(Kind kind, const std::string& path, const std::string& reason, int code = 0) {
  if (kind == Kind::kSpeaker) return failure(path, reason, code);
  std::string text = "sherpa: could not load VAD model " + path + ": " + reason;
  return code != 0 ? base::Error::WithCode(std::move(text), code) : base::Error::New(std::move(text));
}

// Returns the reason the library's Silero reader would end the process on
// a graph with these inputs and outputs, or "". It takes four inputs and
// three outputs for the first Silero generation and three and two for the
// later ones, each by exactly these names, and exits on anything else.
std::string checkVadGraph(const GraphNames& names, const OutputType& out) {
  using Names = std::vector<std::string>;
  const bool v4 = names.inputs == Names{"input", "sr", "h", "c"} && names.outputs == Names{"output", "hn", "cn"};
  const bool v5 = names.inputs == Names{"input", "state", "sr"} && names.outputs == Names{"output", "stateN"};
  if (!v4 && !v5) {
    return "not a Silero VAD model (want inputs input, sr, h, c and outputs output, hn, cn; or inputs input, "
           "state, sr and outputs output, stateN)";
  }
  // The library reads the first output's first value as a float probability.
  if (out.kind != OutputType::Kind::kTensor || !out.elem_type || *out.elem_type != kFloat) {
    return "graph output is not declared a float tensor";
  }
  if (out.has_shape && ((out.first_dim && *out.first_dim < 1) || (out.last_dim && *out.last_dim < 1))) {
    return "graph output has an empty dimension";
  }
  return "";
}

template <typename Source>
base::Error checkModel(Source& src, const std::string& path, Kind kind = Kind::kSpeaker) {
  const uint64_t end = src.size();
  if (end == 0) return failureOf(kind, path, "empty file");
  auto bad = [&](const Outcome& o) {
    if (o.parse == Parse::kReadError) return failureOf(kind, path, src.failure(), src.code());
    return failureOf(kind, path, "not an ONNX model (bad protobuf at byte " + std::to_string(o.bad_at) + ")");
  };

  bool has_graph = false;
  bool has_input = false;
  bool has_output = false;
  OutputType output;
  GraphNames names;
  Metadata meta;
  std::vector<Function> functions;
  Outcome o = EachField(src, 0, end, [&](const Field& f) -> Outcome {
    if (IsMessage(f, kGraphField)) {
      // Repeated graph fields merge into one graph whose outputs are theirs
      // in order, so the first output may sit in a later one.
      has_graph = true;
      return readGraph(src, f, &has_input, &has_output, &output, &names);
    }
    if (IsMessage(f, kMetadataField)) return readEntry(src, f.payload, f.next, &meta);
    if (IsMessage(f, kFunctionField)) return readFunction(src, f, &functions);
    return {};
  });
  if (o.parse != Parse::kOk) return bad(o);
  if (!has_graph) return failureOf(kind, path, "not an ONNX model (no graph)");
  if (kind == Kind::kVad) {
    if (std::string reason = checkVadGraph(names, output); !reason.empty()) return failureOf(kind, path, reason);
    bool finite = true;
    std::string tensor;
    o = EachField(src, 0, end, [&](const Field& f) -> Outcome {
      return IsMessage(f, kGraphField) && finite ? finiteGraph(src, f.payload, f.next, 0, &finite, &tensor)
                                                 : Outcome{};
    });
    if (o.parse != Parse::kOk) return bad(o);
    if (!finite) return failureOf(kind, path, "weights are not finite numbers (tensor " + quote(tensor) + ")");
  } else {
    if (std::string reason = checkMetadata(meta); !reason.empty()) return failure(path, reason);
    // Without outputs the library fails only when asked for an embedding.
    if (!has_output) return failure(path, "graph has no outputs");
    if (std::string reason = checkOutput(output, *parseCount(*meta.output_dim)); !reason.empty()) {
      return failure(path, reason);
    }
    // The runtime aborts on a graph without inputs.
    if (!has_input) return failure(path, "graph has no inputs");
  }
  if (std::optional<size_t> fn = recursiveFunction(functions)) {
    return failureOf(kind, path, "model function " + quote(functions[*fn].name) + " calls itself");
  }
  return base::Error();
}

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

}  // namespace

base::Error CheckModelBytes(std::span<const uint8_t> bytes, const std::string& path_for_messages) {
  MemorySource src(bytes);
  return checkModel(src, path_for_messages);
}

base::Error CheckModelFile(const std::string& path) {
  return detail::CheckModelFileWithWindow(path, 64 * 1024);
}

namespace {

base::Error checkFile(const std::string& path, size_t window, Kind kind) {
  auto cannot = [&](int err) {
    return failureOf(kind, path, "cannot read file: " + base::ErrnoText(err), err);
  };
  // Opened without blocking: opening a FIFO for reading would wait for a
  // writer, forever. Reads block again once it is known a regular file.
#ifdef _WIN32
  const int fd = ::_open(path.c_str(), O_RDONLY | O_BINARY);
#else
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
#endif
  if (fd < 0) return cannot(errno);
  std::unique_ptr<std::FILE, FileCloser> file(::fdopen(fd, "rb"));
  if (!file) {
    const int err = errno;
    ::close(fd);
    return cannot(err);
  }
  struct stat st;
  if (fstat(fd, &st) != 0) return cannot(errno);
  if (S_ISDIR(st.st_mode)) return cannot(EISDIR);
  if (!S_ISREG(st.st_mode)) return failureOf(kind, path, "not a regular file");
#ifndef _WIN32
  if (const int flags = ::fcntl(fd, F_GETFL); flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return cannot(errno);
  }
#endif
  FileSource src(file.get(), static_cast<uint64_t>(st.st_size), window < 1 ? 1 : window);
  return checkModel(src, path, kind);
}

}  // namespace

base::Error detail::CheckModelFileWithWindow(const std::string& path, size_t window) {
  return checkFile(path, window, Kind::kSpeaker);
}

base::Error CheckVadModelFile(const std::string& path) { return checkFile(path, 64 * 1024, Kind::kVad); }

base::Error CheckVadModelBytes(std::span<const uint8_t> bytes, const std::string& path_for_messages) {
  MemorySource src(bytes);
  return checkModel(src, path_for_messages, Kind::kVad);
}

}  // namespace sherpa
