#include "cmd/dellwyn-remote/client.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/util/json_util.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>

#include "base/strconv.h"
#include "cmd/dellwyn-remote/dellwynremote.h"
#include "optutil/optutil.h"
#include "pellix/dellwyn/remote/sessions.h"
#include "pellix/dellwyn/remote/system.h"
#include "pellix/dellwyn/remote/zone.h"

namespace dellwynremote {
namespace {

namespace remote = pellix::dellwyn::remote;
using google::protobuf::FieldDescriptor;
using Json = nlohmann::ordered_json;

// The printed form in declaration order, with null for every unset singular message field.
Json Complete(const google::protobuf::Message& msg, const Json& printed) {
  const google::protobuf::Descriptor* d = msg.GetDescriptor();
  const google::protobuf::Reflection* r = msg.GetReflection();
  Json out = Json::object();
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    const std::string& name = f->name();
    auto it = printed.find(name);
    bool message = f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE && !f->is_map();
    if (it == printed.end()) {
      if (f->real_containing_oneof() != nullptr) continue;
      if (message && !f->is_repeated()) out[name] = nullptr;
      continue;
    }
    if (message && !f->is_repeated()) {
      out[name] = Complete(r->GetMessage(msg, f), *it);
    } else if (message) {
      Json list = Json::array();
      for (int k = 0; k < r->FieldSize(msg, f) && k < static_cast<int>(it->size()); ++k) {
        list.push_back(Complete(r->GetRepeatedMessage(msg, f, k), (*it)[k]));
      }
      out[name] = std::move(list);
    } else {
      out[name] = *it;
    }
  }
  return out;
}

}  // namespace

base::Result<std::string> FormatJSON(const google::protobuf::Message& msg) {
  google::protobuf::util::JsonPrintOptions opts;
  opts.preserve_proto_field_names = true;
  opts.always_print_primitive_fields = true;
  std::string text;
  auto st = google::protobuf::util::MessageToJsonString(msg, &text, opts);
  if (!st.ok()) return base::Err(std::string(st.message()));
  Json printed = Json::parse(text, nullptr, false);
  if (printed.is_discarded()) return base::Err("json: cannot read the printed message");
  return Complete(msg, printed).dump(2);
}

namespace {

// One run of the client over its words.
class Client {
 public:
  Client(const Settings& s, const std::vector<std::string>& words, logutil::FieldLoggerPtr log)
      : s_(s), words_(words), log_(std::move(log)) {}

  base::Status Run() {
    if (auto st = Dial(); !st) return st;
    if (words_.size() < 2) return GetSessions();
    const std::string& cmd = words_[1];
    if (cmd == "get") return Get();
    if (cmd == "add") return Add();
    if (cmd == "reset") return ResetSystem();
    if (cmd == "enable") return EnableSystem();
    if (cmd == "disable") return DisableSystem();
    if (cmd == "iptables") return RunIptables();
    if (cmd == "zone-of-interface") return RunZoneOfInterface();
    return InvalidArgs({});
  }

 private:
  // The socket path as given, made absolute so that the target does not depend on how the
  // framework reads a relative "unix:" path.
  base::Status Dial() {
    std::error_code ec;
    std::string path = std::filesystem::absolute(s_.SocketPath, ec).string();
    if (ec) path = s_.SocketPath;
    auto channel = grpc::CreateChannel("unix://" + path, grpc::InsecureChannelCredentials());
    if (!channel) {
      base::Error err("dial unix://" + path + ": refused");
      log_->WithError(err)->Error("dial error");
      return base::Err(err);
    }
    system_ = remote::NewSystemClient(channel);
    sessions_ = remote::NewSessionsClient(channel);
    return base::Ok();
  }

  base::Status InvalidArgs(logutil::Fields fields) {
    Json args = Json::array();
    std::string joined;
    for (size_t i = 1; i < words_.size(); ++i) {
      if (i > 1) joined += ' ';
      joined += words_[i];
    }
    fields["args"] = "[" + joined + "]";
    log_->WithFields(std::move(fields))->Error("invalid args");
    return base::Err("invalid args");
  }

