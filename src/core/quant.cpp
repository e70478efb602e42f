// TODO: implementation pending.
#include "core/quant.h"
