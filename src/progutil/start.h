// The start of a program's entry: what every program does first in main, before it reads its
// options or starts a thread.
//
// Thread safety: Start is called once, by main's thread.
#pragma once

namespace progutil {

// Makes writes to a closed pipe or socket fail with EPIPE instead of ending the process
// (base::IgnoreSigpipe), and raises the soft limit of open files to the hard limit
// (base::RaiseOpenFilesLimit; where that fails the limit stays as it was).
void Start();

}  // namespace progutil
