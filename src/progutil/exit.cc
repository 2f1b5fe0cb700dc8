#include "progutil/exit.h"

#include <unistd.h>

#include <cstdio>
#include <iostream>

namespace progutil {

int Exit(const base::Status& st, const Report& report, int status) {
  if (st) return kExitOK;
  if (report) report(st.error());
  ExitNow(status);
}

void FlushStandardStreams() {
  std::cout.flush();
  std::cerr.flush();
  std::clog.flush();
  std::fflush(nullptr);
}

void ExitNow(int status) {
  FlushStandardStreams();
  ::_exit(status);
}

}  // namespace progutil
