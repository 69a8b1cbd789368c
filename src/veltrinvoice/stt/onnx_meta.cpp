/*
 * Walks the nested protobuf messages of a model file and collects its metadata entries, the names,
 * element types and shapes of the graph's inputs and outputs, and the names of its weight tensors.
 * read_onnx_info drives the walk with a Cursor over the whole file and hands narrower windows, or
 * small messages copied into memory, to the parse helpers. File cursors share one stream, so each
 * keeps its own position and seeks before it reads. Malformed framing surfaces as Damaged, which
 * read_onnx_info turns into an EngineError naming the file.
 */
#include "veltrinvoice/stt/onnx_meta.h"

#include <fstream>
#include <stdexcept>
#include <string_view>

#include "veltrinvoice/stt/engine.h"

namespace vv::stt {

namespace fs = std::filesystem;

namespace {

// Field numbers of onnx.proto that matter here.
constexpr std::uint32_t MODEL_GRAPH = 7, MODEL_METADATA = 14;
// Field numbers are unique only within one message, so values recur below; compare each constant
// only inside the message its prefix names.
constexpr std::uint32_t GRAPH_INITIALIZER = 5, GRAPH_INPUT = 11, GRAPH_OUTPUT = 12;
constexpr std::uint32_t ENTRY_KEY = 1, ENTRY_VALUE = 2;
constexpr std::uint32_t VALUE_NAME = 1, VALUE_TYPE = 2;
constexpr std::uint32_t TYPE_TENSOR = 1, TENSOR_ELEM_TYPE = 1, TENSOR_SHAPE = 2;
constexpr std::uint32_t SHAPE_DIM = 1, DIM_VALUE = 1;
constexpr std::uint32_t TENSORPROTO_NAME = 8;

// A small message (a metadata entry, one input's description) is read whole; nothing honest is
// anywhere near this size.
constexpr std::uint64_t SMALL_MESSAGE_CAP = 16u << 20;

struct Damaged : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A window of a byte source read front to back: the file (weights are skipped by seeking) or a
// small message already in memory.
class Cursor {
 public:
  Cursor(std::istream* in, std::uint64_t pos, std::uint64_t end) : in_(in), pos_(pos), end_(end) {}
  explicit Cursor(std::string_view mem) : mem_(mem), pos_(0), end_(mem.size()) {}

  bool done() const { return pos_ >= end_; }
  std::uint64_t pos() const { return pos_; }

  // Seven bits per byte, lowest group first, a set high bit meaning that more follow: AC 02 gives
  // 44 + (2 << 7) = 300. A number that still continues after ten bytes is rejected.
  std::uint64_t varint() {
    std::uint64_t v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      unsigned char b = byte();
      v |= static_cast<std::uint64_t>(b & 0x7f) << shift;
      if (!(b & 0x80)) return v;
    }
    throw Damaged("bad number");
  }

  // The next field's number and wire type; false at the end of the window.
  bool field(std::uint32_t& number, int& wire) {
    if (done()) return false;
    std::uint64_t tag = varint();
    // The tag packs both values: 0x72 is 114, which splits into number 14 and wire type 2, a
    // metadata entry at the top level.
    number = static_cast<std::uint32_t>(tag >> 3);
    wire = static_cast<int>(tag & 7);
    // Protobuf has no field 0; without this check a run of zero bytes would pass as a series of
    // valid empty fields.
    if (number == 0) throw Damaged("field number 0");
    return true;
  }

  std::uint64_t length() {
    std::uint64_t n = varint();
    // Compared by subtraction because pos_ + n could wrap around for a huge n.
    if (n > end_ - pos_) throw Damaged("a field runs past its end");
    return n;
  }

  std::string bytes(std::uint64_t n) {
    // Both limits are tested before the buffer is allocated, so a corrupt length can't ask for a
    // huge string.
    if (n > end_ - pos_ || n > SMALL_MESSAGE_CAP) throw Damaged("a field runs past its end");
    std::string out(n, '\0');
    if (in_) {
      in_->seekg(static_cast<std::streamoff>(pos_));
      in_->read(out.data(), static_cast<std::streamsize>(n));
      if (static_cast<std::uint64_t>(in_->gcount()) != n) throw Damaged("file ends early");
    } else {
      out.assign(mem_.substr(pos_, n));
    }
    pos_ += n;
    return out;
  }

