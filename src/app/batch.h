// Many files, one outcome each, on several threads: what `prismalux apply`
// and `prismalux extract` share (the output names, the run in input order
// with its progress bar, Ctrl-C, skipping and the summary's counts).
#pragma once

#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "output/export.h"
#include "output/file_writer.h"

namespace prismalux {

// The options every run over many files takes.
struct BatchOptions {
  SpectrumFormat format = SpectrumFormat::Fits;
  std::string output_dir;
  int jobs = 0;  // 0: one per core
  bool force = false;
};

// Takes `name` ("--format", "--output-dir", "--jobs", "--force") into `o`:
// true when it is one of them; a bad value sets `error`.
bool batch_option(const std::string& name, const std::string& value, BatchOptions& o, std::string& error);

struct Outcome {
  enum Kind { Done, Failed, Skipped } kind = Failed;
  std::string line;  // what is printed for the file
};

// `base` (a file name) in `dir`, or as it is when `dir` is empty.
std::string output_in(const std::string& dir, const std::string& base);

// Each file's output name, and the outcome already known for files that
// would write one name twice or over an input (`files` and `also_read`).
struct Plan {
  std::vector<std::string> outputs;
  std::vector<std::optional<Outcome>> known;
};
Plan plan_outputs(const std::vector<std::string>& files, const std::vector<std::string>& also_read,
                  std::vector<std::string> outputs, const std::string& output_dir);

// What stands before writing `output` for `name`: an output whose write in
// place was killed is put back first (or said to be lost in `notes`); an
// existing one skips the file unless `force`.
std::optional<Outcome> before_writing(const std::string& name, const std::string& output, bool force,
                                      std::vector<std::string>& notes);

// The outcome of writing `output` for `name`; `done` when written.
Outcome after_writing(const WriteStatus& status, const std::string& name, const std::string& output, Outcome done);

// "name -> output (note; note)".
std::string done_line(const std::string& name, const std::string& output, const std::vector<std::string>& notes);

struct Summary {
  size_t done = 0, failed = 0, skipped = 0, not_started = 0;
};

// one(i) for every file on `jobs` threads; each file's line printed as soon
// as it and those before it are done (failures on `err`), with a progress
// bar on `err` when `progress`. Ctrl-C: no new file is begun. Not enough
// memory for a file is its failure.
Summary run_batch(const std::vector<std::string>& files, int jobs, const Plan& plan,
                  const std::function<Outcome(size_t)>& one, std::ostream& out, std::ostream& err, bool progress);

}  // namespace prismalux
