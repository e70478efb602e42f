// TODO: implementation pending.
#include "core/attn.h"
