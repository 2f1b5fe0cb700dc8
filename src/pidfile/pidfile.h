// The pid file: the decimal id of a running process, written whole by one rename, and the check
// whether a pid file names a given live process.
//
// The file holds the id in decimal ASCII digits and nothing else (mode 0644); its directory is
// created with any missing ancestors (mode 0755, subject to the umask). Readers never see a
// half-written file: the content is written into a temporary file beside it, which then takes
// the file's name by rename. Nothing here removes a pid file.
//
// Thread safety: the functions keep no state and hold no locks; they may be called from any
// thread.
#pragma once

#include <sys/types.h>
#include <string>
#include <string_view>

#include "base/error.h"

namespace pidfile {

// "pidfile: no process found": the file is missing or unreadable, holds no positive number, or
// names no live process.
base::Error NoProcessError();
// "pidfile: mismatched process found": the file names another live process.
base::Error MismatchedProcessError();
bool IsNoProcess(const base::Error& err);
bool IsMismatchedProcess(const base::Error& err);
// Whether err is Check's answer for a failure that says nothing of the file nor of the process
// it names: the system's call failed for want of descriptors or memory, or was interrupted
// (EMFILE, ENFILE, ENOMEM, EAGAIN, EINTR). Its text is the call's ("open <path>: too many open
// files"); the same check may well succeed later.
bool IsTransient(const base::Error& err);

// Writes the calling process's id at path, unless the file already names a live process:
// then the result of Check (OK when it is this process, else the mismatched-process error)
// and nothing is written; nor is anything written after a transient error of Check, which is
// returned. File-system errors are returned as they are. An empty path ends the
// process as a broken invariant.
base::Status New(const std::string& path);

// OK when the file at path names the live process pid; the mismatched-process error when it
// names another live process; a transient error (IsTransient) when the file or the process's
// entry could not be looked at for a passing reason; the no-process error in every other case
// (no file, one that cannot be read, no positive number, no such process). White space around
// the number is ignored. An empty path or a pid not above zero ends the process as a broken
// invariant.
base::Status Check(const std::string& path, pid_t pid);

// Replaces the file at path with content in one rename, through a temporary file of the same
// directory named after path's last element and a random decimal suffix, created exclusively
// and given mode (not subject to the umask). On any failure the temporary file is removed.
base::Status NewAtomicFile(const std::string& path, mode_t mode, std::string_view content);

// Whether a process with this id exists (its /proc entry can be examined).
bool ProcessExists(pid_t pid);

}  // namespace pidfile
