/*
 * Finds a recording's text by scanning a tab-separated table from the top, so the first row with
 * that name wins.
 */
#include "testkit/transcripts.h"

#include <fstream>

#include <gtest/gtest.h>

#include "testkit/child.h"

namespace testkit {

std::string transcript(const std::string& file) {
  std::ifstream in(shared_path("audio/synth/transcripts.tsv"));
  std::string line;
  while (std::getline(in, line)) {
    const size_t tab = line.find('\t');
    // Later tabs stay in the text.
    if (tab != std::string::npos && line.substr(0, tab) == file) return line.substr(tab + 1);
  }
  ADD_FAILURE() << "no transcript for " << file;
  return "";
}

}  // namespace testkit