  // Hands out the next n bytes as a cursor of their own and moves this one past them at once. The
  // caller may therefore leave the window partly read and still continue at the next field.
  Cursor window(std::uint64_t n) {
    if (n > end_ - pos_) throw Damaged("a field runs past its end");
    // The memory view keeps its start and is cut only at the far end, so positions count from the
    // same origin in parent and window, as they do for a file.
    Cursor c = in_ ? Cursor(in_, pos_, pos_ + n) : Cursor(mem_.substr(0, pos_ + n));
    c.pos_ = pos_;
    pos_ += n;
    return c;
  }

  // Steps over the value of a field whose tag was just read. Wire types 3 and 4, the old group
  // markers, count as damage here.
  void skip(int wire) {
    switch (wire) {
      case 0:
        varint();
        break;
      case 1:
        advance(8);
        break;
      case 2:
        advance(length());
        break;
      case 5:
        advance(4);
        break;
      default:
        throw Damaged("unknown wire type");
    }
  }

 private:
  unsigned char byte() {
    if (pos_ >= end_) throw Damaged("a field runs past its end");
    unsigned char b;
    if (in_) {
      // Another cursor on the same stream may have moved it since the last read, so the stream's
      // own position can't be relied on.
      in_->seekg(static_cast<std::streamoff>(pos_));
      char c;
      if (!in_->get(c)) throw Damaged("file ends early");
      b = static_cast<unsigned char>(c);
    } else {
      b = static_cast<unsigned char>(mem_[pos_]);
    }
    ++pos_;
    return b;
  }
  void advance(std::uint64_t n) {
    if (n > end_ - pos_) throw Damaged("a field runs past its end");
    pos_ += n;
  }

  std::istream* in_ = nullptr;
  std::string_view mem_;
  // Stays at or below end_: each move is checked first, which keeps the unsigned end_ - pos_ from
  // wrapping around.
  std::uint64_t pos_;
  std::uint64_t end_;
};

// The fields may come in either order; a missing one stays empty, and if one is repeated the last
// wins.
std::pair<std::string, std::string> parse_entry(const std::string& msg) {
  Cursor c(msg);
  std::string key, value;
  std::uint32_t n;
  int w;
  while (c.field(n, w)) {
    if ((n == ENTRY_KEY || n == ENTRY_VALUE) && w == 2) {
      std::string s = c.bytes(c.length());
      (n == ENTRY_KEY ? key : value) = std::move(s);
    } else {
      c.skip(w);
    }
  }
  return {key, value};
}

void parse_shape(Cursor c, OnnxTensorInfo& t) {
  // Set even when no dimension follows, so a scalar (shape present, dims empty) differs from a
  // tensor without shape information.
  t.has_shape = true;
  std::uint32_t n;
  int w;
  while (c.field(n, w)) {
    if (n != SHAPE_DIM || w != 2) {
      c.skip(w);
      continue;
    }
    Cursor dim = c.window(c.length());
    // Stays -1 unless the dimension carries a number, and is still pushed so that positions hold:
    // a shape of 1, a named size and 80 becomes {1, -1, 80}.
    std::int64_t value = -1;
    std::uint32_t dn;
    int dw;
    while (dim.field(dn, dw)) {
      if (dn == DIM_VALUE && dw == 0) {
        value = static_cast<std::int64_t>(dim.varint());
      } else {
        dim.skip(dw);
      }
    }
    t.dims.push_back(value);
  }
}

OnnxTensorInfo parse_value_info(const std::string& msg) {
  OnnxTensorInfo t;
  Cursor c(msg);
  std::uint32_t n;
  int w;
  while (c.field(n, w)) {
    if (n == VALUE_NAME && w == 2) {
      t.name = c.bytes(c.length());
    } else if (n == VALUE_TYPE && w == 2) {
      Cursor type = c.window(c.length());
      std::uint32_t tn;
      int tw;
      // Only tensor types are looked into; for any other kind elem_type stays 0 and has_shape
      // false.
      while (type.field(tn, tw)) {
        if (tn != TYPE_TENSOR || tw != 2) {
          type.skip(tw);
          continue;
        }
        Cursor tensor = type.window(type.length());
        std::uint32_t xn;
        int xw;
        while (tensor.field(xn, xw)) {
          if (xn == TENSOR_ELEM_TYPE && xw == 0) {
            t.elem_type = static_cast<int>(tensor.varint());
          } else if (xn == TENSOR_SHAPE && xw == 2) {
            parse_shape(tensor.window(tensor.length()), t);
          } else {
            tensor.skip(xw);
          }
        }
      }
    } else {
      c.skip(w);
    }
  }
  return t;
}

// The name of a weight tensor, read from its (possibly huge) message without loading the data.
std::string initializer_name(Cursor c) {
  std::uint32_t n;
  int w;
  while (c.field(n, w)) {
    // Stops at the name; the caller's cursor already stands behind this tensor, so the rest needs
    // no skipping.
    if (n == TENSORPROTO_NAME && w == 2) return c.bytes(c.length());
    c.skip(w);
  }
  return {};
}

}  // namespace

