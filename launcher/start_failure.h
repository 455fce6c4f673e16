#pragma once

#include <string>

namespace vexil {

// What a person is told when the installer library cannot be loaded: what is
// missing on this system and what to do about it, from the loader's message.
std::string installerLoadFailureText(const std::string& loaderMessage);

}  // namespace vexil
