#pragma once

#include <string>

namespace testkit {

// What a file of the shared synthetic recordings (audio/synth/) says, from
// their transcripts.tsv; an unknown file fails the test and gives "".
std::string transcript(const std::string& file);

}  // namespace testkit
