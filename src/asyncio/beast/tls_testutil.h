// Test support: a self-signed certificate and key made with the openssl command in a temporary
// folder of the test's own (removed at the end), for TLS peers of the tests.
//
// Thread safety: make and destroy on one thread; the paths are plain values.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "base/command.h"
#include "base/context.h"

namespace asyncio::beast::testutil {

class SelfSigned {
 public:
  // "/CN=<name>"; ok() tells whether the files were made.
  explicit SelfSigned(const std::string& name = "device") {
    char tmpl[] = "/tmp/pellix-tls-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return;
    dir_ = tmpl;
    base::Command cmd;
    cmd.path = "openssl";
    cmd.args = {"openssl", "req",  "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                key(),     "-out", cert(),  "-days",   "1",        "-subj",  "/CN=" + name};
    ok_ = cmd.Run(base::Background()).has_value();
  }
  ~SelfSigned() {
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  SelfSigned(const SelfSigned&) = delete;
  SelfSigned& operator=(const SelfSigned&) = delete;

  bool ok() const { return ok_; }
  std::string cert() const { return dir_ + "/cert.pem"; }
  std::string key() const { return dir_ + "/key.pem"; }

 private:
  std::string dir_;
  bool ok_ = false;
};

}  // namespace asyncio::beast::testutil
