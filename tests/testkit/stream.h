#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testkit {

// One source's audio, streamed from stream position `origin` in blocks whose
// sizes cycle through `blocks`.
struct Stream {
  std::string source;
  std::vector<int16_t> samples;
  uint64_t origin = 0;
  std::vector<size_t> blocks;
};

// init, then the sources' blocks, always the next block of the source whose
// stream is furthest behind (as a parent capturing both live would send
// them), each source's end-source right after its last block.
std::string stream_input(const std::vector<Stream>& streams);

}  // namespace testkit
