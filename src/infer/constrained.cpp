// TODO: implementation pending.
#include "infer/constrained.h"
