#include "optutil/optutil.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <limits>
#include <map>
#include <memory>

#include "base/quote.h"
#include "base/strconv.h"

namespace optutil {
namespace {

// Option names: a letter or digit, then letters, digits, '-', '_' and '.'.
bool ValidName(std::string_view name) {
  auto alnum = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  };
  if (name.empty() || !alnum(name[0])) return false;
  return std::all_of(name.begin(), name.end(),
                     [&](char c) { return alnum(c) || c == '-' || c == '_' || c == '.'; });
}

base::Error Refused(std::string text) {
  return base::Error::WithDetail(std::make_shared<CommandLineError>(), std::move(text),
                                 base::ErrorKind::kInvalidArgument);
}

// Decimal integer with an optional sign, within [lo, hi].
base::Result<int64_t> ParseInt(std::string_view s, int64_t lo, int64_t hi) {
  std::string_view digits = s;
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  int64_t v = 0;
  const char* end = digits.data() + digits.size();
  auto [p, ec] = std::from_chars(digits.data(), end, v);
  bool plus = digits.size() != s.size();
  if (digits.empty() || p != end || (plus && digits[0] == '-') ||
      (ec != std::errc() && ec != std::errc::result_out_of_range)) {
    return base::Err("strconv.ParseInt: parsing " + base::Quote(s) + ": invalid syntax",
                     base::ErrorKind::kInvalidArgument);
  }
  if (ec == std::errc::result_out_of_range || v < lo || v > hi) {
    return base::Err("strconv.ParseInt: parsing " + base::Quote(s) + ": value out of range",
                     base::ErrorKind::kInvalidArgument);
  }
  return v;
}

// A parsed value, before it is written to its field.
using Value = std::variant<std::string, bool, base::Duration, int64_t>;

base::Result<Value> Convert(const Flag& f, const std::string& text) {
  struct Visitor {
    const std::string& text;
    base::Result<Value> operator()(std::string*) const { return Value(text); }
    base::Result<Value> operator()(bool*) const {
      auto v = base::ParseBool(text);
      if (!v) return base::Err(v.error());
      return Value(*v);
    }
    base::Result<Value> operator()(base::Duration*) const {
      auto v = base::ParseDuration(text);
      if (!v) return base::Err(v.error());
      return Value(*v);
    }
    base::Result<Value> operator()(int64_t*) const {
      auto v =
          ParseInt(text, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max());
      if (!v) return base::Err(v.error());
      return Value(*v);
    }
    base::Result<Value> operator()(int*) const {
      auto v = ParseInt(text, std::numeric_limits<int>::min(), std::numeric_limits<int>::max());
      if (!v) return base::Err(v.error());
      return Value(*v);
    }
  };
  return std::visit(Visitor{text}, f.Field());
}

void Store(const Flag& f, const Value& v) {
  std::visit(
      [&](auto* field) {
        using T = std::remove_pointer_t<decltype(field)>;
        if constexpr (std::is_same_v<T, int>) {
          *field = static_cast<int>(std::get<int64_t>(v));
        } else {
          *field = std::get<T>(v);
        }
      },
      f.Field());
}

// Rewrites the words into the form the underlying parser reads: "-name" becomes "--name"
// (every option is long), "--name=" becomes "--name" and an empty word, so that an empty
// value is never mistaken for a missing one. Words that are values stay as they are.
// original maps each rewritten word back to the word given, for error texts.
base::Result<std::vector<std::string>> Normalise(const std::vector<std::string>& args,
                                                 const std::map<std::string, const Flag*>& by_name,
                                                 std::map<std::string, std::string>& original) {
  std::vector<std::string> out;
  bool value_next = false;
  bool rest = false;
  std::string pending;  // the option that waits for its value
  for (const std::string& a : args) {
    if (rest || value_next) {
      out.push_back(a);
      value_next = false;
      continue;
    }
    if (a == "--") {
      rest = true;
      out.push_back(a);
      continue;
    }
    if (a.size() < 2 || a[0] != '-') {
      out.push_back(a);
      continue;
    }
    std::string w = a[1] == '-' ? a : "-" + a;
    original.emplace(w, a);
    size_t eq = w.find('=');
    std::string name = w.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
    auto it = by_name.find(name);
    if (it == by_name.end()) {
      out.push_back(w);
      continue;
    }
    const Flag* f = it->second;
    if (eq == std::string::npos) {
      out.push_back(w);
      if (!f->IsBool()) {
        value_next = true;
        pending = a;
      }
    } else if (eq + 1 == w.size()) {
      if (f->IsBool()) {
        return base::Err(Refused("invalid value \"\" for option --" + name + ": " +
                                 base::ParseBool("").error().Text()));
      }
      out.push_back(w.substr(0, eq));
      out.emplace_back();
    } else {
      out.push_back(w);
    }
  }
  if (value_next) return base::Err(Refused("option " + pending + " needs a value"));
  return out;
}

void AppendIndented(std::string& out, std::string_view text, std::string_view indent) {
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    std::string_view line =
        text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!line.empty()) {
      out += indent;
      out += line;
    }
    out += '\n';
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
}

