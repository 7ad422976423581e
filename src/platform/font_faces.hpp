// The installed font faces the system would draw with, read fresh on every call so a font
// installed since the last call shows up. Blocking (it scans the font folders); any thread but
// the toolkit's. Caller: the fonts list.
#pragma once

#include <string>
#include <vector>

namespace ot::platform {

// The first family name of every fixed-pitch face (one name per face, repeats included, in the
// order the system lists them). Empty when the system's font set can't be read.
std::vector<std::string> monospace_face_families();

}  // namespace ot::platform
