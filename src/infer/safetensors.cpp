// TODO: implementation pending.
#include "infer/safetensors.h"