using FlagIndex = std::map<std::string, const Flag*>;

// The program's options by name, with the reserved ones (help and version), which no option
// of the program may be named.
base::Result<FlagIndex> IndexFlags(const App& app, std::initializer_list<const Flag*> reserved) {
  FlagIndex by_name;
  for (const Flag& f : app.flags) {
    if (!ValidName(f.Name()) || !by_name.emplace(f.Name(), &f).second) {
      return base::Err("optutil.Parse invalid or repeated option name " + base::Quote(f.Name()),
                       base::ErrorKind::kInvalidArgument);
    }
  }
  for (const Flag* f : reserved) {
    if (!by_name.emplace(f->Name(), f).second) {
      return base::Err("optutil.Parse option name " + base::Quote(f->Name()) + " is reserved",
                       base::ErrorKind::kInvalidArgument);
    }
  }
  return by_name;
}

// What the command line gave: the last value of each option given, and the fault of the
// other words, which is reported unless help or version is asked for.
struct Given {
  std::map<const Flag*, std::string> values;
  std::optional<base::Error> refused;

  const std::string* Find(const Flag* f) const {
    auto it = values.find(f);
    return it == values.end() ? nullptr : &it->second;
  }
};

// Reads the normalised words; original maps them back to the words given, for error texts.
base::Result<Given> ReadWords(const App& app, const FlagIndex& by_name,
                              const std::vector<std::string>& words,
                              const std::map<std::string, std::string>& original) {
  Given given;
  try {
    CLI::App cli(app.usage, app.name);
    cli.set_help_flag();
    cli.allow_extras();
    std::map<const Flag*, CLI::Option*> opts;
    for (const auto& [name, f] : by_name) {
      opts[f] = f->IsBool() ? cli.add_flag("--" + name) : cli.add_option("--" + name);
      opts[f]->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    }
    std::vector<std::string> reversed(words.rbegin(), words.rend());
    cli.parse(reversed);

    // Words the parser did not take, in order; a "--" among them comes before the words
    // that follow it.
    std::vector<std::string> extra = cli.remaining();
    if (!extra.empty() && extra.front() == "--") {
      if (extra.size() > 1) given.refused = Refused("unexpected argument " + base::Quote(extra[1]));
    } else if (!extra.empty()) {
      auto it = original.find(extra.front());
      const std::string& w = it == original.end() ? extra.front() : it->second;
      given.refused = w.size() > 1 && w[0] == '-'
                          ? Refused("unknown option " + w)
                          : Refused("unexpected argument " + base::Quote(w));
    }
    for (const auto& [f, o] : opts) {
      if (!o->results().empty()) given.values[f] = o->results().back();
    }
  } catch (const CLI::Error& e) {
    return base::Err(Refused(std::string("invalid command line: ") + e.what()));
  } catch (const std::exception& e) {
    return base::Err(Refused(std::string("invalid command line: ") + e.what()));
  }
  return given;
}

// The value of option f that the command line gave as text.
base::Result<Value> ConvertGiven(const Flag& f, const std::string& text) {
  auto v = Convert(f, text);
  if (!v) {
    return base::Err(Refused("invalid value " + base::Quote(text) + " for option --" + f.Name() +
                             ": " + v.error().Text()));
  }
  return v;
}

