#include "progutil/start.h"

#include "base/process.h"

namespace progutil {

void Start() {
  base::IgnoreSigpipe();
  base::RaiseOpenFilesLimit();
}

}  // namespace progutil
