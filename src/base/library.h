// Parts of the program kept in libraries of their own (plot windows, FITS),
// loaded when first needed so that the program starts at once.
#pragma once

#include <string>

namespace prismalux {

// The folder of the running program, with a final "/" ("" when unknown).
std::string program_dir();

// The address of `symbol` in the library `file` (found beside the program,
// else on the usual library path), or nullptr with `error` set.
void* load_library_symbol(const std::string& file, const char* symbol, std::string& error);

}  // namespace prismalux
