// Sync: a reader/writer lock per key in front of a store. Loads of a key share its lock and
// hold it until the loaded object is closed (from any thread); a store of the key takes it
// exclusively, and while a store waits, new loads of the key wait behind it. Different keys
// never wait for each other. A wait for a key's lock parks a task that can park (base/park.h):
// it holds no thread meanwhile.
//
// Thread safety: the returned store is safe for concurrent use.
#pragma once

#include <memory>

#include "objstore/objstore.h"

namespace objstore {

// The locked store over store; a null store stops the process ("objstore.Sync nil store").
// A load or store whose context ends while it waits for the key's lock answers the context's
// error.
std::shared_ptr<Interface> Sync(std::shared_ptr<Interface> store);

}  // namespace objstore
