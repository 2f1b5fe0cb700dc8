// Byte streams: small Reader / Writer / Closer / Seeker interfaces and their combinations,
// helpers over them, a reader over a string, a writer into one, and an in-memory pipe.
//
// Contracts: Read with n > 0 returns at least one byte or an error; the end of the stream is an
// error of kind kEOF (EndOfFile()). Write writes all n bytes and returns n, or fails.
//
// Thread safety: an interface promises nothing by itself; StringReader and StringWriter are for
// one thread at a time; both ends of a Pipe may be used and closed from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>

#include "base/error.h"

namespace base {

class Reader {
 public:
  virtual ~Reader() = default;
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  virtual Result<size_t> Write(const char* buf, size_t n) = 0;
};

class Closer {
 public:
  virtual ~Closer() = default;
  virtual Status Close() = 0;
};

class Seeker {
 public:
  virtual ~Seeker() = default;
  // Moves to offset from the start (SEEK_SET), the current position (SEEK_CUR) or the end
  // (SEEK_END); returns the new position from the start.
  virtual Result<int64_t> Seek(int64_t offset, int whence) = 0;
};

class ReadCloser : public virtual Reader, public virtual Closer {};
class WriteCloser : public virtual Writer, public virtual Closer {};
class ReadSeekCloser : public virtual ReadCloser, public virtual Seeker {};

// Reads r to its end; the end itself is no error.
Result<std::string> ReadAll(Reader& r);
// Copies src to dst until src ends; returns the number of bytes copied.
Result<int64_t> Copy(Writer& dst, Reader& src);

// Reads a string it owns. Close does nothing.
class StringReader : public ReadSeekCloser {
 public:
  explicit StringReader(std::string s) : s_(std::move(s)) {}
  Result<size_t> Read(char* buf, size_t n) override;
  Result<int64_t> Seek(int64_t offset, int whence) override;
  Status Close() override { return Ok(); }

 private:
  std::string s_;
  int64_t pos_ = 0;
};

// Collects what is written in a string (a child's output, say). Write never fails.
class StringWriter final : public Writer {
 public:
  Result<size_t> Write(const char* buf, size_t n) override {
    data.append(buf, n);
    return n;
  }
  std::string data;
};

struct PipeState;

// The reading end of a Pipe.
class PipeReader : public ReadCloser {
 public:
  explicit PipeReader(std::shared_ptr<PipeState> s) : s_(std::move(s)) {}
  // Closes the reading end (as Close) unless it was closed already.
  ~PipeReader() override;
  PipeReader(const PipeReader&) = delete;
  PipeReader& operator=(const PipeReader&) = delete;

  // Waits for a writer and takes up to n bytes of its data. Fails with the writer's close
  // error (EndOfFile() for a plain Close) once the writing end is closed, or with ClosedPipe()
  // once this end is.
  Result<size_t> Read(char* buf, size_t n) override;
  // Later and blocked writes fail with ClosedPipe().
  Status Close() override;
  // Later and blocked writes fail with err. The first close of an end sets its error.
  Status CloseWithError(Error err);

 private:
  std::shared_ptr<PipeState> s_;
};

// The writing end of a Pipe.
class PipeWriter : public WriteCloser {
 public:
  explicit PipeWriter(std::shared_ptr<PipeState> s) : s_(std::move(s)) {}
  // Closes the writing end with ClosedPipe() unless it was closed already, so a reader never
  // mistakes an abandoned writer for the end of the data.
  ~PipeWriter() override;
  PipeWriter(const PipeWriter&) = delete;
  PipeWriter& operator=(const PipeWriter&) = delete;

  // Returns once readers have taken all n bytes. Fails with the reader's close error
  // (ClosedPipe() for a plain Close) once the reading end is closed, or with ClosedPipe() once
  // this end is. Concurrent writes take turns.
  Result<size_t> Write(const char* buf, size_t n) override;
  // Readers get EndOfFile() after the data already written.
  Status Close() override;
  // Readers get err instead of EndOfFile(). The first close of an end sets its error.
  Status CloseWithError(Error err);

 private:
  std::shared_ptr<PipeState> s_;
};

// A synchronous in-memory pipe without a buffer: each write waits until reads have consumed
// all of it.
std::pair<std::shared_ptr<PipeReader>, std::shared_ptr<PipeWriter>> Pipe();

}  // namespace base
