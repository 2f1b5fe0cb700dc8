#include "cmd/dellwyn-remote/server/firewall.h"

#include "asyncio/command.h"
#include "base/command.h"
#include "base/io.h"
#include "base/process.h"
#include "base/quote.h"

namespace dellwynremote::server {
namespace {

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

// iptables' short options that take a value, required or optional, as its option string
// ("-:A:C:D:E:F::I:L::M:N:P:VX::Z::c:d:i:j:o:p:s:t:R:S::W::46bfg:h::m:nvw::x") has them: such a
// letter takes the rest of its word as the value. Every other letter of a bundle (the flags
// without a value, V 4 6 b f n v x, and letters the parser does not know, which it skips) lets
// the parser read the next letter of the same word as an option.
constexpr std::string_view kIptablesValueOptions = "ACDEFILMNPXZcdijopstRSWghmw";

bool NamesModprobe(std::string_view a) {
  if (a.starts_with("--")) {
    std::string_view name =
        a.substr(2, a.find('=') == std::string_view::npos ? a.npos : a.find('=') - 2);
    return name.size() >= 2 && std::string_view("modprobe").starts_with(name);
  }
  if (a.size() >= 2 && a[0] == '-') {
    for (char c : a.substr(1)) {
      if (c == 'M') return true;
      if (kIptablesValueOptions.find(c) != std::string_view::npos) return false;
    }
  }
  return false;
}

class FirewalldFirewall final : public Firewalld {
 public:
  FirewalldFirewall(std::shared_ptr<fwutil::Firewalld> link,
                    std::shared_ptr<service::Firewall> fallback)
      : link_(std::move(link)), fallback_(std::move(fallback)) {}

  base::Status Open() override { return link_->Open(); }
  base::Status Close() override { return link_->Close(); }
  base::Status Watch(fwutil::FirewalldHooks hooks) override {
    return link_->Watch(std::move(hooks));
  }
  std::optional<fwutil::Signal> Done() override { return link_->Done(); }
  std::optional<base::Error> Err() override { return link_->Err(); }

  void Iptables(const base::Context& ctx, std::vector<std::string> args,
                service::FirewallDone done) override {
    if (auto e = ctx.Err()) return done(base::Err(*e));
    if (auto c = CheckIptablesArgs(args); !c) return done(base::Err(c.error()));
    link_->IptablesAsync(args,
                         [ctx, args, done, fallback = fallback_](base::Result<std::string> r) {
                           // A call that reached firewalld is never run again directly.
                           if (r || fwutil::IsFirewalldPassthrough(r.error()) ||
                               fwutil::IsFirewalldSent(r.error()) || !fallback)
                             return done(std::move(r));
                           fallback->Iptables(ctx, args, done);
                         });
  }

  void ZoneOfInterface(const base::Context& ctx, std::string name,
                       service::FirewallDone done) override {
    if (auto e = ctx.Err()) return done(base::Err(*e));
    link_->ZoneOfInterfaceAsync(std::move(name), std::move(done));
  }

 private:
  std::shared_ptr<fwutil::Firewalld> link_;
  std::shared_ptr<service::Firewall> fallback_;
};

}  // namespace

base::Status CheckIptablesArgs(std::span<const std::string> args) {
  for (const auto& a : args) {
    if (NamesModprobe(a)) {
      return base::Err(base::Error("server.Iptables refused argument " + base::Quote(a) +
                                       ": it names a program for iptables to run",
                                   base::ErrorKind::kInvalidArgument));
    }
  }
  return base::Ok();
}

std::shared_ptr<Firewalld> NewFirewalld(std::shared_ptr<fwutil::Firewalld> link,
                                        std::shared_ptr<service::Firewall> fallback) {
  if (!link) base::Invariant("server.NewFirewalld invalid input");
  return std::make_shared<FirewalldFirewall>(std::move(link), std::move(fallback));
}

void Direct::Iptables(const base::Context& ctx, std::vector<std::string> args,
                      service::FirewallDone done) {
  if (auto c = CheckIptablesArgs(args); !c) return done(base::Err(c.error()));
  // The completion keeps the output buffer that the run writes to.
  auto out = std::make_shared<base::StringWriter>();
  base::Command cmd;
  cmd.path = IptablesCommand;
  cmd.args.push_back(IptablesCommand);
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  cmd.stdout_writer = out.get();
  cmd.stderr_writer = out.get();
  asyncio::RunCommand(ctx, std::move(cmd), [out, done = std::move(done)](base::Status r) {
    if (r) return done(std::move(out->data));
    std::string_view trimmed = TrimSpace(out->data);
    if (trimmed.empty()) return done(base::Err(r.error()));
    done(base::Err(r.error().WrapAs(r.error().Text() + "\n" + std::string(trimmed))));
  });
}

void Direct::ZoneOfInterface(const base::Context&, std::string, service::FirewallDone done) {
  done(base::Err("server.ZoneOfInterface not implemented"));
}

}  // namespace dellwynremote::server
