// A fresh temporary directory removed with its contents at the end of a test.
#pragma once

#include "support/scoped_env.hpp"

namespace llm_testing {

using testing_support::TempDir;

}  // namespace llm_testing
