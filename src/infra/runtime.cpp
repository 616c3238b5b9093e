#include "infra/runtime.hpp"
