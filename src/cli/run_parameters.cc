#include "cli/run_parameters.h"

RunParameters run_parameters;
