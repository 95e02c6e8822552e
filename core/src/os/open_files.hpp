#pragma once
// How many files the process may hold open. A desktop session starts programs with a soft limit of 1,024 and a
// much higher hard one; a neighbour scan of a PC with hundreds of adapters asks for several sockets per adapter,
// and the launcher also holds its windows', proxy's and stores' files.
//
//   os::raise_open_file_limit();   // at start, before any thread
#include "result/result.hpp"

namespace pellora::os {

// Raises the soft limit of open files to the hard one, which any process may do. The processes it starts
// inherit it. "cannot raise the open file limit: {system error}" when the system refuses.
Result<void> raise_open_file_limit();

}  // namespace pellora::os
