// Writing a file so that it either appears complete or not at all: the data
// go to a temporary file beside the target, which replaces the target only
// when everything has been written.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace prismalux {

// Appends bytes to the file being written; false once writing has failed.
using WriteBytes = std::function<bool(std::string_view)>;

// Calls `produce` with a writer, then puts the file in place. `produce`
// returns an empty string, or the reason it could not produce the data.
// Returns an empty string on success, else the reason; an existing file of
// that name is then left untouched.
std::string write_file_atomically(const std::string& path,
                                  const std::function<std::string(const WriteBytes&)>& produce);

// The same for a writer that creates the file itself from its name: `create`
// makes the (not yet existing) temporary file it is given and returns an
// empty string, or the reason it failed.
std::string write_new_file_atomically(const std::string& path,
                                      const std::function<std::string(const std::string&)>& create);

}  // namespace prismalux
