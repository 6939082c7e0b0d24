// Menu "crop spectrum".
#pragma once

#include "dialogue/session.h"

namespace prismalux {

// Keeps the rows of dat strictly between the borders the user marks, after
// the user confirms.
void crop(Session& s);

}  // namespace prismalux
