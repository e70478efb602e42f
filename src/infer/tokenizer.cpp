// TODO: implementation pending.
#include "infer/tokenizer.h"
