#pragma once

#include <sys/stat.h>

#include <stdexcept>
#include <string>

namespace varden::transcribe {

// A failed write of the user's output.
struct WriteError : std::runtime_error {
  WriteError(const std::string& what, bool reader_gone)
      : std::runtime_error(what), reader_gone(reader_gone) {}
  bool reader_gone;  // the output is a pipe nobody reads any more
};

// Where the user's output goes: standard output, or the path the user
// named.
//
// A regular file (or a new one), also through a symlink, appears under its
// name only once the run has succeeded. Where a rename keeps what a shell's
// redirection keeps, it is written under a temporary name beside the file
// (beside a symlink's target, so the symlink stays and the target changes)
// and renamed into place by commit(), with the mode and group of the file
// it replaces: a failed or interrupted run never leaves a file that looks
// complete, and leaves an older file of that name as it was. Where a
// rename would not (a folder this user may not write, a file of another
// owner, with other hard links or with an ACL), the output waits in a
// temporary file elsewhere and commit() writes it into the file in place.
// A file this user could not overwrite with a redirection is refused at
// once; a finished output that cannot be put in place is kept, and the
// error names where.
//
// Anything else (a FIFO, a character device, /dev/stdout, a process
// substitution's /dev/fd/N) is opened and written directly, as a shell's
// redirection would: what a failed run wrote before it failed stays there.
class OutputFile {
 public:
  // Standard output.
  OutputFile();
  // Opens `path` directly, or creates the temporary file beside the file it
  // names. Throws std::runtime_error naming the file when it cannot.
  explicit OutputFile(const std::string& path);
  // Removes the temporary file unless it was committed.
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Writes all of `text`. Throws WriteError with the reason (a full disk,
  // a closed pipe, ...).
  void write(const std::string& text);
  // Whether standard output is a pipe or socket whose reader has gone, so
  // that a client writing nothing for a while still notices at once.
  bool reader_gone() const;
  // Makes the output complete: flushes the file to disk and renames it to
  // its name, or writes it into the file in place (for a path written
  // directly: closes it). Throws WriteError.
  void commit();

  // Whether the output `path` names the same file as the input `input`
  // ("-": standard input), through links too: writing it would destroy
  // the audio. False where either does not exist.
  static bool same_file(const std::string& path, const std::string& input);

  // Removes the temporary file of the output being written, if any. Safe in
  // a signal handler: for a client interrupted by the user.
  static void remove_unfinished();

 private:
  // Whether a rename over the existing file (`st`, in `dir`) keeps what a
  // redirection keeps.
  bool replaceable(const std::string& dir, const struct stat& st) const;
  // Creates the temporary file from the mkostemp pattern `name`.
  void create_temporary(std::string name, const std::string& path);
  void discard_temporary();
  void commit_in_place();
  // Keeps the finished temporary file and throws WriteError naming it.
  [[noreturn]] void keep_temporary(int err);

  int fd_ = 1;
  int in_place_ = -1;      // the existing file, written in place at commit
  std::string path_;       // as the user named it; "" for standard output
  std::string target_;     // the file renamed over at commit; "" when written directly
  std::string temporary_;  // the file written until commit
  bool committed_ = false;
  bool kept_ = false;      // the temporary file outlives a failed commit
};

}  // namespace varden::transcribe
