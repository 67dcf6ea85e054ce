#pragma once

#include <string>

#include <ggml.h>

namespace testkit {

// The speech model file `model` (its bytes, with 32- and 16-bit float
// weights) with its weights in `type`, as the speech library's quantize tool
// writes it: the file type in the header says `type`, and every
// two-dimensional weight except the positional embeddings and the
// convolutions' biases is stored in `type` (with every value of equal importance, for the types that quantize
// by importance only); everything else is copied.
//
// Rows that the type's block does not divide are written as that tool writes
// them too, with the byte count the tensor library's row size gives for
// them (which is not whole blocks) and meaningless contents: such a file
// cannot be loaded.
//
// Throws std::invalid_argument for a type that no model file type names, and
// std::runtime_error when `model` is not a speech model file with float
// weights.
std::string quantize_model(const std::string& model, ggml_type type);

}  // namespace testkit
