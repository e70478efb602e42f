// Loading a model from a parsed weights container: the configuration from the
// metadata strings, every weight by its stored name (quantized on the way in
// when stored as floats) and the optional contrastive head.
#pragma once

#include <memory>
#include <optional>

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

// Reads the configuration from the metadata strings (absent or unparsable
// values give the defaults).
ModelConfig config_from_metadata(const SafeTensors& tensors);

// The configuration is validated first, then the weights are read in layer
// order; the first failure is returned. Missing weights become zeros and
// other recoverable problems warnings (see warn.h). Allocation failures are
// the caller's to catch.
Result<LoadedModel> load_model(const SafeTensors& tensors);

}  // namespace tarvix
