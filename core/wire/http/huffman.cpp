// The code lives in the HTTP/2 library, which offers it only through its header-block coder: a
// block of one literal field carries the string in and out.
#include "core/wire/http/huffman.h"

#include <nghttp2/nghttp2.h>

#include <memory>

namespace kestrune::http {

namespace {

struct InflaterDeleter {
  void operator()(nghttp2_hd_inflater* inflater) const { nghttp2_hd_inflate_del(inflater); }
};
struct DeflaterDeleter {
  void operator()(nghttp2_hd_deflater* deflater) const { nghttp2_hd_deflate_del(deflater); }
};

// An HPACK prefixed integer with a 7-bit prefix under the flag bit.
void PutLength(Bytes& out, uint8_t flag, size_t length) {
  if (length < 127) {
    out.push_back(static_cast<uint8_t>(flag | length));
    return;
  }
  out.push_back(static_cast<uint8_t>(flag | 127));
  length -= 127;
  while (length >= 128) {
    out.push_back(static_cast<uint8_t>(length % 128 + 128));
    length /= 128;
  }
  out.push_back(static_cast<uint8_t>(length));
}

// Reads a 7-bit-prefix length; false when the block is not what the coder is known to write.
bool TakeLength(ByteReader& reader, size_t& length) {
  auto first = reader.U8();
  if (!first) return false;
  length = *first & 0x7f;
  if (length < 127) return true;
  for (int shift = 0; shift < 28; shift += 7) {
    auto next = reader.U8();
    if (!next) return false;
    length += static_cast<size_t>(*next & 0x7f) << shift;
    if ((*next & 0x80) == 0) return true;
  }
  return false;
}

}  // namespace

Result<std::string> HuffmanDecode(ByteView coded) {
  // One for each call: kept per thread, it would have to be freed when the thread ends, and with
  // MinGW a thread's storage is gone before the destructors of what it holds run.
  std::unique_ptr<nghttp2_hd_inflater, InflaterDeleter> inflater;
  nghttp2_hd_inflater* made = nullptr;
  if (nghttp2_hd_inflate_new(&made) != 0) return Fail(kErrOutOfMemory);
  inflater.reset(made);
  // Literal without indexing, a one-byte name, then the coded value.
  Bytes block = {0x00, 0x01, 'x'};
  PutLength(block, 0x80, coded.size());
  Append(block, coded);
  std::string text;
  const uint8_t* in = block.data();
  size_t left = block.size();
  bool got = false;
  while (true) {
    nghttp2_nv nv;
    int flags = 0;
    const ssize_t used = nghttp2_hd_inflate_hd2(inflater.get(), &nv, &flags, in, left, 1);
    if (used < 0) return Fail(kErrHuffman);
    in += used;
    left -= static_cast<size_t>(used);
    if (flags & NGHTTP2_HD_INFLATE_EMIT) {
      text.assign(reinterpret_cast<const char*>(nv.value), nv.valuelen);
      got = true;
    }
    if (flags & NGHTTP2_HD_INFLATE_FINAL) {
      nghttp2_hd_inflate_end_headers(inflater.get());
      break;
    }
    if (used == 0 && left == 0) break;
  }
  if (!got) return Fail(kErrHuffman);
  return text;
}

std::optional<Bytes> HuffmanEncode(std::string_view text) {
  // One for each call, as above.
  std::unique_ptr<nghttp2_hd_deflater, DeflaterDeleter> deflater;
  nghttp2_hd_deflater* made = nullptr;
  if (nghttp2_hd_deflate_new(&made, 0) != 0) return std::nullopt;
  deflater.reset(made);
  uint8_t name = 'x';
  nghttp2_nv nv{&name, reinterpret_cast<uint8_t*>(const_cast<char*>(text.data())), 1, text.size(),
                NGHTTP2_NV_FLAG_NO_INDEX};
  Bytes block(nghttp2_hd_deflate_bound(deflater.get(), &nv, 1));
  const ssize_t written = nghttp2_hd_deflate_hd(deflater.get(), block.data(), block.size(), &nv, 1);
  if (written < 0) return std::nullopt;
  ByteReader reader(ByteView(block).first(static_cast<size_t>(written)));
  // Table size updates first (001xxxxx), then a never-indexed literal with a new name (0x10).
  uint8_t first = 0;
  while (true) {
    auto byte = reader.U8();
    if (!byte) return std::nullopt;
    first = *byte;
    if ((first & 0xe0) != 0x20) break;
    while ((first & 0x1f) == 0x1f) {  // a continued size
      auto more = reader.U8();
      if (!more) return std::nullopt;
      if ((*more & 0x80) == 0) break;
    }
  }
  if (first != 0x10) return std::nullopt;
  size_t length = 0;
  if (!TakeLength(reader, length) || !reader.Skip(length)) return std::nullopt;
  const auto flag = reader.rest().empty() ? 0 : reader.rest()[0] & 0x80;
  if (flag == 0 || !TakeLength(reader, length)) return std::nullopt;
  auto value = reader.Take(length);
  if (!value) return std::nullopt;
  return ToBytes(*value);
}

}  // namespace kestrune::http
