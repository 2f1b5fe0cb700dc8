// The debug store: device records as files in a local directory, one per device, each holding
// the device's Device_State in the Protocol Buffers JSON mapping. It is the writable face of the
// Backend and never turns read-only. Records are written and read through an object store
// (objstore::Interface) keyed by device id; a listing function names the records that exist.
//
// Ids are refused before they become keys when they are empty, "." or "..", or hold "/" or a
// NUL byte: such a record would land outside the listed directory and be lost on reload.
//
// Range refuses, with an error that names the record's key (its file name), a record larger
// than kMaxRecordBytes, one that does not decode, one whose id the store would refuse and one
// whose id is not its key.
//
// Thread safety: ObjectStore is safe for concurrent use when its Data is; Range calls its
// callback on a listing task, one record at a time, while the caller waits.
#pragma once

#include <google/protobuf/util/json_util.h>

#include <functional>
#include <memory>
#include <string>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "cmd/tsy-devices/device/backend.h"
#include "objstore/objstore.h"

namespace tsydevices::kvstore {

using device::Device_State;

// The largest record Range reads: far above what a device's record holds (at most ten scans,
// each within the publish limits), far below what would strain the process.
inline constexpr size_t kMaxRecordBytes = size_t{64} << 20;

// How one record becomes bytes and back.
class Encoding {
 public:
  virtual ~Encoding() = default;
  virtual base::Status Marshal(base::Writer& w, const Device_State& record) = 0;
  virtual base::Status Unmarshal(base::Reader& r, Device_State* record) = 0;
};

// The Protocol Buffers JSON mapping. The defaults write the schema's field names with
// two-blank indentation and refuse unknown fields when reading.
class JSONEncoding : public Encoding {
 public:
  JSONEncoding();
  google::protobuf::util::JsonPrintOptions Marshaler;
  google::protobuf::util::JsonParseOptions Unmarshaler;

  base::Status Marshal(base::Writer& w, const Device_State& record) override;
  // Reads the first JSON value; whatever follows it is ignored.
  base::Status Unmarshal(base::Reader& r, Device_State* record) override;
};

// Hands fn the id of every record to read; stops early when ctx ends.
using IDFunc =
    std::function<base::Status(const base::Context&, const std::function<void(std::string)>& fn)>;

// The names of the entries of dir that are not directories, in ascending order.
IDFunc ReadDir(std::string dir);

class ObjectStore : public device::ReadWriteBackend, public device::ReadOnlyBackend {
 public:
  std::shared_ptr<Encoding> encoding;
  std::shared_ptr<objstore::Interface> Data;
  IDFunc RangeFunc;
  IDFunc SubscribeFunc;  // may be empty

  base::Status Store(const base::Context& ctx, const Device_State& record) override;
  base::Status Delete(const base::Context& ctx, const std::string& id) override;
  base::Status Range(const base::Context& ctx, const device::RecordFunc& fn) override;
  base::Status Subscribe(const base::Context& ctx, const device::RecordFunc& fn) override;
  // Neither queue ever delivers.
  base::Chan<device::ReadOnlyBackendPtr> ReadOnly() override { return ro_; }
  base::Chan<device::ReadWriteBackendPtr> ReadWrite() override { return rw_; }

 private:
  base::Status Walk(const base::Context& ctx, const IDFunc& list, const device::RecordFunc& fn);
  base::Chan<device::ReadOnlyBackendPtr> ro_;
  base::Chan<device::ReadWriteBackendPtr> rw_;
};

// The store that start-up builds for the debug backend: JSON records in files directly in
// path, of which only regular files are read (no link is followed, no named pipe waited for).
// The temporary files of writes that a killed process cut off are removed first.
std::shared_ptr<ObjectStore> NewDebugStore(const std::string& path);

}  // namespace tsydevices::kvstore