  base::Status Failed(const char* msg, const std::string& command, const base::Error& err) {
    log_->WithField("command", command)->WithError(err)->Error(msg);
    return base::Err(err);
  }

  base::Status Print(const std::string& command, const google::protobuf::Message& msg) {
    auto text = FormatJSON(msg);
    if (!text) return Failed("encode error", command, text.error());
    std::string out = *text + "\n";
    if (std::fwrite(out.data(), 1, out.size(), stdout) != out.size() || std::fflush(stdout) != 0) {
      return Failed("encode error", command, base::Error("write: standard output refused"));
    }
    return base::Ok();
  }

  template <typename Resp>
  base::Status PrintUnary(const std::string& command, base::Result<Resp> r) {
    if (!r) return Failed("client error", command, r.error());
    return Print(command, *r);
  }

  template <typename Stream>
  base::Status PrintStream(const std::string& command, base::Result<std::unique_ptr<Stream>> s) {
    if (!s) return Failed("client error", command, s.error());
    for (;;) {
      auto msg = (*s)->Recv();
      if (!msg) {
        if (msg.error().Is(base::ErrorKind::kEOF)) return base::Ok();
        return Failed("stream error", command, msg.error());
      }
      if (auto st = Print(command, *msg); !st) return st;
    }
  }

  base::Status GetSessions() {
    return PrintStream("get sessions", system_->Sessions(ctx_, remote::SystemSessionsRequest()));
  }

  base::Status Get() {
    if (words_.size() < 3) return InvalidArgs({{"command", "get"}});
    const std::string& what = words_[2];
    if (what == "sessions") return GetSessions();
    if (what == "metadata") {
      return PrintUnary("get metadata", system_->Metadata(ctx_, remote::SystemMetadataRequest()));
    }
    if (what == "config") {
      return PrintUnary("get config", system_->Config(ctx_, remote::SystemConfigRequest()));
    }
    if (what == "state") {
      return PrintUnary("get state", system_->State(ctx_, remote::SystemStateRequest()));
    }
    return InvalidArgs({{"command", "get"}, {"next", what}});
  }

  base::Status Add() {
    if (words_.size() < 3) return InvalidArgs({{"command", "add"}});
    if (words_[2] != "session") return InvalidArgs({{"command", "add"}, {"next", words_[2]}});
    if (words_.size() < 4) return InvalidArgs({{"command", "add session"}});
    if (words_[3] == "device") return AddSessionDevice();
    if (words_[3] == "route") return AddSessionRoute();
    return InvalidArgs({{"command", "add session"}, {"next", words_[3]}});
  }

  base::Status AddSessionDevice() {
    const std::string command = words_[0] + " " + words_[1] + " " + words_[2] + " " + words_[3];
    remote::SessionsAddDeviceRequest req;
    std::string session, name, zone, zoneName;
    std::string zones;
    for (size_t i = 0; i < remote::ZoneTexts().size(); ++i) {
      if (i > 0) zones += ',';
      zones += remote::ZoneTexts()[i];
    }
    std::vector<optutil::Flag> flags = {
        optutil::String("s", "", "session to add device (required)", &session),
        optutil::String("d", "", "name of device (required)", &name),
        optutil::String("z", "", "zone of device in (" + zones + ")", &zone),
        optutil::String("n", "", "zone name of device e.g. firewalld zone", &zoneName),
    };
    auto usage = [&](const std::string& text) {
      std::string out = text + "\n" + optutil::SubcommandUsage(command, flags);
      std::fwrite(out.data(), 1, out.size(), stderr);
      return base::Err(text);
    };
    auto rest =
        optutil::ParseSubcommand(flags, std::vector<std::string>(words_.begin() + 4, words_.end()));
    if (!rest) return usage(rest.error().Text());
    remote::Net_Zone z = remote::Net_Zone_ZONE_UNKNOWN;
    if (auto st = remote::UnmarshalText(zone, &z); !st) {
      return usage("invalid value \"" + zone + "\" for flag -z: " + st.error().Text());
    }
    if (!rest->empty()) return usage("expected no arguments");
    if (session.empty()) return usage("missing or empty session (-s)");
    if (name.empty()) return usage("missing or empty device name (-d)");
    req.set_session_id(session);
    req.mutable_device()->set_name(name);
    req.mutable_device()->set_zone(z);
    req.mutable_device()->set_zone_name(zoneName);
    return PrintUnary(command, sessions_->AddDevice(ctx_, req));
  }