std::optional<std::string> OnnxModelInfo::meta(const std::string& key) const {
  auto it = metadata.find(key);
  if (it == metadata.end() || it->second.empty()) return std::nullopt;
  return it->second;
}

OnnxModelInfo read_onnx_info(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) throw EngineError("sherpa-onnx: the model file " + path.string() + " is missing");
  // A failure here only sets ec, which is tested together with the stream below, before size is
  // used.
  const std::uint64_t size = fs::file_size(path, ec);
  std::ifstream in(path, std::ios::binary);
  if (ec || !in) throw EngineError("sherpa-onnx: cannot read the model file " + path.string());
  if (size == 0) throw EngineError("sherpa-onnx: the model file " + path.string() + " is empty");

  OnnxModelInfo info;
  bool graph = false;
  std::vector<std::string> weights;
  try {
    Cursor top(&in, 0, size);
    std::uint32_t n;
    int w;
    while (top.field(n, w)) {
      if (n == MODEL_METADATA && w == 2) {
        // insert keeps the first entry when a key occurs twice.
        info.metadata.insert(parse_entry(top.bytes(top.length())));
      } else if (n == MODEL_GRAPH && w == 2) {
        // Arbitrary bytes can happen to parse as protobuf fields, so the walk must also have met a
        // graph for the file to count as a model.
        graph = true;
        // The graph holds the weights and can be huge, so it is walked through a window instead of
        // being copied like the small messages.
        Cursor g = top.window(top.length());
        std::uint32_t gn;
        int gw;
        while (g.field(gn, gw)) {
          if ((gn == GRAPH_INPUT || gn == GRAPH_OUTPUT) && gw == 2) {
            OnnxTensorInfo t = parse_value_info(g.bytes(g.length()));
            (gn == GRAPH_INPUT ? info.inputs : info.outputs).push_back(std::move(t));
          } else if (gn == GRAPH_INITIALIZER && gw == 2) {
            weights.push_back(initializer_name(g.window(g.length())));
          } else {
            g.skip(gw);
          }
        }
      } else {
        top.skip(w);
      }
    }
  } catch (const Damaged& e) {
    throw EngineError("sherpa-onnx: the model file " + path.string() + " is damaged (" + e.what() + ")");
  }
  if (!graph) throw EngineError("sherpa-onnx: the model file " + path.string() + " is not an ONNX model");
  // Older exports list their weights among the inputs as well; the runtime doesn't count them.
  std::erase_if(info.inputs, [&](const OnnxTensorInfo& t) {
    // Matched by name, and only after the walk, because the inputs and the weights may appear in
    // any order in the file.
    return std::find(weights.begin(), weights.end(), t.name) != weights.end();
  });
  return info;
}

}  // namespace vv::stt
