// Finding what a name denotes without being led by other users' links.
#pragma once

#include <string>

#include "base/descriptor.h"

namespace prismalux {

// Opens the folder that holds what `name` finally denotes, walking the name
// one part at a time from one open folder to the next and following
// symbolic links as the kernel's protected-symlinks rule would, for every
// part: a link in a sticky, world-writable folder (/tmp) is followed only
// when it belongs to the follower or to the folder's owner. `base` is the
// last part: not a link, or absent. Empty, or why not.
std::string open_folder_of(const std::string& name, Fd& folder, std::string& base);

}  // namespace prismalux
