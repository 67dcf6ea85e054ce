/*
 * Reads and writes mono 16-bit WAV files and scales samples to floats. Header fields are put
 * together byte by byte, but samples are copied raw in both directions, which relies on a
 * little-endian host.
 */
#include "testkit/wav.h"

#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace testkit {

std::vector<int16_t> read_wav(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto u16 = [&](size_t at) { return uint16_t(uint8_t(bytes[at]) | uint8_t(bytes[at + 1]) << 8); };
  const auto u32 = [&](size_t at) { return uint32_t(u16(at)) | uint32_t(u16(at + 2)) << 16; };
  if (bytes.size() < 12 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 4, "WAVE") != 0) {
    throw std::runtime_error("not a WAV file: " + path);
  }
  bool format_ok = false;
  for (size_t at = 12; at + 8 <= bytes.size();) {
    const std::string id = bytes.substr(at, 4);
    const size_t size = u32(at + 4);
    if (id == "fmt ") {
      // Offsets include the chunk's 8-byte header: format tag 1 (PCM), one channel, 16 bits. The
      // sample rate is not checked, so a caller that needs 16 kHz must know its file.
      format_ok = u16(at + 8) == 1 && u16(at + 10) == 1 && u16(at + 22) == 16;
    } else if (id == "data") {
      if (!format_ok) throw std::runtime_error("not 16-bit PCM mono: " + path);
      // A size beyond the end of the file is cut to the bytes present, and an odd last byte is
      // dropped: 7 bytes give 3 samples.
      const size_t n = std::min(size, bytes.size() - at - 8) / 2;
      std::vector<int16_t> samples(n);
      std::memcpy(samples.data(), bytes.data() + at + 8, n * 2);
      return samples;
    }
    // Chunks are padded to an even length: a size of 5 moves on by 8 + 5 + 1 = 14 bytes.
    at += 8 + size + (size & 1);
  }
  throw std::runtime_error("no data chunk: " + path);
}

std::vector<float> to_float(const std::vector<int16_t>& samples) {
  std::vector<float> out(samples.size());
  // -32768 becomes exactly -1, and 32767 stays just below 1.
  for (size_t i = 0; i < samples.size(); ++i) out[i] = static_cast<float>(samples[i]) / 32768.0f;
  return out;
}

void write_wav(const std::string& path, const std::vector<int16_t>& samples) {
  std::ofstream out(path, std::ios::binary);
  auto u32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) out.put(static_cast<char>(v >> (8 * i)));
  };
  auto u16 = [&](uint16_t v) {
    out.put(static_cast<char>(v));
    out.put(static_cast<char>(v >> 8));
  };
  const uint32_t bytes = static_cast<uint32_t>(samples.size() * 2);
  out.write("RIFF", 4);
  // The RIFF size leaves out its own first 8 bytes: 44 header bytes less 8 is 36.
  u32(36 + bytes);
  out.write("WAVEfmt ", 8);
  u32(16), u16(1), u16(1), u32(16000), u32(32000), u16(2), u16(16);
  out.write("data", 4);
  u32(bytes);
  out.write(reinterpret_cast<const char*>(samples.data()), bytes);
  if (!out) throw std::runtime_error("cannot write " + path);
}

}  // namespace testkit
