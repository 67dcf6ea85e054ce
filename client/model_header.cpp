#include "model_header.h"

#include <fstream>

namespace varden::transcribe {

std::optional<ModelHeader> ModelHeader::read(const std::string& path) {
  // The magic "ggml" as a little-endian 32-bit number, then eleven 32-bit
  // numbers: n_vocab, the audio encoder's context, width, heads and layers,
  // the text decoder's context, width, heads and layers, n_mels and ftype.
  constexpr uint32_t kMagic = 0x67676d6c;
  std::ifstream in(path, std::ios::binary);
  unsigned char bytes[4 * 12];
  if (!in.read(reinterpret_cast<char*>(bytes), sizeof bytes)) return std::nullopt;
  auto word = [&](int i) {
    return static_cast<uint32_t>(bytes[4 * i]) | static_cast<uint32_t>(bytes[4 * i + 1]) << 8 |
           static_cast<uint32_t>(bytes[4 * i + 2]) << 16 | static_cast<uint32_t>(bytes[4 * i + 3]) << 24;
  };
  if (word(0) != kMagic) return std::nullopt;
  ModelHeader h;
  h.n_vocab = static_cast<int32_t>(word(1));
  h.n_text_ctx = static_cast<int32_t>(word(6));
  if (h.n_vocab <= 0) return std::nullopt;
  return h;
}

}  // namespace varden::transcribe
