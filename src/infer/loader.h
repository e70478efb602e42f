// Loading a model from a parsed weights container: the configuration from the
// metadata strings, every weight by its stored name (quantized on the way in
// when stored as floats) and the optional contrastive head.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/model.h"
#include "core/status.h"
#include "infer/contrastive.h"
#include "infer/safetensors.h"

namespace tarvix {

struct LoadedModel {
  std::shared_ptr<const Model> model;
  std::optional<ContrastiveHead> head;  // absent when any of its tensors is missing or misshapen
};

// Where one configuration value came from, for tools that explain a file.
struct ConfigOrigin {
  const char* field;                 // the ModelConfig field, "d_model"
  const char* key;                   // metadata key it was read from; nullptr: the default
  std::vector<std::string> ignored;  // values present under its keys but not understood
};

// The configuration and, in the order they are read, the origin of each of
// its twelve values.
struct ConfigReading {
  ModelConfig config;
  std::vector<ConfigOrigin> origins;
};

// Reads the configuration from the metadata strings (absent or unparsable
// values give the defaults).
ConfigReading read_config(const SafeTensors& tensors);
ModelConfig config_from_metadata(const SafeTensors& tensors);

// The checks a configuration passes before any weight is read: validate(),
// then a positive ffn_dim when feed-forward blocks are enabled.
Status check_config(const ModelConfig& config);

// What the loader does with one stored tensor.
enum class TensorRole : std::uint8_t {
  Embedding,  // (vocab_size, d_model) floats, required
  Linear,     // a projection (in_feat, out_feat): pre-quantized or quantized at load
  Vector,     // a norm of `length` floats; zeros when absent
  Scalar,     // a gate, the first value; 0 when absent
  Head,       // part of the optional contrastive head
};

struct TensorSlot {
  std::string name;
  TensorRole role;
  std::uint64_t in_feat = 0;   // Linear only
  std::uint64_t out_feat = 0;  // Linear only
  std::uint64_t length = 0;    // Vector: the length used when it is absent
};

// Every tensor name the loader reads for a configuration that passed
// check_config, in the order it reads them.
std::vector<TensorSlot> tensor_slots(const ModelConfig& config);

// The configuration is validated first, then the weights are read in layer
// order; the first failure is returned. Missing weights become zeros and
// other recoverable problems warnings (see warn.h). Allocation failures are
// the caller's to catch.
Result<LoadedModel> load_model(const SafeTensors& tensors);

}  // namespace tarvix