// The values of the program's options: each from the command line, else from its
// environment variable when that is set and not empty.
base::Result<std::vector<std::pair<const Flag*, Value>>> CollectValues(const App& app,
                                                                       const Given& given,
                                                                       const Io& io) {
  std::vector<std::pair<const Flag*, Value>> values;
  for (const Flag& f : app.flags) {
    if (const std::string* text = given.Find(&f)) {
      auto v = ConvertGiven(f, *text);
      if (!v) return base::Err(v.error());
      values.emplace_back(&f, std::move(*v));
      continue;
    }
    if (f.Env().empty()) continue;
    std::optional<std::string> env = EnvValue(f.Env(), io.getenv);
    if (!env) continue;
    auto v = Convert(f, *env);
    if (!v) {
      return base::Err("invalid value " + base::Quote(*env) + " in environment variable " +
                           f.Env() + " for option --" + f.Name() + ": " + v.error().Text(),
                       base::ErrorKind::kInvalidArgument);
    }
    values.emplace_back(&f, std::move(*v));
  }
  return values;
}

}  // namespace

std::optional<std::string> ProcessEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> EnvValue(const std::string& name, const EnvLookup& lookup) {
  std::optional<std::string> v = lookup ? lookup(name) : ProcessEnv(name);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

Flag String(std::string name, std::string env, std::string usage, std::string* field) {
  std::string def = field->empty() ? "" : base::Quote(*field);
  return Flag(std::move(name), std::move(env), std::move(usage), std::move(def), field);
}

Flag Bool(std::string name, std::string env, std::string usage, bool* field) {
  return Flag(std::move(name), std::move(env), std::move(usage), base::FormatBool(*field), field);
}

Flag Duration(std::string name, std::string env, std::string usage, base::Duration* field) {
  return Flag(std::move(name), std::move(env), std::move(usage), base::FormatDuration(*field),
              field);
}

Flag Int(std::string name, std::string env, std::string usage, int64_t* field) {
  return Flag(std::move(name), std::move(env), std::move(usage), std::to_string(*field), field);
}

Flag Int(std::string name, std::string env, std::string usage, int* field) {
  return Flag(std::move(name), std::move(env), std::move(usage), std::to_string(*field), field);
}

base::Result<Outcome> Parse(const App& app, const std::vector<std::string>& args, const Io& io) {
  // help and version are boolean options of their own.
  bool help = false, version = false;
  const Flag help_flag = Bool("help", "", "show help", &help);
  const Flag version_flag = Bool("version", "", "print the version", &version);
  auto by_name = IndexFlags(app, {&help_flag, &version_flag});
  if (!by_name) return base::Err(by_name.error());

  std::map<std::string, std::string> original;
  auto words = Normalise(args, *by_name, original);
  if (!words) return base::Err(words.error());
  auto given = ReadWords(app, *by_name, *words, original);
  if (!given) return base::Err(given.error());

  // help and version win over everything else on the line.
  for (const Flag* f : {&help_flag, &version_flag}) {
    if (const std::string* text = given->Find(f)) {
      auto v = ConvertGiven(*f, *text);
      if (!v) return base::Err(v.error());
      Store(*f, *v);
    }
  }
  if (help) return Outcome::kHelp;
  if (version) return Outcome::kVersion;
  if (given->refused) return base::Err(*given->refused);

  auto values = CollectValues(app, *given, io);
  if (!values) return base::Err(values.error());
  for (const auto& [f, v] : *values) Store(*f, v);
  return Outcome::kRun;
}

std::string VersionText(const App& app) { return app.name + " version " + app.version + "\n"; }

std::string HelpText(const App& app) {
  std::string out;
  out += "NAME:\n   " + app.name;
  if (!app.usage.empty()) out += " - " + app.usage;
  out += "\n\nUSAGE:\n   " + app.name + " [options]\n";
  if (!app.version.empty()) out += "\nVERSION:\n   " + app.version + "\n";

  std::string desc = app.description;
  if (!desc.empty()) desc += "\n\n";
  desc += "BUILD DATE:\n   " + app.build.date + "\n\nBUILD USER:\n   " + app.build.user +
          "\n\nBUILD VERSION:\n   " + app.build.version;
  out += "\nDESCRIPTION:\n";
  AppendIndented(out, desc, "   ");

  struct Row {
    std::string left, right;
  };
  std::vector<Row> rows;
  for (const Flag& f : app.flags) {
    Row r{"--" + f.Name() + (f.IsBool() ? "" : " value"), f.Usage()};
    if (!f.DefaultText().empty()) r.right += " (default: " + f.DefaultText() + ")";
    if (!f.Env().empty()) r.right += " [$" + f.Env() + "]";
    rows.push_back(std::move(r));
  }
  rows.push_back({"--help", "show help"});
  rows.push_back({"--version", "print the version"});
  size_t width = 0;
  for (const Row& r : rows) width = std::max(width, r.left.size());
  out += "\nOPTIONS:\n";
  for (const Row& r : rows) {
    out += "   " + r.left + std::string(width - r.left.size() + 2, ' ');
    out += r.right;
    out += '\n';
  }
  return out;
}

base::Status Run(const App& app, int argc, const char* const* argv,
                 const std::function<base::Status()>& action, const Io& io) {
  std::ostream& out = io.out ? *io.out : std::cout;
  std::ostream& err = io.err ? *io.err : std::cerr;
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  auto outcome = Parse(app, args, io);
  if (!outcome) {
    if (outcome.error().As<CommandLineError>() != nullptr) err << HelpText(app) << std::flush;
    return base::Err(outcome.error());
  }
  switch (*outcome) {
    case Outcome::kHelp:
      out << HelpText(app) << std::flush;
      return base::Ok();
    case Outcome::kVersion:
      out << VersionText(app) << std::flush;
      return base::Ok();
    case Outcome::kRun:
      break;
  }
  return action();
}

base::Result<std::vector<std::string>> ParseSubcommand(const std::vector<Flag>& flags,
                                                       const std::vector<std::string>& args) {
  std::map<std::string, const Flag*, std::less<>> by_name;
  for (const Flag& f : flags) by_name.emplace(f.Name(), &f);
  std::vector<std::pair<const Flag*, Value>> values;
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.size() < 2 || a[0] != '-') break;
    if (a == "--") {
      ++i;
      break;
    }
    std::string_view w = std::string_view(a).substr(a[1] == '-' ? 2 : 1);
    if (w.empty() || w[0] == '-' || w[0] == '=') return base::Err(Refused("bad flag syntax: " + a));
    size_t eq = w.find('=');
    std::string_view name = w.substr(0, eq);
    auto it = by_name.find(name);
    if (it == by_name.end()) {
      return base::Err(Refused("flag provided but not defined: -" + std::string(name)));
    }
    const Flag* f = it->second;
    std::string text;
    if (eq != std::string_view::npos) {
      text = std::string(w.substr(eq + 1));
    } else if (f->IsBool()) {
      text = "true";
    } else if (i + 1 < args.size()) {
      text = args[++i];
    } else {
      return base::Err(Refused("flag needs an argument: -" + std::string(name)));
    }
    auto v = Convert(*f, text);
    if (!v) {
      return base::Err(Refused("invalid value " + base::Quote(text) + " for flag -" +
                               std::string(name) + ": " + v.error().Text()));
    }
    values.emplace_back(f, std::move(*v));
  }
  for (const auto& [f, v] : values) Store(*f, v);
  return std::vector<std::string>(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
}

std::string SubcommandUsage(const std::string& name, const std::vector<Flag>& flags) {
  std::vector<const Flag*> sorted;
  for (const Flag& f : flags) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(),
            [](const Flag* a, const Flag* b) { return a->Name() < b->Name(); });
  std::string out = "Usage of " + name + ":\n";
  for (const Flag* f : sorted) {
    out += "  -" + f->Name();
    if (!f->IsBool()) out += " string";
    out += "\n    \t" + f->Usage() + "\n";
  }
  return out;
}

}  // namespace optutil
