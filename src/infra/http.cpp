#include "infra/http.hpp"
