/*
 * Rewrites a model file held in memory in a single pass, appending each part to the output as it
 * is read. quantize_model first maps the type to a file type, then walks the header, the n_mel by
 * n_fft table, the vocabulary and the tensor records with a Reader, whose position is the only
 * parsing state. Because nothing is looked up by offset, the reads must follow the order of the
 * file exactly.
 */
#include "testkit/quantized_model.h"

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace testkit {
namespace {

// The model file type that stores its weights in `type`.
ggml_ftype file_type(ggml_type type) {
  switch (type) {
    case GGML_TYPE_Q4_0: return GGML_FTYPE_MOSTLY_Q4_0;
    case GGML_TYPE_Q4_1: return GGML_FTYPE_MOSTLY_Q4_1;
    case GGML_TYPE_Q1_0: return GGML_FTYPE_MOSTLY_Q1_0;
    case GGML_TYPE_Q5_0: return GGML_FTYPE_MOSTLY_Q5_0;
    case GGML_TYPE_Q5_1: return GGML_FTYPE_MOSTLY_Q5_1;
    case GGML_TYPE_Q8_0: return GGML_FTYPE_MOSTLY_Q8_0;
    case GGML_TYPE_MXFP4: return GGML_FTYPE_MOSTLY_MXFP4;
    case GGML_TYPE_NVFP4: return GGML_FTYPE_MOSTLY_NVFP4;
    case GGML_TYPE_Q2_K: return GGML_FTYPE_MOSTLY_Q2_K;
    case GGML_TYPE_Q3_K: return GGML_FTYPE_MOSTLY_Q3_K;
    case GGML_TYPE_Q4_K: return GGML_FTYPE_MOSTLY_Q4_K;
    case GGML_TYPE_Q5_K: return GGML_FTYPE_MOSTLY_Q5_K;
    case GGML_TYPE_Q6_K: return GGML_FTYPE_MOSTLY_Q6_K;
    case GGML_TYPE_IQ2_XXS: return GGML_FTYPE_MOSTLY_IQ2_XXS;
    case GGML_TYPE_IQ2_XS: return GGML_FTYPE_MOSTLY_IQ2_XS;
    case GGML_TYPE_IQ3_XXS: return GGML_FTYPE_MOSTLY_IQ3_XXS;
    case GGML_TYPE_IQ1_S: return GGML_FTYPE_MOSTLY_IQ1_S;
    case GGML_TYPE_IQ1_M: return GGML_FTYPE_MOSTLY_IQ1_M;
    case GGML_TYPE_IQ4_NL: return GGML_FTYPE_MOSTLY_IQ4_NL;
    case GGML_TYPE_IQ4_XS: return GGML_FTYPE_MOSTLY_IQ4_XS;
    case GGML_TYPE_IQ3_S: return GGML_FTYPE_MOSTLY_IQ3_S;
    case GGML_TYPE_IQ2_S: return GGML_FTYPE_MOSTLY_IQ2_S;
    default: throw std::invalid_argument(std::string("no quantized model file type for ") + ggml_type_name(type));
  }
}

// Walks the bytes front to back through a reference, so the string must outlive it. Integers are
// taken in the machine's own byte order.
class Reader {
 public:
  explicit Reader(const std::string& bytes) : bytes_(bytes) {}

  std::string take(size_t n) {
    // Comparing with what is left avoids the overflow that at_ + n could have; a negative length
    // cast to size_t becomes huge and is rejected here too.
    if (n > bytes_.size() - at_) throw std::runtime_error("not a speech model file: it ends early");
    std::string s = bytes_.substr(at_, n);
    at_ += n;
    return s;
  }
  int32_t i32() {
    int32_t v = 0;
    std::memcpy(&v, take(sizeof v).data(), sizeof v);
    return v;
  }
  bool done() const { return at_ == bytes_.size(); }

 private:
  const std::string& bytes_;
  size_t at_ = 0;
};

void put_i32(std::string& out, int32_t v) { out.append(reinterpret_cast<const char*>(&v), sizeof v); }

// Whether the quantize tool stores this tensor in the quantized type: the
// two-dimensional ones but the positional embeddings and the convolutions'
// biases (stored as one-value rows).
bool quantized(const std::string& name, int32_t n_dims) {
  for (const char* kept : {"encoder.conv1.bias", "encoder.conv2.bias", "encoder.positional_embedding",
                           "decoder.positional_embedding"}) {
    if (name == kept) return false;
  }
  return n_dims == 2;
}

}  // namespace

std::string quantize_model(const std::string& model, ggml_type type) {
  // Done before any reading, so an unsupported type throws whatever the model holds.
  const ggml_ftype ftype = file_type(type);
  Reader in(model);
  std::string out = in.take(4 + 10 * 4);  // magic, hyper-parameters but the file type
  // The old file type is read only to step past it.
  in.i32();
  // The quantization version sits above the file type, which a reader gets back as the remainder
  // by GGML_QNT_VERSION_FACTOR.
  put_i32(out, GGML_QNT_VERSION * GGML_QNT_VERSION_FACTOR + ftype);

  const int32_t n_mel = in.i32(), n_fft = in.i32();
  put_i32(out, n_mel);
  put_i32(out, n_fft);
  out += in.take(4 * static_cast<size_t>(n_mel) * static_cast<size_t>(n_fft));
  const int32_t n_vocab = in.i32();
  put_i32(out, n_vocab);
  for (int32_t i = 0; i < n_vocab; ++i) {
    const int32_t length = in.i32();
    put_i32(out, length);
    out += in.take(static_cast<size_t>(length));
  }

  std::vector<float> values, importance;
  std::vector<char> blocks;
  while (!in.done()) {
    const int32_t n_dims = in.i32(), name_length = in.i32(), ttype = in.i32();
    if (n_dims < 1 || n_dims > 4 || (ttype != GGML_TYPE_F32 && ttype != GGML_TYPE_F16)) {
      throw std::runtime_error("not a speech model file with float weights");
    }
    // Unused dimensions stay 1, so the product below holds for one to four of them: 384 by 51
    // gives 19584 values.
    int64_t ne[4] = {1, 1, 1, 1};
    for (int32_t i = 0; i < n_dims; ++i) ne[i] = in.i32();
    const std::string name = in.take(static_cast<size_t>(name_length));
    const size_t count = static_cast<size_t>(ne[0] * ne[1] * ne[2] * ne[3]);
    const std::string data = in.take(count * ggml_type_size(static_cast<ggml_type>(ttype)));

    const bool quantize = quantized(name, n_dims);
    put_i32(out, n_dims);
    put_i32(out, name_length);
    put_i32(out, quantize ? type : ttype);
    for (int32_t i = 0; i < n_dims; ++i) put_i32(out, static_cast<int32_t>(ne[i]));
    out += name;
    if (!quantize) {
      out += data;
      continue;
    }

    values.resize(count);
    // ggml_quantize_chunk takes 32-bit floats, so half floats are widened first.
    if (ttype == GGML_TYPE_F16) {
      ggml_fp16_to_fp32_row(reinterpret_cast<const ggml_fp16_t*>(data.data()), values.data(),
                            static_cast<int64_t>(count));
    } else {
      std::memcpy(values.data(), data.data(), data.size());
    }
    const int64_t block = ggml_blck_size(type), rows = static_cast<int64_t>(count) / ne[0];
    // Multiplying before dividing counts partial blocks: with 18 bytes per block of 32 values, a
    // row of 80 takes 18 * 80 / 32 = 45 bytes, not the 36 of two whole blocks.
    const size_t row_bytes = ggml_type_size(type) * static_cast<size_t>(ne[0]) / static_cast<size_t>(block);
    blocks.assign(row_bytes * static_cast<size_t>(rows), 0);
    // Other rows keep the zeros assigned above, so the record still has its computed length.
    if (ne[0] % block == 0) {
      // Every value counts the same where the type needs to be told.
      importance.assign(static_cast<size_t>(ne[0]), 1.0f);
      ggml_quantize_chunk(type, values.data(), blocks.data(), 0, rows, ne[0],
                          ggml_quantize_requires_imatrix(type) ? importance.data() : nullptr);
    }
    out.append(blocks.data(), blocks.size());
  }
  return out;
}

}  // namespace testkit
