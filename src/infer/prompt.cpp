// TODO: implementation pending.
#include "infer/prompt.h"