  base::Status AddSessionRoute() {
    const std::string command = "add session route";
    std::vector<std::string> args(words_.begin() + 4, words_.end());
    auto argsError = [&](const base::Error& err) {
      std::string joined;
      for (size_t i = 0; i < args.size(); ++i) joined += (i ? " " : "") + args[i];
      log_->WithFields({{"command", command}, {"args", "[" + joined + "]"}})
          ->WithError(err)
          ->Error("args error");
      return base::Err(err);
    };
    if (args.size() != 4) {
      return argsError(base::Error("expected 4 args got " + std::to_string(args.size())));
    }
    uint64_t metric = 0;
    const std::string& m = args[2];
    auto [p, ec] = std::from_chars(m.data(), m.data() + m.size(), metric);
    if (m.empty() || p != m.data() + m.size() || ec != std::errc() || metric > 0xFFFFFFFFull) {
      std::string why = (ec == std::errc::result_out_of_range || metric > 0xFFFFFFFFull) &&
                                p == m.data() + m.size() && !m.empty()
                            ? "value out of range"
                            : "invalid syntax";
      return argsError(
          base::Error("metric number error: strconv.ParseUint: parsing \"" + m + "\": " + why));
    }
    remote::SessionsAddRouteRequest req;
    req.set_session_id(args[0]);
    req.mutable_route()->set_to_prefix(args[1]);
    req.mutable_route()->set_metric_number(static_cast<uint32_t>(metric));
    req.mutable_route()->set_device_name(args[3]);
    return PrintUnary(command, sessions_->AddRoute(ctx_, req));
  }

  base::Status ResetSystem() {
    return PrintUnary("reset system", system_->Reset(ctx_, remote::SystemResetRequest()));
  }
  base::Status EnableSystem() {
    return PrintStream("enable system", system_->Enable(ctx_, remote::SystemEnableRequest()));
  }
  base::Status DisableSystem() {
    return PrintStream("disable system", system_->Disable(ctx_, remote::SystemDisableRequest()));
  }

  base::Status RunIptables() {
    remote::SystemIptablesRequest req;
    for (size_t i = 2; i < words_.size(); ++i) req.add_args(words_[i]);
    auto r = system_->Iptables(ctx_, req);
    if (!r) {
      std::string line = r.error().Text() + "\n";
      std::fwrite(line.data(), 1, line.size(), stderr);
      return base::Err(r.error());
    }
    const std::string& out = r->output();
    if (std::fwrite(out.data(), 1, out.size(), stdout) != out.size() || std::fflush(stdout) != 0) {
      return base::Err("write: standard output refused");
    }
    return base::Ok();
  }

  base::Status RunZoneOfInterface() {
    const std::string command = "zone-of-interface";
    if (words_.size() != 3 || words_[2].empty()) {
      return Failed("client error", command, base::Error("runZoneOfInterface args error"));
    }
    remote::SystemZoneOfInterfaceRequest req;
    req.set_interface(words_[2]);
    auto r = system_->ZoneOfInterface(ctx_, req);
    if (!r) return Failed("client error", command, r.error());
    std::string out = r->zone() + "\n";
    if (std::fwrite(out.data(), 1, out.size(), stdout) != out.size() || std::fflush(stdout) != 0) {
      return Failed("client error", command, base::Error("write: standard output refused"));
    }
    return base::Ok();
  }

  const Settings& s_;
  const std::vector<std::string>& words_;
  logutil::FieldLoggerPtr log_;
  base::Context ctx_ = base::Background();
  std::unique_ptr<remote::SystemClient> system_;
  std::unique_ptr<remote::SessionsClient> sessions_;
};

}  // namespace

base::Status RunClient(const Settings& settings, const std::vector<std::string>& words,
                       const logutil::FieldLoggerPtr& log) {
  return Client(settings, words, log).Run();
}

}  // namespace dellwynremote
