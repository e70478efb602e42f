// TODO: implementation pending.
#include "infer/engine.h"
