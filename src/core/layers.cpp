// TODO: implementation pending.
#include "core/layers.h"
