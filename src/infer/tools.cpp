// TODO: implementation pending.
#include "infer/tools.h"
