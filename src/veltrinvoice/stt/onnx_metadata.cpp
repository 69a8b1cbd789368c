/*
 * Collects the metadata key/value pairs of a model file in one forward pass over its top-level
 * protobuf fields, seeking past everything else, the graph included. The field decoding sits in
 * Reader and works the same on the file and on an entry already copied into memory. The decoding
 * errors carry only a short reason; read_onnx_metadata catches them and throws again with the path
 * added.
 */
#include "veltrinvoice/stt/onnx_metadata.h"

#include <cstdint>
#include <fstream>
#include <optional>
#include <system_error>

#include "veltrinvoice/stt/engine.h"

namespace vv::stt {

namespace fs = std::filesystem;

namespace {

// ModelProto.metadata_props; StringStringEntryProto.key and .value.
constexpr std::uint64_t FIELD_METADATA = 14;
constexpr std::uint64_t FIELD_KEY = 1;
constexpr std::uint64_t FIELD_VALUE = 2;
// One metadata entry is a few bytes in every real model; anything this large is not one.
constexpr std::uint64_t MAX_ENTRY_BYTES = 16u << 20;

// The low three bits of a tag. The group markers 3 and 4 are left out, so skip_field rejects them.
enum WireType : std::uint64_t { VARINT = 0, FIXED64 = 1, BYTES = 2, FIXED32 = 5 };

// Reads protobuf fields from a byte source with a known end; every length is checked
// against what is left, so a corrupt file can't make it read or skip past its end.
class Reader {
 public:
  // The contract for both sources: byte() reports the end as an empty value, while skip() and
  // take() trust n. Callers must first have compared n with left(), as length() and fixed() do.
  virtual ~Reader() = default;
  virtual std::uint64_t left() const = 0;
  virtual std::optional<std::uint8_t> byte() = 0;
  virtual void skip(std::uint64_t n) = 0;
  virtual std::string take(std::uint64_t n) = 0;

  // Lowest seven bits first, the high bit marking continuation: 96 01 gives 22 + (1 << 7) = 150.
  // Running out of bytes midway is an error, as is a number longer than ten bytes.
  std::uint64_t varint() {
    std::uint64_t value = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      std::optional<std::uint8_t> b = byte();
      if (!b) throw EngineError("truncated");
      value |= static_cast<std::uint64_t>(*b & 0x7f) << shift;
      if (!(*b & 0x80)) return value;
    }
    throw EngineError("malformed number");
  }
  std::uint64_t length() {
    std::uint64_t n = varint();
    if (n > left()) throw EngineError("a field runs past the end");
    return n;
  }
  void skip_field(std::uint64_t wire) {
    switch (wire) {
      case VARINT: varint(); break;
      case FIXED64: fixed(8); break;
      case BYTES: skip(length()); break;
      case FIXED32: fixed(4); break;
      default: throw EngineError("unknown field encoding");
    }
  }

 private:
  void fixed(std::uint64_t n) {
    if (n > left()) throw EngineError("truncated");
    skip(n);
  }
};

// Reads without seeking first, so pos_ must match the stream's position at all times; nothing else
// may move the stream while this reader is in use.
class FileReader : public Reader {
 public:
  FileReader(std::ifstream& in, std::uint64_t size) : in_(in), size_(size) {}
  std::uint64_t left() const override { return size_ - pos_; }
  std::optional<std::uint8_t> byte() override {
    if (pos_ >= size_) return std::nullopt;
    char c;
    if (!in_.get(c)) throw EngineError("read error");
    ++pos_;
    return static_cast<std::uint8_t>(c);
  }
  void skip(std::uint64_t n) override {
    // The seek is absolute, from the start of the file, so pos_ has to be advanced before it.
    pos_ += n;
    in_.seekg(static_cast<std::streamoff>(pos_));
    if (!in_) throw EngineError("read error");
  }
  std::string take(std::uint64_t n) override {
    // Allocates n bytes up front, so the caller has to bound n beforehand.
    std::string out(n, '\0');
    if (n > 0 && !in_.read(out.data(), static_cast<std::streamsize>(n))) throw EngineError("read error");
    pos_ += n;
    return out;
  }

 private:
  std::ifstream& in_;
  std::uint64_t size_;
  std::uint64_t pos_ = 0;
};

// Keeps a reference, not a copy: the string must outlive the reader.
class BytesReader : public Reader {
 public:
  explicit BytesReader(const std::string& data) : data_(data) {}
  std::uint64_t left() const override { return data_.size() - pos_; }
  std::optional<std::uint8_t> byte() override {
    if (pos_ >= data_.size()) return std::nullopt;
    return static_cast<std::uint8_t>(data_[pos_++]);
  }
  void skip(std::uint64_t n) override { pos_ += static_cast<std::size_t>(n); }
  std::string take(std::uint64_t n) override {
    std::string out = data_.substr(pos_, static_cast<std::size_t>(n));
    pos_ += static_cast<std::size_t>(n);
    return out;
  }

 private:
  const std::string& data_;
  std::size_t pos_ = 0;
};

// Parses one entry and adds it to out. Key and value may come in either order, and a missing one
// stays empty.
void read_entry(const std::string& bytes, std::map<std::string, std::string>& out) {
  BytesReader r(bytes);
  std::string key, value;
  while (r.left() > 0) {
    const std::uint64_t tag = r.varint();
    const std::uint64_t field = tag >> 3, wire = tag & 7;
    if ((field == FIELD_KEY || field == FIELD_VALUE) && wire == BYTES) {
      std::string s = r.take(r.length());
      (field == FIELD_KEY ? key : value) = std::move(s);
    } else {
      r.skip_field(wire);
    }
  }
  // Assignment lets a later entry replace an earlier one with the same key.
  out[key] = value;
}

}  // namespace

std::map<std::string, std::string> read_onnx_metadata(const fs::path& path) {
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(path, ec);
  std::ifstream in(path, std::ios::binary);
  if (ec || !in) throw EngineError("cannot read the model file " + path.string());
  std::map<std::string, std::string> out;
  try {
    FileReader r(in, size);
    // Thrown inside the try block so that this message gets the path too.
    if (size == 0) throw EngineError("empty file");
    // A file whose fields all parse but include no metadata yields an empty map, not an error.
    while (r.left() > 0) {
      const std::uint64_t tag = r.varint();
      const std::uint64_t field = tag >> 3, wire = tag & 7;
      if (field == 0) throw EngineError("malformed field");
      if (field == FIELD_METADATA && wire == BYTES) {
        const std::uint64_t n = r.length();
        // length() only bounds n by the rest of the file, which can be very large, so this limit
        // must come before take() allocates.
        if (n > MAX_ENTRY_BYTES) throw EngineError("oversized metadata entry");
        read_entry(r.take(n), out);
      } else {
        r.skip_field(wire);
      }
    }
  } catch (const EngineError& e) {
    throw EngineError("not a readable ONNX model: " + path.string() + " (" + e.what() + ")");
  }
  return out;
}

}  // namespace vv::stt
