// Random identifiers.
#pragma once

#include <string>

namespace core {

// Returns a random version-4 UUID in its 36-character lower-case form.
std::string uuid4();

}  // namespace core
